#include "companion/camera/mjpeg_cutter.h"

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
        soi_from_ -= std::min(soi_from_, head);
        eoi_from_ -= std::min(eoi_from_, head);
    }
    return fed;
}

}  // namespace quor::companion
