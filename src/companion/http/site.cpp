/*
 * Stateless arithmetic behind the limits: settle_caps derives each zero cap from those settled
 * before it, so its steps must keep their order, while rate_deadline turns bytes moved into a
 * time.
 */
#include "companion/http/site.h"

#include <algorithm>

namespace quor::companion::http {

std::size_t connection_cap(std::uint64_t descriptor_limit) {
    // Clamping before the cast keeps a huge limit from being truncated: 1024 gives 512, an
    // unlimited one 4096.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 2, 16, 4096));
}

std::size_t stream_cap(std::size_t max_connections) { return std::max<std::size_t>(max_connections / 2, 1); }

std::chrono::steady_clock::time_point rate_deadline(std::chrono::steady_clock::time_point began, std::size_t done,
                                                    std::size_t rate, std::chrono::milliseconds grace) {
    using Clock = std::chrono::steady_clock;
    if (rate == 0) return Clock::time_point::max();
    const auto owed =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(done) / double(rate)));
    // The later time wins: at 8192 bytes a second with 10 s grace, 40960 bytes (5 s) leave the
    // grace deadline, 163840 move it to 20 s.
    return began + std::max<Clock::duration>(grace, owed);
}

Limits settle_caps(Limits limits, std::uint64_t descriptor_limit, std::size_t pool_threads) {
    if (limits.max_connections == 0) limits.max_connections = connection_cap(descriptor_limit);
    if (limits.max_streams == 0) limits.max_streams = stream_cap(limits.max_connections);
    if (limits.max_streams_per_client == 0)
        limits.max_streams_per_client = std::min(kStreamsPerClient, limits.max_streams);
    if (limits.max_queued_work == 0)
        limits.max_queued_work = std::max(WorkPool::kQueuedPerThread * std::max<std::size_t>(pool_threads, 1),
                                          kConnectionsAtWork * limits.h2_max_streams);
    // A caller's own queue cap of 40 cuts 100 streams to 40; zero streams becomes 1.
    limits.h2_max_streams = std::clamp<std::size_t>(limits.h2_max_streams, 1, limits.max_queued_work);
    if (limits.max_waiting == 0) limits.max_waiting = limits.max_queued_work;
    return limits;
}

}  // namespace quor::companion::http
