#pragma once
// One connection's HTTP/1.1 request loop: reads each request head, passes the request down the
// pipeline (pipeline.h) and writes the answer, or the stream, back.
#include <memory>

#include "companion/http/engine.h"

namespace quor::companion::http {

// Serves the connection as HTTP/1.1 until it ends; whatever the client sent while the listener
// told the protocol apart is in c->buf. Runs on the connection's strand.
awaitable<void> serve_h1(std::shared_ptr<Connection> c);

}  // namespace quor::companion::http
