#pragma once
// The companion server's task: bind the first free port of the range, announce it on the
// network, report the start-up to the desktop and serve for the life of the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "companion/http/listener.h"
#include "companion/http/router.h"
#include "companion/network.h"
#include "companion/state.h"

namespace quor::companion {

struct ServerOptions {
    // The ports tried in order. 0..0 binds any free port (tests).
    std::uint16_t first_port = kFirstPort;
    std::uint16_t last_port = 3011;
    // Look up addresses, end stale advertisements, advertise and watch the advertisement.
    bool advertise = true;
    std::chrono::milliseconds report_delay{2000};
    std::chrono::milliseconds health_interval{kHealthInterval};
    http::Limits limits;
    // Threads that run the routes' blocking work; 0: http::default_pool_size().
    std::size_t pool_threads = 0;
    // The budget of answer bytes all connections share; null: one of limits.max_answer_bytes
    // (tests pass their own to watch what the server holds).
    std::shared_ptr<http::AnswerBudget> answers;
    // Names of this machine accepted in the Host header besides IP literals and localhost;
    // empty: the system's host name with and without its domain and ".local".
    std::vector<std::string> own_names;
    std::ostream* out = nullptr;  // start-up lines; standard output when null
    std::ostream* err = nullptr;  // standard error when null
    // Called once the port is bound and recorded, before serving starts.
    std::function<void(std::uint16_t)> on_listening;
    // Routes added to the table after the built-in ones (tests).
    std::function<void(http::Router&)> extra_routes;
    // Ends serving (tests); without it the server serves for the life of the process.
    std::stop_token stop;
};

// Blocks its thread (run it with rt::spawn_blocking); returns only when no port could be bound
// or `opts.stop` is requested. Connections are served on the shared event loop.
void start_server(CompanionState state, ServerOptions opts = {});

}  // namespace quor::companion
