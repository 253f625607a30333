/*
 * Turns page messages into calls, answers into reply text, and events into JavaScript that the
 * page evaluates. Events wait in lanes: push() files each one already escaped, note_call() moves a
 * session's lane forward, and take() joins a batch into one script. Anything but string terminal
 * output is stored as a finished script, while output stays a bare fragment until take() wraps it.
 */
#include "shell/bridge.h"

namespace quor::shell {

using nlohmann::json;

namespace {

template <class Json>
std::string dump(const Json& j) {
    // With the default strict handler, invalid UTF-8 such as raw terminal bytes would throw; here
    // it becomes U+FFFD.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// With exceptions off, bad JSON yields a discarded value, which fails the is_object() test in
// read_page_call().
Result<PageCall> parse_page_message(std::string_view raw) { return read_page_call(json::parse(raw, nullptr, false)); }

Result<PageCall> read_page_call(json msg) {
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return err("malformed bridge message");
    PageCall call;
    call.cmd = msg["cmd"];
    call.args = msg.contains("args") ? std::move(msg["args"]) : json::object();
    return call;
}

std::string answer_text(Result<Answer> r) {
    Answer answer = Answer::object();
    answer["ok"] = r.ok();
    if (r.ok()) answer["value"] = std::move(r.value());
    else answer["error"] = r.error();
    return dump(answer);
}

std::string event_script(const std::string& event, const json& payload) {
    return "window.__QUOR__&&window.__QUOR__._emit(" + dump(json(event)) + "," + dump(payload) + ");\n";
}

namespace {

constexpr std::string_view kDataPrefix = "pty-data-", kExitPrefix = "pty-exit-";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool EventQueue::push(const std::string& event, const json& payload) {
    if (starts_with(event, kDataPrefix) && payload.is_string()) {
        // Kept as the string literal's inside, so adjacent chunks join by appending.
        std::string body = dump(payload);
        // A chunk a"b dumps as "a\"b" and is stored as a\"b, without the outer quotes.
        return pending_.push(event.substr(kDataPrefix.size()), event, body.substr(1, body.size() - 2));
    }
    // Exit events share their session's lane, so they stay behind its output; other events use the
    // empty lane.
    const std::string lane = starts_with(event, kExitPrefix) ? event.substr(kExitPrefix.size()) : std::string();
    return pending_.push(lane, {}, event_script(event, payload));
}

void EventQueue::note_call(const PageCall& call) {
    if (call.cmd != "write_pty" || !call.args.is_object()) return;
    auto id = call.args.find("id");
    // An empty id would name the shared lane, not a session.
    if (id != call.args.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
        pending_.prefer(id->get<std::string>());
}

EventQueue::Batch EventQueue::take() {
    auto taken = pending_.take();
    Batch b;
    b.script.reserve(taken.size + taken.items.size() * 64);
    for (auto& item : taken.items) {
        // An empty key marks text that is already a whole script.
        if (item.key.empty()) {
            b.script += item.text;
        } else {
            b.script += "window.__QUOR__&&window.__QUOR__._emit(" + dump(json(item.key)) + ",\"";
            b.script += item.text;
            b.script += "\");\n";
        }
    }
    b.more = taken.more;
    return b;
}

}  // namespace quor::shell
