#pragma once
// The connection engine: accepts on a listening socket and serves each connection on a strand
// of its own on the shared event loop. It reads requests and bodies, passes each request
// through the layers (layers.h, activity.h) to its route and writes the answer; the layers
// and handlers never see a socket.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "companion/http/router.h"
#include "companion/state.h"

namespace quor::companion::http {

struct Limits {
    // A request's head must arrive whole within this time (idle keep-alive included).
    std::chrono::milliseconds header_timeout{15000};
    // Longest pause between two pieces of a request body, and for writing a response.
    std::chrono::milliseconds io_timeout{30000};
    std::size_t header_limit = 16 * 1024;
};

// What every connection of one server shares.
struct Site {
    WebcamState state;
    Router router;
    std::vector<std::string> host_names;  // names accepted in the Host header besides IP literals
    Limits limits;
};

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
