#include "commands/display.h"

#include <memory>

#include "platform/platform.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/runtime.h"

namespace quor::commands {

Result<void> wake_display() {
    proc::Options o;
    // xdg-screensaver's reset counts as user activity: the screen wakes and its idle time restarts.
    if (platform::wake() == platform::Wake::XdgScreensaver) o.argv = {programs().xdg_screensaver, "reset"};
    else o.argv = {programs().caffeinate, "-u", "-t", "300"};
    o.stdout_mode = proc::Options::Out::Inherit;
    o.stderr_mode = proc::Options::Out::Inherit;
    auto spawned = proc::Child::spawn(o);
    if (!spawned) return err("Failed to wake display: " + spawned.error());
    // Nobody waits for the answer, but someone must collect the exit, or every call would
    // leave a zombie behind for the life of the application.
    auto child = std::make_shared<proc::Child>(std::move(spawned.value()));
    rt::spawn_blocking([child] { child->wait(); });
    return {};
}

}  // namespace quor::commands
