#pragma once
// The build routes: POST /build starts a remote build, GET /build/status and DELETE /build
// report and cancel it, GET /build/stream relays the build log channel as server-sent events.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "companion/http/router.h"
#include "companion/http/shared_runs.h"
#include "companion/http/types.h"
#include "companion/state.h"
#include "support/runtime.h"

namespace quor::companion::routes {

struct BuildRequest {
    std::string path;
    std::optional<std::string> scheme;       // absent or null: detected
    std::optional<std::string> destination;  // absent or null: detected
};

// The detection tools of build starts as shared runs (shared_runs.h): one run per question (a
// project's schemes, the connected devices) for every start that asks it while it runs, at most
// kMaxDetections at once, each peer within its share of them, and a run every asker has given up
// ended with its tool. So a peer that sends many starts, or starts and hangs up, makes the
// machine run a few tools, not one per request, and never takes every place.
using Detections = http::SharedRuns<Result<std::string>>;
// A phone asks one project's schemes and the device listing at a time.
inline constexpr std::size_t kMaxDetections = 4;
// At most `max_waiting` starts wait on detections at once.
std::shared_ptr<Detections> make_detections(std::size_t max_waiting);

// The body's record, or the 422 refusal for a body that does not fit it.
std::variant<BuildRequest, http::Response> read_build_request(const nlohmann::json& body);

// POST /build. Answers through `reply`, from whichever thread the last step runs on: the
// folder search runs through `on_pool` (it lists folders), the detection tools are shared
// through `detections` and awaited on the event loop without holding a thread, the start itself
// runs under the state's lock. Once the asker gives up (`asker.gone`: the client gave the
// request up) nothing more is done for it: it leaves its detection and drops `reply`.
void build_start(const CompanionState& state, BuildRequest request, std::shared_ptr<Detections> detections,
                 http::RunAsker asker, const rt::Starter& on_pool, http::Reply reply);
http::Response build_status(const CompanionState& state);
http::Response build_cancel(const CompanionState& state);
http::Response build_stream(const CompanionState& state, const http::Request& req);

// One server-sent event for a log line. Each piece of the line between CR, LF or CRLF becomes a
// "data: " line of its own, so no text in a line can end the event or start another one.
std::string log_line_to_sse_event(std::string_view line);

}  // namespace quor::companion::routes
