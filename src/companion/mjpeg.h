#pragma once
// Motion JPEG: cutting ffmpeg's unframed JPEG output into frames, and the multipart parts of
// GET /stream built from them.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/http/types.h"
#include "companion/state.h"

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
        std::vector<Frame> frames;                 // complete frames, in order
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

// One part of the multipart stream: "--frame", the part's two headers, an empty line, the JPEG
// and CR LF.
std::string frame_to_multipart_part(std::string_view jpeg);

// The response head of GET /stream, in order: Content-Type, Cache-Control, Connection.
inline constexpr std::string_view kMjpegContentType = "multipart/x-mixed-replace; boundary=--frame";

// One viewer of the frame channel: every frame sent after it subscribed, as multipart parts. A
// viewer that falls more than the channel's slots behind skips the frames it lost and goes on
// with the oldest one still kept; it is never ended for being slow. It holds its subscription
// until it is destroyed.
class MjpegStream : public http::StreamBody {
public:
    explicit MjpegStream(broadcast::Receiver<Frame> rx);
    ~MjpegStream() override;

    // Never blocks: the next part, or nullopt when no frame is waiting (or the stream ended).
    std::optional<std::string> poll_part();
    // Calls fn once, from any thread (inline when a frame is already waiting), when poll_part
    // may have a part. fn must not block.
    void on_ready(std::function<void()> fn);
    bool ended() const;

    // StreamBody: blocks until the next part; nullopt once cancelled (the viewer has gone).
    std::optional<std::string> next() override;
    void cancel() override;

private:
    struct Signal {
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false;
        bool cancelled = false;
    };
    broadcast::Receiver<Frame> rx_;
    std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
    bool closed_ = false;
};

}  // namespace quor::companion
