/*
 * Runs the page's commands from a table that pairs each name with a body and a flag for where it
 * runs. A body gets an Args, which checks and converts the JSON arguments, and a CommandContext
 * with the application's state; the done helpers turn its native result into JSON. An argument
 * that does not fit throws Args::Failed, which ends the body before it acts. run catches that and
 * standard exceptions, and hands the resulting answer to the resolver. dispatch_command calls run
 * directly or from a blocking task.
 */
#include "lib/dispatcher.h"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "commands/clipboard.h"
#include "commands/folders.h"
#include "commands/tools.h"
#include "companion/commands.h"
#include "pty/pty.h"
#include "pty/tmux.h"
#include "pty/tmux_path.h"
#include "support/runtime.h"

namespace quor {

using nlohmann::json;
using companion::WebcamState;

namespace {

// Reads the arguments of one call in order; the first missing or ill-fitting one ends the
// call with the bridge's argument error, which names the command and the key.
class Args {
public:
    Args(const std::string& cmd, const json& obj) : cmd_(cmd), obj_(obj) {}

    const std::string& command() const { return cmd_; }

    // Not derived from std::exception, so run needs a handler of its own for it, and its message
    // reaches the page without the "failed:" wording used for other exceptions.
    struct Failed {
        std::string message;
    };

    // A key that is present with the value null counts as given, so it fails with "expected a
    // string, got null" and not as a missing key.
    std::string text(const char* key) const { return as_text(key, require(key)); }

    // A missing key and an explicit null both give nullopt; a value of any other wrong type is
    // still an error, not treated as absent.
    std::optional<std::string> opt_text(const char* key) const {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return as_text(key, *v);
    }

    template <class Int>
    Int integer(const char* key) const {
        return as_int<Int>(key, require(key));
    }

    template <class Int>
    std::optional<Int> opt_integer(const char* key) const {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return as_int<Int>(key, *v);
    }

    // Stops at the first item that is not a string and names its index, counted from 0: for
    // ["git", 5] the reason is "item 1: expected a string, got the integer 5". An empty array is
    // accepted.
    std::vector<std::string> texts(const char* key) const {
        const json& v = require(key);
        if (!v.is_array()) fail(key, "expected an array of strings, got " + type_of(v));
        std::vector<std::string> out;
        out.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            if (!v[i].is_string()) fail(key, "item " + std::to_string(i) + ": expected a string, got " + type_of(v[i]));
            out.push_back(v[i].get<std::string>());
        }
        return out;
    }

    std::vector<uint8_t> bytes(const char* key) const {
        const json& v = require(key);
        if (!v.is_array()) fail(key, "expected an array of bytes, got " + type_of(v));
        std::vector<uint8_t> out;
        out.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            // The range is checked before the cast below, which would otherwise wrap silently: 256
            // would become 0.
            if (!fits<uint8_t>(v[i]))
                fail(key, "item " + std::to_string(i) + ": expected an integer from 0 to 255, got " + v[i].dump());
            out.push_back(static_cast<uint8_t>(v[i].get<int64_t>()));
        }
        return out;
    }

    // Values must be strings; numbers are not converted. An error names the member, as the key
    // alone would not tell which one was wrong.
    std::map<std::string, std::string> text_map(const char* key) const {
        const json& v = require(key);
        if (!v.is_object()) fail(key, "expected an object of strings, got " + type_of(v));
        std::map<std::string, std::string> out;
        for (const auto& [k, item] : v.items()) {
            if (!item.is_string()) fail(key, "member \"" + k + "\": expected a string, got " + type_of(item));
            out.emplace(k, item.get<std::string>());
        }
        return out;
    }

private:
    // Both are references, so an Args must not outlive the call's name and JSON. run creates it as
    // a temporary that lasts just as long as the body's call.
    const std::string& cmd_;
    const json& obj_;

    // Being noreturn, it lets the readers go on after a failed check without an else branch. A
    // create_pty call without an id gives "invalid args `id` for command `create_pty`: missing
    // required key".
    [[noreturn]] void fail(const char* key, const std::string& why) const {
        throw Failed{"invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: " + why};
    }

    // Arguments that are not an object, such as null, count as having no keys: optional reads then
    // give nullopt and required ones report a missing key. The pointer leads into the caller's
    // JSON and is not owned.
    const json* find(const char* key) const {
        if (!obj_.is_object()) return nullptr;
        auto it = obj_.find(key);
        return it == obj_.end() ? nullptr : &*it;
    }

    const json& require(const char* key) const {
        const json* v = find(key);
        if (!v) fail(key, "missing required key");
        return *v;
    }

    // The JSON library's type_name says "number" for whole numbers and fractions alike, so these
    // are told apart here and shown with their value. The fraction test comes first because
    // is_number is true for both.
    static std::string type_of(const json& v) {
        if (v.is_number_float()) return "a fraction " + v.dump();
        if (v.is_number()) return "the integer " + v.dump();
        return std::string(v.type_name());
    }

    std::string as_text(const char* key, const json& v) const {
        if (!v.is_string()) fail(key, "expected a string, got " + type_of(v));
        return v.get<std::string>();
    }

    template <class Int>
    static bool fits(const json& v) {
        // Tested before the signed case because is_number_integer is true for unsigned values too,
        // and one above the int64_t maximum could not be read correctly there. For uint16_t, 65535
        // fits and 65536 does not.
        if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
        if (v.is_number_integer()) {
            const int64_t x = v.get<int64_t>();
            // The lower bound turns away -1 for an unsigned Int. The x < 0 test lets negative
            // values of a signed Int pass without the cast to uint64_t, which would make them huge
            // and fail the upper bound.
            return x >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
                   (x < 0 || static_cast<uint64_t>(x) <= static_cast<uint64_t>(std::numeric_limits<Int>::max()));
        }
        // Fractions end up here, even whole ones: 24.0 is stored as a float and is refused.
        return false;
    }

    template <class Int>
    Int as_int(const char* key, const json& v) const {
        // The message states the limits of Int: 70000 for rows gives "expected an integer from 0
        // to 65535, got 70000". A value that is no number is described by its type instead.
        if (!fits<Int>(v)) {
            fail(key, "expected an integer from " + std::to_string(+std::numeric_limits<Int>::min()) + " to " +
                          std::to_string(+std::numeric_limits<Int>::max()) + ", got " +
                          (v.is_number() ? v.dump() : type_of(v)));
        }
        // The integer types read in this table are at most 32 bits wide, so once fits has passed,
        // int64_t holds the value exactly and the cast loses nothing.
        return static_cast<Int>(v.get<int64_t>());
    }
};

using Body = std::function<Result<json>(const Args&, const CommandContext&)>;

// in_call decides the thread: true runs the body before dispatch_command returns, false runs it in
// a blocking task.
struct Command {
    bool in_call;
    Body body;
};

// Success without a value is answered with JSON null. A Result<void> picks this overload, since a
// plain function wins over an equally good template.
Result<json> done(Result<void> r) {
    if (!r) return err(r.error());
    return json(nullptr);
}

template <class T>
Result<json> done(Result<T> r) {
    if (!r) return err(r.error());
    return json(std::move(r.value()));
}

// Commands whose bodies are not part of this build still read their arguments, so a call
// that is wrong is told so, and then answer that they are not available.
Body not_built(const char* name, std::function<void(const Args&)> read_args = {}) {
    // Only the pointer `name` is captured, so it has to be a string literal or something else that
    // lives as long as the table.
    return [name, read_args](const Args& a, const CommandContext&) -> Result<json> {
        // Without a reader the std::function is empty, and calling it would throw. A failing
        // reader throws Args::Failed, so the argument error takes the place of the "not available"
        // answer.
        if (read_args) read_args(a);
        return err(std::string("not available in this build: ") + name);
    };
}

// The webcam commands take the registered WebcamState first, before any JSON argument.
Body webcam(std::function<Result<json>(const Args&, const companion::WebcamState&)> body) {
    return [body = std::move(body)](const Args& a, const CommandContext& c) -> Result<json> {
        // Checked ahead of the body, so without a state the call gets this error even if its
        // arguments are wrong as well.
        if (!c.webcam) return err("state not registered: field `state` of command `" + a.command() + "`");
        return body(a, *c.webcam);
    };
}

// Built once, on the first lookup, and left unchanged, which is why tasks can keep a reference to
// an entry.
const std::map<std::string, Command, std::less<>>& table() {
    static const std::map<std::string, Command, std::less<>> t = {
        // Terminal commands.
        {"create_pty",
         {true,
          [](const Args& a, const CommandContext& c) {
              // Each argument is read in its own statement because C++ does not fix the order in
              // which the arguments of a call are evaluated. With both id and rows wrong, the
              // error is thus reliably about id.
              auto id = a.text("id");
              auto rows = a.integer<uint16_t>("rows");
              auto cols = a.integer<uint16_t>("cols");
              auto cwd = a.opt_text("cwd");
              return done(pty::create_pty(c.app, *c.pty, id, rows, cols, cwd));
          }}},
        {"write_pty",
         {true,
          [](const Args& a, const CommandContext& c) {
              auto id = a.text("id");
              auto data = a.text("data");
              return done(pty::write_pty(*c.pty, id, data));
          }}},
        {"resize_pty",
         {true,
          [](const Args& a, const CommandContext& c) {
              auto id = a.text("id");
              auto rows = a.integer<uint16_t>("rows");
              auto cols = a.integer<uint16_t>("cols");
              return done(pty::resize_pty(*c.pty, id, rows, cols));
          }}},
        {"close_pty",
         {true, [](const Args& a, const CommandContext& c) { return done(pty::close_pty(*c.pty, a.text("id"))); }}},
        {"kill_tmux_session",
         {true, [](const Args& a, const CommandContext&) { return done(pty::kill_tmux_session(a.text("name"))); }}},
        {"list_tmux_sessions",
         {true, [](const Args&, const CommandContext&) -> Result<json> { return json(pty::list_tmux_sessions()); }}},
        {"get_tmux_path",
         {true, [](const Args&, const CommandContext&) -> Result<json> { return json(pty::tmux_path_or_default()); }}},
        {"tmux_scroll",
         {false,
          [](const Args& a, const CommandContext&) {
              auto session = a.text("session");
              auto lines = a.integer<int32_t>("lines");
              return done(pty::tmux_scroll(session, lines));
          }}},
        // Desktop commands.
        {"check_tools",
         {true,
          [](const Args& a, const CommandContext&) -> Result<json> {
              return json(commands::check_tools(a.texts("tools")));
          }}},
        {"read_clipboard", {true, [](const Args&, const CommandContext&) { return done(commands::read_clipboard()); }}},
        {"write_clipboard",
         {true, [](const Args& a, const CommandContext&) { return done(commands::write_clipboard(a.text("text"))); }}},
        {"list_quorfiles",
         {true, [](const Args&, const CommandContext&) -> Result<json> { return json(commands::list_quorfiles()); }}},
        {"list_project_folders",
         {true,
          [](const Args&, const CommandContext&) -> Result<json> { return json(commands::list_project_folders()); }}},
        {"create_project_folder",
         {true,
          [](const Args& a, const CommandContext&) { return done(commands::create_project_folder(a.text("name"))); }}},
        {"capture_screenshot", {false, not_built("capture_screenshot")}},
        {"wake_display", {false, not_built("wake_display")}},
        {"api_proxy",
         {false, not_built("api_proxy",
                           [](const Args& a) {
                               // The values are dropped; reading them serves only to report the
                               // first one that is missing or of the wrong type.
                               a.text("path");
                               a.text_map("body");
                               a.text("token");
                           })}},
        {"transcribe_audio", {false, not_built("transcribe_audio", [](const Args& a) { a.bytes("audioData"); })}},
        // Webcam commands.
        {"webcam_status",
         {false, webcam([](const Args&, const WebcamState& s) -> Result<json> { return webcam_status(s); })}},
        {"webcam_token",
         {false, webcam([](const Args&, const WebcamState& s) -> Result<json> { return webcam_token(s); })}},
        {"webcam_devices", {false, webcam([](const Args&, const WebcamState& s) { return webcam_devices(s); })}},
        {"webcam_configure",
         {false, webcam([](const Args& a, const WebcamState& s) {
              companion::ConfigureRequest r;
              r.video_device = a.opt_text("videoDevice");
              r.audio_device = a.opt_text("audioDevice");
              r.resolution = a.opt_text("resolution");
              // Missing and null settings stay nullopt in the request, while a framerate that is
              // negative or fractional ends the call before webcam_configure is reached.
              r.framerate = a.opt_integer<uint32_t>("framerate");
              return webcam_configure(s, r);
          })}},
        {"webcam_start", {false, webcam([](const Args&, const WebcamState& s) { return webcam_start(s); })}},
        {"webcam_stop",
         {false, webcam([](const Args&, const WebcamState& s) -> Result<json> { return webcam_stop(s); })}},
    };
    return t;
}

void run(const Command& command, const std::string& cmd, const json& args, const CommandContext& ctx,
         const Resolver& resolve) {
    Result<json> answer = err("");
    try {
        answer = command.body(Args(cmd, args), ctx);
    } catch (const Args::Failed& f) {
        answer = err(f.message);
    } catch (const std::exception& e) {
        // A body that throws is a fault, but the page must still get its one answer.
        answer = err(std::string("command ") + cmd + " failed: " + e.what());
    }
    // Stands after the try block, so an exception thrown by the resolver does not lead to a second
    // answer.
    resolve(std::move(answer));
}

}  // namespace

std::string command_not_found(const std::string& cmd) { return "command " + cmd + " not found"; }

// An unknown name gives false as well, so false alone does not prove that the command exists.
bool runs_in_call(const std::string& cmd) {
    auto it = table().find(cmd);
    return it != table().end() && it->second.in_call;
}

bool dispatch_command(const std::string& cmd, const json& args, const CommandContext& ctx, Resolver resolve) {
    auto it = table().find(cmd);
    // The resolver is not called for an unknown name; the caller has to answer, for which
    // command_not_found gives the text.
    if (it == table().end()) return false;
    const Command& command = it->second;
    if (command.in_call) {
        run(command, cmd, args, ctx, resolve);
    } else {
        // The name, arguments and context are copied because the caller's references may be gone
        // when the task runs. The command is held by reference, as table entries stay in place.
        rt::spawn_blocking(
            [&command, cmd, args, ctx, resolve = std::move(resolve)] { run(command, cmd, args, ctx, resolve); });
    }
    return true;
}

}  // namespace quor
