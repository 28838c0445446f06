// The module's one compiled file: every part of it, in one translation unit.

#ifdef BRIMVAX_PLUGIN_MANAGER_H_INCLUDED
 #error "Compile this file on its own, without including anything before it"
#endif

#include "brimvax_plugin_manager.h"

#include "manager/brimvax_PluginTable.cpp"
#include "manager/brimvax_BackgroundScan.cpp"
#include "manager/brimvax_PluginManagerComponent.cpp"
