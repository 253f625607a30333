#pragma once
// One connection's HTTP/1.1 request loop: reads each request head, passes the request down the
// pipeline (pipeline.h) and writes the answer, or the stream, back.
#include <memory>

#include "companion/http/engine.h"

namespace quor::companion::http {

// Serves the connection until it ends; runs on the connection's strand. A client that opens
// with the HTTP/2 preface is served by the HTTP/2 session (h2_session.h), any other as HTTP/1.1.
awaitable<void> session(std::shared_ptr<Connection> c);

}  // namespace quor::companion::http
