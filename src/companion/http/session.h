#pragma once
// One connection's request loop: reads each request head, passes the request through the
// layers to its route and writes the answer, or the stream, back.
#include <memory>

#include "companion/http/engine.h"

namespace quor::companion::http {

struct Exchange;

// Serves the connection until it ends; runs on the connection's strand. A client that opens
// with the HTTP/2 preface is served by the HTTP/2 session (h2_session.h), any other as HTTP/1.1.
awaitable<void> session(std::shared_ptr<Connection> c);

// The layers, outside in, and the route: the one road of every request, whichever protocol
// brought it.
awaitable<Response> serve_request(Exchange& x, Request& req);

}  // namespace quor::companion::http
