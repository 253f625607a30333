#pragma once
// The MJPEG stream of GET /stream: the multipart parts a viewer receives, made from the frames
// that the frame cutter (mjpeg_cutter.h) cut from ffmpeg's output.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/http/types.h"
#include "companion/camera/mjpeg_cutter.h"
#include "companion/state.h"

namespace quor::companion {

// One part of the multipart stream: "--frame", the part's two headers, an empty line, the JPEG
// and CR LF.
std::string frame_to_multipart_part(std::string_view jpeg);

// The response head of GET /stream, in order: Content-Type, Cache-Control, Connection.
inline constexpr std::string_view kMjpegContentType = "multipart/x-mixed-replace; boundary=--frame";

// The part header of a frame of `length` bytes: "--frame", Content-Type and Content-Length
// lines and the empty line; the JPEG and CR LF follow.
std::string part_head(std::size_t length);

// One viewer of the frame channel: every frame sent after it subscribed, as multipart parts
// that share the frame's bytes. A viewer that falls more than the channel's slots behind skips
// the frames it lost and goes on with the oldest one still kept; it is never ended for being
// slow. It holds its subscription until it is destroyed. Make it with std::make_shared.
class MjpegStream : public http::StreamBody, public std::enable_shared_from_this<MjpegStream> {
public:
    explicit MjpegStream(broadcast::Receiver<Frame> rx);

    // Never blocks: the next part, or nullopt when no frame is waiting.
    std::optional<http::Piece> poll();

    // StreamBody: delivers the next part at once when a frame is waiting, else from the
    // sending thread when the next frame comes. The wait holds the stream only weakly, so a
    // viewer that has gone is released even while no frames come.
    void pull(Deliver deliver) override;
    void cancel() override;

private:
    broadcast::Receiver<Frame> rx_;
    bool closed_ = false;
};

}  // namespace quor::companion
