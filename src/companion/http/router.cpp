/*
 * Scans the routes in the order added, gathering in one pass the matching route and what a 405
 * answer needs.
 */
#include "companion/http/router.h"

namespace quor::companion::http {

void Router::add(Route r) { routes_.push_back(std::move(r)); }

// Match::route points into routes_, so a later add may leave it dangling.
Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    const Route* get_route = nullptr;
    for (const Route& r : routes_) {
        if (r.path != path) continue;
        if (!m.path_known) m.path_access = r.access;
        m.path_known = true;
        // A protected route outranks an open one on the same path, whichever was added first.
        if (r.access == Access::Protected || r.access == Access::Upload) m.path_access = r.access;
        if (!m.allow.empty()) m.allow += ',';
        m.allow += r.method;
        if (r.method == "GET") {
            m.allow += ",HEAD";
            get_route = &r;
        }
        if (r.method == method && !m.route) m.route = &r;
    }
    if (!m.route && method == "HEAD") m.route = get_route;
    return m;
}

}  // namespace quor::companion::http
