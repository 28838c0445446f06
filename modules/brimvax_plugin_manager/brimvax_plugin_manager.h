/*******************************************************************************
 The block below describes the properties of this module, and is read by
 the Projucer and by juce_add_module to build code that uses it.

 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 brimvax_plugin_manager
  vendor:             brimvax
  version:            1.0.0
  name:               Brimvax plug-in manager
  description:        A component that lists a host's plug-ins with search, sorting and enable/disable, shows why each failed plug-in failed, and scans for new, changed, failed or selected plug-ins in the background.
  license:            AGPLv3

  dependencies:       brimvax_plugin_scanning juce_gui_basics
  OSXFrameworks:      CoreServices
  minimumCppStandard: 17

 END_JUCE_MODULE_DECLARATION

*******************************************************************************/

#pragma once
#define BRIMVAX_PLUGIN_MANAGER_H_INCLUDED

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "manager/brimvax_FormatStates.h"
#include "manager/brimvax_Collation.h"
#include "manager/brimvax_PluginTable.h"
#include "manager/brimvax_ButtonStates.h"
#include "manager/brimvax_TextField.h"
#include "manager/brimvax_BackgroundScan.h"
#include "manager/brimvax_FormatScans.h"
#include "manager/brimvax_ManagerWorker.h"
#include "manager/brimvax_CacheUser.h"
#include "manager/brimvax_PluginManagerState.h"
#include "manager/brimvax_ManagerSettings.h"
#include "manager/brimvax_SettingsFile.h"
#include "manager/brimvax_ListedFiles.h"
#include "manager/brimvax_PluginsPage.h"
#include "manager/brimvax_FailuresPage.h"
#include "manager/brimvax_SettingsPage.h"
#include "manager/brimvax_RunningJobs.h"
#include "manager/brimvax_ScrollingView.h"
#include "manager/brimvax_ChangeSettling.h"
#include "manager/brimvax_FolderWatcher.h"
#include "manager/brimvax_WatchNews.h"
#include "manager/brimvax_WatchedScans.h"
#include "manager/brimvax_PluginManagerComponent.h"
