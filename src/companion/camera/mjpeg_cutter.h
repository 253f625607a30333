#pragma once
// Cutting ffmpeg's unframed Motion JPEG output into frames. Pure: no I/O, no threads.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/frame.h"

namespace quor::companion {

// Cuts a byte stream into JPEG frames: each frame runs from a start-of-image marker FF D8 to the
// first end-of-image marker FF D9 after it, inclusive; bytes in front of a marker are dropped
// with the frame. Each frame is copied once, into a buffer that every viewer then shares.
class FrameCutter {
public:
    static constexpr std::size_t kInitialCapacity = 524'288;
    // A buffer longer than this without a complete frame is emptied.
    static constexpr std::size_t kLimit = 10'485'760;

    struct Fed {
        std::vector<Frame> frames;                // complete frames, in order
        std::optional<std::size_t> overflow_mib;  // set when the buffer was emptied: its size in whole MiB
    };

    FrameCutter();
    Fed feed(std::string_view bytes);
    std::size_t buffered() const { return buf_.size(); }

private:
    std::string buf_;
    // Where the marker searches resume: bytes before these were already looked at and hold no
    // marker pair (the last byte may be the first half of one, so it is looked at again).
    std::size_t soi_from_ = 0;
    std::size_t eoi_from_ = 0;
};

}  // namespace quor::companion
