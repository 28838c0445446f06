// The module's one compiled file: every part of it, in one translation unit.

#ifdef BRIMVAX_PLUGIN_MANAGER_H_INCLUDED
 #error "Compile this file on its own, without including anything before it"
#endif

#include "brimvax_plugin_manager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#if defined (__linux__)
 #include <sys/sysmacros.h>
#endif

#include "manager/brimvax_FormatStates.cpp"
#include "manager/brimvax_PluginTable.cpp"
#include "manager/brimvax_Collation.cpp"
#include "manager/brimvax_ButtonStates.cpp"
#include "manager/brimvax_TextField.cpp"
#include "manager/brimvax_BackgroundScan.cpp"
#include "manager/brimvax_FormatScans.cpp"
#include "manager/brimvax_ManagerWorker.cpp"
#include "manager/brimvax_CacheUser.cpp"
#include "manager/brimvax_PluginManagerState.cpp"
#include "manager/brimvax_ManagerSettings.cpp"
#include "manager/brimvax_SettingsFile.cpp"
#include "manager/brimvax_ListedFiles.cpp"
#include "manager/brimvax_PluginsPage.cpp"
#include "manager/brimvax_FailuresPage.cpp"
#include "manager/brimvax_SettingsPage.cpp"
#include "manager/brimvax_RunningJobs.cpp"
#include "manager/brimvax_ScrollingView.cpp"
#include "manager/brimvax_ChangeSettling.cpp"
#include "manager/brimvax_FolderWatcher.cpp"
#include "manager/brimvax_WatchNews.cpp"
#include "manager/brimvax_WatchedScans.cpp"
#include "manager/brimvax_PluginManagerComponent.cpp"
