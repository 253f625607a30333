#include "companion/http/site.h"

#include <algorithm>

namespace quor::companion::http {

std::size_t connection_cap(std::uint64_t descriptor_limit) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 2, 16, 4096));
}

std::size_t stream_cap(std::size_t max_connections) { return std::max<std::size_t>(max_connections / 2, 1); }

Limits settle_caps(Limits limits, std::uint64_t descriptor_limit) {
    if (limits.max_connections == 0) limits.max_connections = connection_cap(descriptor_limit);
    if (limits.max_streams == 0) limits.max_streams = stream_cap(limits.max_connections);
    if (limits.max_streams_per_client == 0)
        limits.max_streams_per_client = std::min(kStreamsPerClient, limits.max_streams);
    return limits;
}

}  // namespace quor::companion::http
