/*
 * Lists the video nodes that can capture, ordered by number. v4l2_devices takes paths from a
 * VideoNodes, drops those without a usable number, queries the rest and keeps the ones whose
 * capability bits include video capture. SystemNodes answers from the real /dev, opening each node
 * only for the length of one query. No result is kept, so each call sees the devices present at
 * that moment.
 */
#include "platform/v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quor::platform {

namespace {

class SystemNodes : public VideoNodes {
public:
    std::vector<std::string> paths() const override {
        std::vector<std::string> out;
        std::error_code ec;
        // Passing ec turns a /dev that can't be opened into an empty list instead of an exception.
        for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("video", 0) == 0) out.push_back(entry.path().string());
        }
        return out;
    }

    std::optional<VideoNodeInfo> query(const std::string& path) const override {
        // Non-blocking: a device busy with another program still answers its capabilities.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        v4l2_capability cap{};
        int rc;
        do rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
        while (rc < 0 && errno == EINTR);
        ::close(fd);
        if (rc < 0) return std::nullopt;
        // `capabilities` covers the whole device, `device_caps` just this node, and the latter is
        // filled in only when the flag is set. Without this choice a camera's metadata node would
        // pass as a capture node.
        const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        const auto* card = reinterpret_cast<const char*>(cap.card);
        return VideoNodeInfo{std::string(card, strnlen(card, sizeof cap.card)), caps};
    }
};

// The number at the end of "/dev/videoN", if the path ends that way.
std::optional<std::string> node_number(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    // "video" alone is five characters and has no number; "video10" gives "10", and "video1a"
    // fails the digit check below.
    if (name.size() <= 5 || name.rfind("video", 0) != 0) return std::nullopt;
    const std::string digits = name.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return digits;
}

}  // namespace

const VideoNodes& system_video_nodes() {
    static const SystemNodes nodes;
    return nodes;
}

std::vector<VideoDevice> v4l2_devices(const VideoNodes& nodes) {
    // The numeric key makes 2 sort before 10; as text, "10" would come first.
    std::vector<std::pair<unsigned long, VideoDevice>> found;
    for (const std::string& path : nodes.paths()) {
        auto number = node_number(path);
        // Nine digits, at most 999999999, fit even a 32-bit unsigned long, so std::stoul below
        // can't throw.
        if (!number || number->size() > 9) continue;
        auto info = nodes.query(path);
        // Metadata and output nodes share the numbering but carry no picture to capture.
        if (!info || !(info->capabilities & V4L2_CAP_VIDEO_CAPTURE)) continue;
        std::string name = info->card.empty() ? "Video device " + *number : info->card;
        found.push_back({std::stoul(*number), VideoDevice{*number, std::move(name)}});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<VideoDevice> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::string v4l2_node(const std::string& index) { return "/dev/video" + index; }

}  // namespace quor::platform
