#pragma once
// The Finder quick action and the open-folder signal it writes.
#include "support/app_handle.h"

namespace quor {

// Installs the quick action when it is absent, on a thread of its own.
void install_finder_action(const AppHandle& app);

// Whether the open-folder watcher is part of this build (setup starts it only then).
bool open_folder_watcher_available();
// Polls the signal file for the life of the process, emitting "open-folder".
void watch_open_folder_signal(AppHandlePtr app);

}  // namespace quor
