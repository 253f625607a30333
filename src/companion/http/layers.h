#pragma once
// The layers a request passes before and after its handler, outside in: the Host rule, CORS,
// the activity log (activity.h), the route's access rule, then the handler. Each is a plain
// function that either answers (an EarlyAnswer) or lets the request go on; none of them sees
// a socket.
#include <string>
#include <string_view>
#include <vector>

#include "companion/http/router.h"
#include "companion/http/types.h"

namespace quor::companion::http {

// 403 {"error":"Forbidden"} for a request naming some other machine as its host (see is_allowed_host).
EarlyAnswer host_layer(const Request& req, const std::vector<std::string>& own_names);

// The CORS layer answers every OPTIONS request itself: 200, empty body, "*" for methods and
// headers, and the request's Origin echoed when it is allowed.
EarlyAnswer cors_preflight(const Request& req);
// Adds the Vary header and, for an allowed Origin, the allow-origin header to an answer.
void add_cors(const Request& req, Response& r);

// For a request that matched `m`: 404 for an unknown path, 401 when the path is guarded and
// the token is wrong (before 405, so guarded paths reveal nothing), 405 with Allow.
EarlyAnswer route_layer(const Router::Match& m, const Request& req, std::string_view token);

}  // namespace quor::companion::http
