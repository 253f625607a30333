#pragma once
// The desktop clipboard (the CLIPBOARD selection) through GTK, on X11 and Wayland alike.
#include <string>

#include "support/result.h"

namespace quor::shell {

// Both may be called from any thread; the work happens on the main loop.
Result<std::string> read_desktop_clipboard();
Result<void> write_desktop_clipboard(const std::string& text);

}  // namespace quor::shell
