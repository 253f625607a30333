#include "companion/http/pipeline.h"

#include <exception>
#include <functional>
#include <memory>

#include "companion/http/activity.h"
#include "companion/http/body_reader.h"
#include "companion/http/layers.h"
#include "companion/http/work_pool_asio.h"

namespace quor::companion::http {

namespace {

// Routing, access, the stream cap, the body and the handler: everything inside the activity log.
awaitable<Response> serve_route(Exchange& x, Request& req) {
    const auto m = x.site().router.match(req.method, req.path);
    if (auto early = route_layer(m, req, x.site().state.token())) co_return std::move(*early);
    const Route& route = *m.route;
    if (route.access == Access::Stream && !(x.stream_place = x.conn.registry->take_stream(req.peer_ip))) {
        Response busy = Response::error(503, "Too many open streams");
        busy.close = true;
        co_return busy;
    }
    switch (route.body) {
        case BodyKind::None:
            break;
        case BodyKind::Json:
            if (auto refusal = co_await read_json(x, req, route.body_limit)) co_return std::move(*refusal);
            break;
        case BodyKind::Multipart:
            co_return co_await read_upload(x, req, *route.upload);
    }
    switch (route.exec) {
        case Exec::Inline:
            co_return route.handler(req);
        case Exec::Async:
            co_return co_await run_async(route.async_handler, req);
        case Exec::Blocking:
            break;
    }
    auto handler = route.handler;
    auto shared_req = std::make_shared<Request>(req);
    std::function<Response()> work = [handler, shared_req]() { return handler(*shared_req); };
    // Made before the co_await: GCC 12 mishandles a conditional temporary inside one.
    std::stop_token cancel;
    if (hangup_cancels(req)) cancel = x.cancel;
    co_return co_await on_pool(*x.site().pool, std::move(work), std::move(cancel));
}

// The answer's body, shared from here on, and counted in the budgets until its session has sent
// it; one that fits in neither is not kept but refused.
Response hold_body(Exchange& x, const Request& req, Response r) {
    if (r.stream) return r;
    if (!r.shared_body) r.shared_body = std::make_shared<const std::string>(std::move(r.body));
    if (req.method == "HEAD") return r;  // only its length goes out
    x.answer_hold = hold_answer(r.shared_body, *x.site().answers, x.connection_answers, {x.conn.peer, x.cut_answer});
    return x.answer_hold ? r : server_busy();
}

}  // namespace

awaitable<Response> serve_request(Exchange& x, Request& req) {
    req.cancel = x.cancel;
    req.peer = x.conn.peer;
    req.peers = x.site().peers;
    req.wait_on_others = x.wait_on_others;
    if (auto early = host_layer(req, x.site().host_names)) co_return std::move(*early);
    if (auto early = cors_preflight(req)) co_return std::move(*early);
    const ActivityNote note = note_request(req, x.site().state.token());
    Response r;
    try {
        r = co_await serve_route(x, req);
    } catch (const std::exception& e) {
        r = thrown(e);
    } catch (...) {
        r = Response::error(500, "Internal error");
    }
    r = hold_body(x, req, std::move(r));
    log_activity(x.site().state, note, r.status);
    add_cors(req, r);
    co_return r;
}

}  // namespace quor::companion::http
