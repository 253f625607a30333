/*
 * Wraps JPEG frames as multipart parts and feeds them to one viewer, who pulls them one at a time
 * from a broadcast receiver.
 */
#include "companion/camera/mjpeg.h"

namespace quor::companion {

std::string part_head(std::size_t length) {
    return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string frame_to_multipart_part(std::string_view jpeg) {
    std::string part = part_head(jpeg.size());
    part.reserve(part.size() + jpeg.size() + 2);
    part += jpeg;
    part += "\r\n";
    return part;
}

MjpegStream::MjpegStream(broadcast::Receiver<Frame> rx) : rx_(std::move(rx)) {}

std::optional<http::Piece> MjpegStream::poll() {
    while (!closed_) {
        auto r = rx_.try_recv();
        if (r.has_item()) {
            Frame frame = std::move(*r.item);
            // Braced initialisers are evaluated left to right, so the size is read before the
            // frame is moved.
            return http::Piece{part_head(frame->size()), std::move(frame), "\r\n"};
        }
        if (r.lagged()) continue;  // the lost frames are skipped silently
        if (r.closed()) closed_ = true;
        break;
    }
    return std::nullopt;
}

// Delivers one part, or nullopt as the end of the stream once the channel has closed. With no
// frame waiting it registers a callback that runs pull again.
void MjpegStream::pull(Deliver deliver) {
    if (auto piece = poll()) return deliver(std::move(piece));
    if (closed_) return deliver(std::nullopt);
    rx_.notify_when_ready([weak = weak_from_this(), deliver = std::move(deliver)]() mutable {
        if (auto self = weak.lock()) self->pull(std::move(deliver));
    });
}

void MjpegStream::cancel() { rx_.cancel_notify(); }

}  // namespace quor::companion
