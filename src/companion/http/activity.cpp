/*
 * Builds the JSON entries that tell the application of a request and the status it got, and emits
 * them. note_request copies what the log needs out of the request, so the note stays usable after
 * the request is gone; log_activity later joins it with a status and the current time. Both
 * entries of one request carry the same timestamp, even when the second has to wait for the
 * state's lock.
 */
#include "companion/http/activity.h"

#include <chrono>

#include "support/text.h"
#include "companion/http/access.h"

namespace quor::companion::http {

ActivityNote note_request(const Request& req, std::string_view token) {
    ActivityNote n;
    // JSON strings must be UTF-8: by default the library throws when it serializes other bytes,
    // and a request can carry any.
    n.method = text::lossy_utf8(req.method);
    n.path = text::lossy_utf8(req.path.empty() ? std::string("/") : req.path);
    if (const std::string* ua = req.headers.first("user-agent"); ua && is_visible_ascii(*ua)) n.user_agent = *ua;
    n.auth_ok = check_token(req, token);
    n.source_ip = req.peer_ip;
    return n;
}

bool is_quiet_path(std::string_view path) {
    return path == "/stream" || path == "/build/stream" || path == "/build/status" || path == "/webcam/status" ||
           path == "/webcam/status/full";
}

std::uint64_t unix_seconds() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts below zero, which the unsigned cast would turn into a huge
    // timestamp.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

nlohmann::json request_entry(const ActivityNote& n, unsigned status, std::uint64_t timestamp) {
    return nlohmann::json{{"auth_ok", n.auth_ok},     {"method", n.method},        {"path", n.path},
                          {"source_ip", n.source_ip}, {"status", status},          {"timestamp", timestamp},
                          {"type", "request"},        {"user_agent", n.user_agent}};
}

nlohmann::json activity_entry(const ActivityNote& n, unsigned status, std::uint64_t timestamp,
                              const nlohmann::json& detail) {
    return nlohmann::json{
        {"detail", detail}, {"method", n.method}, {"path", n.path}, {"status", status}, {"timestamp", timestamp}};
}

void log_activity(const CompanionState& state, const ActivityNote& n, unsigned status) {
    const AppHandlePtr& app = state.app();
    if (!app) return;
    const std::uint64_t ts = unix_seconds();
    app->emit("debug-log", request_entry(n, status, ts));
    if (is_quiet_path(n.path)) return;
    if (n.path == "/build" && n.method == "POST") {
        // The callback may run after this function has returned, so it captures copies of the
        // handle, the note and the time.
        state.lock_async([app, n, status, ts](CompanionState::Guard g) {
            nlohmann::json detail = g->build_label ? nlohmann::json(*g->build_label) : nlohmann::json(nullptr);
            // The label is already copied into detail, so the lock need not be held while
            // emitting.
            g.unlock();
            app->emit("mobile-activity", activity_entry(n, status, ts, detail));
        });
        return;
    }
    app->emit("mobile-activity", activity_entry(n, status, ts, nullptr));
}

}  // namespace quor::companion::http
