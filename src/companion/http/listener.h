#pragma once
// The connection engine: accepts on a listening socket and serves each connection on a strand
// of its own on the shared event loop. Its stages: the listener (accept loop, connection
// registry and caps), the session (request loop, the layers in order, writing answers and
// streams), the body reader and the work pool's hops; the layers (layers.h, activity.h) and
// handlers never see a socket.
#include <memory>

#include "companion/http/site.h"

namespace quor::companion::http {

// A running accept loop; destroying the handle does not stop it, close() does.
class Listener {
public:
    virtual ~Listener() = default;
    // Stops accepting; connections already open run to their end.
    virtual void close() = 0;
};

// Serves `listen_fd` (bound and listening; ownership passes to the engine). Never blocks.
std::shared_ptr<Listener> serve(int listen_fd, std::shared_ptr<const Site> site);

}  // namespace quor::companion::http
