/*
 * Answers a command from the page by looking its name up in one table, reading its JSON arguments
 * and passing the outcome to the resolver. dispatch_command decides where the work happens: a
 * command that uses tmux is first offered to the core, which keeps it while the tmux lookup is
 * under way; otherwise it runs inside the call or in a blocking task. Whichever way is taken, run
 * does the work and turns standard exceptions into error answers. Tasks hold references to the
 * table entry and the core, so both must outlive them.
 */
#include "core/dispatcher.h"

#include <map>

#include "commands/api_proxy.h"
#include "commands/clipboard.h"
#include "commands/display.h"
#include "commands/folders.h"
#include "commands/screenshot.h"
#include "commands/speech.h"
#include "commands/tools.h"
#include "companion/camera/commands.h"
#include "core/core.h"
#include "pty/pty.h"
#include "pty/tmux.h"
#include "pty/tmux_path.h"
#include "support/runtime.h"

namespace quor {

using nlohmann::json;

namespace {

using TextMap = std::map<std::string, std::string>;
using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;
using OptText = std::optional<std::string>;

// Built on the first call and not changed afterwards, so several threads may read it without a
// lock, and the references that tasks keep to its entries stay valid. The key names of an entry
// stand in the order of its lambda's parameters, after the optional Core&; a new argument has to
// go in at the same place in both.
const std::map<std::string, Command, std::less<>>& table() {
    static const std::map<std::string, Command, std::less<>> t = {
        // Terminal commands.
        {"create_pty",
         in_call({"id", "rows", "cols", "cwd"},
                 [](Core& c, const std::string& id, std::uint16_t rows, std::uint16_t cols, const OptText& cwd) {
                     return pty::create_pty(c.app(), c.terminals(), id, rows, cols, cwd);
                 })},
        {"write_pty",
         in_call({"id", "data"}, [](Core& c, const std::string& id,
                                    const std::string& data) { return pty::write_pty(c.terminals(), id, data); })},
        {"resize_pty", in_call({"id", "rows", "cols"},
                               [](Core& c, const std::string& id, std::uint16_t rows, std::uint16_t cols) {
                                   return pty::resize_pty(c.terminals(), id, rows, cols);
                               })},
        {"ack_pty",
         in_call({"id", "processed", "window"},
                 [](Core& c, const std::string& id, std::uint32_t processed, std::optional<std::uint32_t> window) {
                     return pty::ack_pty(c.terminals(), id, processed, window);
                 })},
        {"close_pty",
         in_call({"id"}, [](Core& c, const std::string& id) { return pty::close_pty(c.terminals(), id); })},
        {"kill_tmux_session",
         in_call({"name"}, [](const std::string& name) { return pty::kill_tmux_session(name); }).after_tmux_lookup()},
        {"list_tmux_sessions", in_call([] { return pty::list_tmux_sessions(); }).after_tmux_lookup()},
        {"get_tmux_path", in_call([] { return pty::tmux_path_or_default(); }).after_tmux_lookup()},
        {"tmux_scroll", task({"session", "lines"}, [](const std::string& session,
                                                      std::int32_t lines) { return pty::tmux_scroll(session, lines); })
                            .after_tmux_lookup()},
        // Desktop commands.
        // One login-shell start per name, each running the user's profile: never on the main loop.
        {"check_tools", task({"tools"}, [](const Texts& tools) { return commands::check_tools(tools); })},
        // Reading may wait for another program to hand the text over, so it runs off the main loop,
        // which serves the window's own clipboard meanwhile.
        {"read_clipboard", task([](Core& c) { return commands::read_clipboard(*c.app()); })},
        {"write_clipboard",
         in_call({"text"}, [](Core& c, const std::string& text) { return commands::write_clipboard(*c.app(), text); })},
        {"list_quorfiles", in_call([] { return commands::list_quorfiles(); })},
        {"list_project_folders", in_call([] { return commands::list_project_folders(); })},
        {"create_project_folder",
         in_call({"name"}, [](const std::string& name) { return commands::create_project_folder(name); })},
        {"capture_screenshot", task([] { return commands::capture_screenshot(); })},
        {"wake_display", task([] { return commands::wake_display(); })},
        {"api_proxy", task({"path", "body", "token"},
                           [](const std::string& path, const TextMap& body, const std::string& token) {
                               return commands::api_proxy(path, body, token);
                           })},
        {"transcribe_audio", task({"audioData"}, [](const Bytes& audio) { return commands::transcribe_audio(audio); })},
        // Webcam commands.
        {"webcam_status", task([](Core& c) { return companion::webcam_status(c.companion()); })},
        {"webcam_token", task([](Core& c) { return companion::webcam_token(c.companion()); })},
        {"webcam_devices", task([](Core& c) { return companion::webcam_devices(c.companion()); })},
        {"webcam_configure",
         task({"videoDevice", "audioDevice", "resolution", "framerate"},
              [](Core& c, const OptText& video, const OptText& audio, const OptText& resolution,
                 std::optional<std::uint32_t> framerate) {
                  // The request is filled by position. Its first three values are all optional
                  // texts, so two of them swapped would still compile and configure the wrong
                  // thing.
                  return companion::webcam_configure(c.companion(), {video, audio, resolution, framerate});
              })},
        {"webcam_start", task([](Core& c) { return companion::webcam_start(c.companion()); })},
        {"webcam_stop", task([](Core& c) { return companion::webcam_stop(c.companion()); })},
    };
    return t;
}

void run(const Command& command, Core& core, const std::string& cmd, const json& args, const Resolver& resolve) {
    // Only a placeholder: a normal return and both handlers overwrite it before it is handed on.
    Result<Answer> answer = err("");
    try {
        answer = command.run(core, Args(cmd, args));
    } catch (const Args::Failed& f) {
        answer = err(f.message);
    } catch (const std::exception& e) {
        // A body that throws is a fault, but the page must still get its one answer.
        answer = err("command " + cmd + " failed: " + e.what());
    }
    // Kept outside the try block, so that an exception from the resolver itself is not taken for a
    // failed body and answered a second time.
    resolve(std::move(answer));
}

}  // namespace

std::string command_not_found(const std::string& cmd) { return "command " + cmd + " not found"; }

// Goes by the table alone. While the tmux lookup is running, a command such as get_tmux_path still
// gives true here, although dispatch_command then keeps the call and answers it from a task.
bool runs_in_call(const std::string& cmd) {
    auto it = table().find(cmd);
    return it != table().end() && it->second.runs == Runs::InCall;
}

bool dispatch_command(Core& core, const std::string& cmd, json args, Resolver resolve) {
    auto it = table().find(cmd);
    if (it == table().end()) return false;
    const Command& command = it->second;
    if (command.uses_tmux) {
        // Copies the arguments and the resolver instead of moving them: if the core does not keep
        // the call, both are still needed below.
        auto later = [&command, &core, cmd, args, resolve] {
            // The core runs its waiting calls one after another on the lookup thread, so each only
            // starts a task there; a slow tmux command would otherwise hold up those behind it.
            rt::spawn_blocking([&command, &core, cmd, args, resolve] { run(command, core, cmd, args, resolve); });
        };
        // The core checks for a running lookup and stores the call under one lock, so a call
        // arriving just as the lookup ends is either kept and run or refused and run below, not
        // lost.
        if (core.wait_for_tmux(later)) return true;
    }
    if (command.runs == Runs::InCall) {
        run(command, core, cmd, args, resolve);
    } else {
        // The core lives as long as the process, so a task may hold on to it. The arguments move
        // into the task: a recording's audio is a million JSON values, dearer to copy than to parse.
        rt::spawn_blocking([&command, &core, cmd, args = std::move(args), resolve = std::move(resolve)] {
            run(command, core, cmd, args, resolve);
        });
    }
    return true;
}

}  // namespace quor
