#pragma once
// Video4Linux capture devices: the /dev/video* nodes that can capture video, named by their
// drivers. The device queries sit behind VideoNodes so a table of made-up nodes can stand in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::platform {

struct VideoNodeInfo {
    std::string card;            // the driver's name for the device
    std::uint32_t capabilities;  // the node's own (V4L2_CAP_* bits)
};

class VideoNodes {
public:
    virtual ~VideoNodes() = default;
    // The paths of the video nodes, in any order.
    virtual std::vector<std::string> paths() const = 0;
    // What the node answers to VIDIOC_QUERYCAP; nothing when it can't be opened or asked.
    virtual std::optional<VideoNodeInfo> query(const std::string& path) const = 0;
};

// The system's /dev/video* nodes.
const VideoNodes& system_video_nodes();

struct VideoDevice {
    std::string index;  // N of /dev/videoN
    std::string name;
};

// The capture-capable nodes by number (video2 before video10); a node whose path does not end
// in a number is left out.
std::vector<VideoDevice> v4l2_devices(const VideoNodes& nodes);

// The node that a device index names: "/dev/video" followed by the index.
std::string v4l2_node(const std::string& index);

}  // namespace quor::platform
