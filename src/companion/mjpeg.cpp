/*
 * Cuts a raw byte stream into JPEG frames and hands them to viewers as multipart pieces. feed()
 * appends to buf_, cuts the complete frames and remembers in soi_from_ and eoi_from_ how far it
 * has searched, so a long unfinished frame isn't scanned anew on every call. On the viewer's side
 * pull() delivers a waiting frame at once, or leaves a callback with the receiver that calls
 * pull() again.
 */
#include "companion/mjpeg.h"

#include <algorithm>
#include <cstring>

namespace quor::companion {

namespace {

constexpr char kMarker = '\xFF';

// The first position at or after `from` where FF is followed by `second`.
std::size_t find_marker(const std::string& buf, std::size_t from, char second) {
    const char* data = buf.data();
    const std::size_t n = buf.size();
    while (from + 1 < n) {
        // Stopping one short of the end guarantees that data[at + 1] exists. In FF FF D8 the hit
        // at 0 fails on its second byte, and the search goes on at 1, where it matches.
        const void* hit = std::memchr(data + from, kMarker, n - 1 - from);
        if (!hit) return std::string::npos;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (data[at + 1] == second) return at;
        from = at + 1;
    }
    return std::string::npos;
}

// Where a later search must start again: the last byte may be the first half of a marker.
std::size_t resume_point(std::size_t size) { return size == 0 ? 0 : size - 1; }

}  // namespace

FrameCutter::FrameCutter() { buf_.reserve(kInitialCapacity); }

FrameCutter::Fed FrameCutter::feed(std::string_view bytes) {
    Fed fed;
    buf_.append(bytes);
    if (buf_.size() > kLimit) {
        fed.overflow_mib = buf_.size() / 1'048'576;
        buf_.clear();
        soi_from_ = eoi_from_ = 0;
        return fed;
    }
    // Frames are cut from `head` on; the consumed front is removed once, at the end.
    std::size_t head = 0;
    while (buf_.size() - head >= 2) {
        const std::size_t s = find_marker(buf_, std::max(head, soi_from_), '\xD8');
        if (s == std::string::npos) {
            soi_from_ = resume_point(buf_.size());
            break;
        }
        soi_from_ = s;
        // Four bytes are the least a frame can have: FF D8 FF D9.
        if (buf_.size() < s + 4) break;
        const std::size_t e = find_marker(buf_, std::max(s + 2, eoi_from_), '\xD9');
        if (e == std::string::npos) {
            eoi_from_ = std::max(s + 2, resume_point(buf_.size()));
            break;
        }
        fed.frames.push_back(std::make_shared<const std::string>(buf_.data() + s, e + 2 - s));
        head = e + 2;
        soi_from_ = eoi_from_ = head;
    }
    if (head > 0) {
        buf_.erase(0, head);
        // The positions move with the erased front: in 100 bytes with head at 60 and an open frame
        // at 70, soi_from_ goes from 70 to 10 and eoi_from_ from 99 to 39.
        soi_from_ -= std::min(soi_from_, head);
        eoi_from_ -= std::min(eoi_from_, head);
    }
    return fed;
}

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
            // Braces evaluate from left to right, so the size is read before the frame is moved.
            return http::Piece{part_head(frame->size()), std::move(frame), "\r\n"};
        }
        if (r.lagged()) continue;  // the lost frames are skipped silently
        if (r.closed()) closed_ = true;
        break;
    }
    return std::nullopt;
}

void MjpegStream::pull(Deliver deliver) {
    if (auto piece = poll()) return deliver(std::move(piece));
    // poll() gives nullopt both for an ended channel and for one with nothing waiting; closed_
    // tells them apart.
    if (closed_) return deliver(std::nullopt);
    // The weak pointer keeps a waiting callback from holding the stream alive; once the stream is
    // gone, the callback does nothing.
    rx_.notify_when_ready([weak = weak_from_this(), deliver = std::move(deliver)]() mutable {
        if (auto self = weak.lock()) self->pull(std::move(deliver));
    });
}

void MjpegStream::cancel() { rx_.cancel_notify(); }

}  // namespace quor::companion
