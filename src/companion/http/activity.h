#pragma once
// The request activity log: what the desktop's debug panel and activity list learn of every
// request the companion server answers ("debug-log" and "mobile-activity").
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "companion/http/types.h"
#include "companion/state.h"

namespace quor::companion::http {

struct ActivityNote {
    std::string method;
    std::string path;        // without the query, lossy UTF-8
    std::string user_agent;  // empty unless printable
    bool auth_ok = false;
    std::string source_ip;
};

ActivityNote note_request(const Request& req, std::string_view token);

// Paths polled often or held open: they get no "mobile-activity" entry.
bool is_quiet_path(std::string_view path);

std::uint64_t unix_seconds();

nlohmann::json request_entry(const ActivityNote& n, unsigned status, std::uint64_t timestamp);
nlohmann::json activity_entry(const ActivityNote& n, unsigned status, std::uint64_t timestamp,
                              const nlohmann::json& detail);

// Emits both entries (the second unless the path is quiet) through the state's application
// handle; nothing without one. For POST "/build" the detail is the running build's label,
// read under the state's lock without blocking the caller.
void log_activity(const CompanionState& state, const ActivityNote& n, unsigned status);

}  // namespace quor::companion::http
