/*
 * Gives the answers a request can get without its handler: the refusal of a foreign host, the CORS
 * preflight reply, and the 404, 401 and 405 of routing. The functions that may answer return
 * nullopt to let the request go on, while add_cors changes an answer it is given, the preflight
 * reply included.
 */
#include "companion/http/layers.h"

#include "companion/http/access.h"
#include "companion/http/host.h"

namespace quor::companion::http {

namespace {
bool guarded(Access a) { return a == Access::Protected || a == Access::Upload; }
}  // namespace

EarlyAnswer host_layer(const Request& req, const std::vector<std::string>& own_names) {
    if (is_allowed_host(req, own_names)) return std::nullopt;
    return Response::error(403, "Forbidden");
}

EarlyAnswer cors_preflight(const Request& req) {
    if (req.method != "OPTIONS") return std::nullopt;
    Response r = Response::empty(200);
    r.headers.set("access-control-allow-methods", "*");
    r.headers.set("access-control-allow-headers", "*");
    add_cors(req, r);
    return r;
}

void add_cors(const Request& req, Response& r) {
    // Set even when no origin is allowed, so that a cache does not reuse an answer made for one
    // origin for another.
    r.headers.set("vary", "origin, access-control-request-method, access-control-request-headers");
    if (const std::string* origin = req.headers.first("origin"); origin && is_allowed_origin(*origin))
        r.headers.set("access-control-allow-origin", *origin);
}

EarlyAnswer route_layer(const Router::Match& m, const Request& req, std::string_view token) {
    if (!m.path_known) return Response::empty(404);
    const Access access = m.route ? m.route->access : m.path_access;
    if (guarded(access) && !check_token(req, token)) return Response::error(401, "Unauthorized");
    if (!m.route) {
        Response r = Response::empty(405);
        r.headers.set("allow", m.allow);
        return r;
    }
    return std::nullopt;
}

}  // namespace quor::companion::http
