#pragma once
// The capture devices ffmpeg's AVFoundation input offers, and where ffmpeg is.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/v4l2.h"
#include "support/result.h"

namespace quor::companion {

struct DeviceInfo {
    std::string index;  // the digits between the brackets, as printed (leading zeros kept)
    std::string name;   // the rest of the line, trimmed of Unicode white space
    bool operator==(const DeviceInfo&) const = default;
};

struct DeviceList {
    std::vector<DeviceInfo> video;
    std::vector<DeviceInfo> audio;
    bool operator==(const DeviceList&) const = default;
};

// A device when the line's first bracketed all-digit group is followed by a non-blank name.
std::optional<DeviceInfo> parse_device_line(std::string_view line);

// Parses stdout, a line feed, then stderr (each decoded leniently): device lines go to the
// section of the last header seen ("AVFoundation video devices" / "... audio devices"), video
// before any header; the section carries over from stdout into stderr.
DeviceList parse_device_listing(std::string_view out, std::string_view err);

// The listing run's arguments after the program: -f avfoundation -list_devices true -i "".
std::vector<std::string> list_devices_args();

// Video4Linux's capture nodes as devices (index N for /dev/videoN); there are no audio devices.
DeviceList v4l2_device_list(const platform::VideoNodes& nodes);

// With Video4Linux, the capture nodes. Otherwise runs the listing (whatever its exit status) and parses it. Blocks
// until ffmpeg has exited; "Failed to run ffmpeg: ..." when it can't be started.
Result<DeviceList> list_devices();

// {"videoDevices": [...], "audioDevices": [...]} in that order, each device {"index","name"}:
// the HTTP answer.
nlohmann::ordered_json device_list_json(const DeviceList& list);
// The same as a sorted object ("audioDevices" first): the IPC answer.
nlohmann::json device_list_sorted_json(const DeviceList& list);

}  // namespace quor::companion
