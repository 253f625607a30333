#pragma once
// The build routes: POST /build starts a remote build, GET /build/status and DELETE /build
// report and cancel it, GET /build/stream relays the build log channel as server-sent events.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "companion/http/types.h"
#include "companion/state.h"

namespace quor::companion::routes {

struct BuildRequest {
    std::string path;
    std::optional<std::string> scheme;       // absent or null: detected
    std::optional<std::string> destination;  // absent or null: detected
};

// The body's record, or the 422 refusal for a body that does not fit it.
std::variant<BuildRequest, http::Response> read_build_request(const nlohmann::json& body);

http::Response build_start(const WebcamState& state, const BuildRequest& request);
http::Response build_status(const WebcamState& state);
http::Response build_cancel(const WebcamState& state);
http::Response build_stream(const WebcamState& state, const http::Request& req);

// One server-sent event for a log line. Each piece of the line between CR, LF or CRLF becomes a
// "data: " line of its own, so no text in a line can end the event or start another one.
std::string log_line_to_sse_event(std::string_view line);

}  // namespace quor::companion::routes
