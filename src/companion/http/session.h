#pragma once
// One connection's request loop: reads each request head, passes the request through the
// layers to its route and writes the answer, or the stream, back.
#include <memory>

#include "companion/http/engine.h"

namespace quor::companion::http {

// Serves the connection until it ends; runs on the connection's strand.
awaitable<void> session(std::shared_ptr<Connection> c);

}  // namespace quor::companion::http
