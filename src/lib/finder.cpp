#include "lib/finder.h"

namespace quor {

// The quick action and its watcher are not part of this build yet: nothing is installed and
// no watcher runs.
void install_finder_action(const AppHandle&) {}
bool open_folder_watcher_available() { return false; }
void watch_open_folder_signal(AppHandlePtr) {}

}  // namespace quor
