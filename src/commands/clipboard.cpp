/*
 * Reads and writes the clipboard by running pbpaste and pbcopy, or through the application handle,
 * with the overloads that take a handle asking the platform on each call which way applies.
 */
#include "commands/clipboard.h"

#include "platform/platform.h"
#include "support/text.h"
#include "support/process.h"
#include "support/programs.h"

namespace quor::commands {

Result<std::string> read_clipboard() {
    proc::Options o;
    o.argv = {programs().pbpaste};
    auto r = proc::run(o);
    if (!r) return err("pbpaste failed: " + r.error());
    // Whatever it printed is the answer, whatever its status.
    return text::lossy_utf8(r->out);
}

Result<void> write_clipboard(const std::string& text) {
    proc::Options o;
    o.argv = {programs().pbcopy};
    // pbcopy takes the encoding of its input from the locale, which may be unset or different in
    // the environment the application was started with.
    o.env_set["LANG"] = "en_US.UTF-8";
    o.stdin_pipe = true;
    o.stdout_mode = proc::Options::Out::Inherit;
    o.stderr_mode = proc::Options::Out::Inherit;
    auto spawned = proc::Child::spawn(o);
    if (!spawned) return err("pbcopy failed: " + spawned.error());
    proc::Child& child = spawned.value();
    if (child.stdin_fd() < 0) return err("failed to open pbcopy stdin");
    if (auto w = child.write_stdin(text); !w) {
        child.close_stdin();
        return err("write failed: " + w.error());  // the handle's end kills and reaps the child
    }
    // End of input tells pbcopy that the text is complete, so the pipe closes before the wait; the
    // other way round, each process would wait for the other.
    child.close_stdin();
    child.wait();
    return {};
}

Result<std::string> read_clipboard(AppHandle& app) {
    if (platform::clipboard() == platform::Clipboard::Pasteboard) return read_clipboard();
    return app.read_clipboard();
}

Result<void> write_clipboard(AppHandle& app, const std::string& text) {
    if (platform::clipboard() == platform::Clipboard::Pasteboard) return write_clipboard(text);
    return app.write_clipboard(text);
}

}  // namespace quor::commands
