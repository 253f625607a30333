#pragma once
// HTTP/2 with prior knowledge: a client that opens with the connection preface speaks HTTP/2
// for the rest of the connection. Framing, HPACK and flow control are libnghttp2's; this side
// turns each stream into a Request for the same layers and routes as HTTP/1.1 and writes the
// answer (or the streamed body, as flow control allows) as DATA frames.
#include <memory>
#include <string_view>

#include "companion/http/engine.h"

namespace quor::companion::http {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection as HTTP/2 until it ends; the preface and whatever followed it are in
// c->buf. Runs on the connection's strand, like everything that touches its socket.
awaitable<void> serve_h2(std::shared_ptr<Connection> c);

}  // namespace quor::companion::http
