#include "shell/bridge.h"

namespace quor::shell {

using nlohmann::json;

namespace {

template <class Json>
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<PageCall> parse_page_message(std::string_view raw) {
    json msg = json::parse(raw, nullptr, false);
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

}  // namespace quor::shell
