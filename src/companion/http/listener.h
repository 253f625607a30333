#pragma once
// The connection engine: accepts on a listening socket and serves each connection on a strand
// of its own on the shared event loop. Its stages: the listener (accept loop, connection
// registry and caps), the session (request loop, the layers in order, writing answers and
// streams), the body reader and the work pool's hops; the layers (layers.h, activity.h) and
// handlers never see a socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "companion/http/router.h"
#include "companion/http/work_pool.h"
#include "companion/state.h"

namespace quor::companion::http {

struct Limits {
    // A request's head must arrive whole within this time (idle keep-alive included).
    std::chrono::milliseconds header_timeout{15000};
    // Longest pause between two pieces of a request body, and for writing a response.
    std::chrono::milliseconds io_timeout{30000};
    std::size_t header_limit = 16 * 1024;
    // After the grace period a body must keep arriving at this many bytes a second on average
    // since it began, so a trickled body can't hold its connection for hours.
    std::chrono::milliseconds body_grace{10000};
    std::size_t min_body_rate = 8 * 1024;
    // Open connections at most. When full, the connection idle for longest (waiting for a
    // request head) is closed to make room; with none idle, the newcomer is turned away.
    // 0 at start_server: connection_cap of the descriptor limit.
    std::size_t max_connections = 0;
    // Open streams (camera viewers and build-log readers together) at most, in total and per
    // client address. A stream holds its connection for as long as the client likes, so streams
    // are counted apart from connections, and one more is refused with 503 rather than taking
    // the room ordinary requests need. 0 at start_server: stream_cap of the connection cap, and
    // kStreamsPerClient (at most the total).
    std::size_t max_streams = 0;
    std::size_t max_streams_per_client = 0;
};

// Half the descriptor limit, within 16..4096: the rest stays for terminals, pipes and files.
std::size_t connection_cap(std::uint64_t descriptor_limit);

// Half the connection cap, so at least half of it always stays for ordinary requests.
std::size_t stream_cap(std::size_t max_connections);
// A phone watches with a few viewers and follows one build log: far inside this.
inline constexpr std::size_t kStreamsPerClient = 16;

// Fills the caps left at 0 from the descriptor limit.
Limits settle_caps(Limits limits, std::uint64_t descriptor_limit);

// What every connection of one server shares.
struct Site {
    CompanionState state;
    Router router;
    std::vector<std::string> host_names;  // names accepted in the Host header besides IP literals
    Limits limits;
    std::shared_ptr<WorkPool> pool;  // runs the Blocking routes and the upload's disk work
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
