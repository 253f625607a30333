/*
 * Lists the capture devices and turns the list into JSON. With Video4Linux the list comes from the
 * platform's device nodes; otherwise ffmpeg is run and its printed listing is parsed line by line.
 * Both ways give the same DeviceList, which the two JSON functions render for their callers.
 */
#include "companion/camera/devices.h"

#include "platform/platform.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/text.h"

namespace quor::companion {

// Tries the bracketed groups from left to right. In "[AVFoundation indev @ 0x1] [0] Front" the
// first group isn't all digits and is skipped; the second gives index "0" and the name "Front".
std::optional<DeviceInfo> parse_device_line(std::string_view line) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = line.find('[', from);
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t close = line.find(']', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view group = line.substr(open + 1, close - open - 1);
        from = close + 1;
        bool digits = !group.empty();
        for (char c : group) digits = digits && c >= '0' && c <= '9';
        if (!digits) continue;
        std::string name = std::string(text::trim(line.substr(close + 1)));
        // Only white space follows, so the next pass finds no bracket and returns nullopt.
        if (name.empty()) continue;
        return DeviceInfo{std::string(group), std::move(name)};
    }
}

DeviceList parse_device_listing(std::string_view out, std::string_view err) {
    // The line feed keeps an unterminated last line of stdout from running into the first line of
    // stderr.
    const std::string joined = text::lossy_utf8(out) + "\n" + text::lossy_utf8(err);
    DeviceList list;
    std::vector<DeviceInfo>* section = &list.video;
    std::size_t start = 0;
    while (start < joined.size()) {
        const std::size_t nl = joined.find('\n', start);
        const std::size_t end = nl == std::string::npos ? joined.size() : nl;
        std::string_view line(joined.data() + start, end - start);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = nl == std::string::npos ? joined.size() : nl + 1;

        // Headers are tested first, so a header line only switches the section and is never taken
        // for a device.
        if (line.find("AVFoundation video devices") != std::string_view::npos) section = &list.video;
        else if (line.find("AVFoundation audio devices") != std::string_view::npos) section = &list.audio;
        else if (auto device = parse_device_line(line)) section->push_back(std::move(*device));
    }
    return list;
}

std::vector<std::string> list_devices_args() { return {"-f", "avfoundation", "-list_devices", "true", "-i", ""}; }

DeviceList v4l2_device_list(const platform::VideoNodes& nodes) {
    DeviceList list;
    for (auto& d : platform::v4l2_devices(nodes)) {
        std::string name(text::trim(text::lossy_utf8(d.name)));
        // A node with a blank name still gets a label, such as "Video device 3" for index 3. This
        // must come before the index is moved into the list.
        if (name.empty()) name = "Video device " + d.index;
        list.video.push_back({std::move(d.index), std::move(name)});
    }
    return list;
}

Result<DeviceList> list_devices() {
    if (platform::camera() == platform::Camera::V4L2) return v4l2_device_list(platform::system_video_nodes());
    proc::Options o;
    o.argv = {find_ffmpeg()};
    for (auto& a : list_devices_args()) o.argv.push_back(std::move(a));
    auto r = proc::run(o);
    // Only a failure to run is an error: ffmpeg ends a listing run with an error status even when
    // it has printed the devices.
    if (!r) return err("Failed to run ffmpeg: " + r.error());
    return parse_device_listing(r->out, r->err);
}

namespace {

template <class Json>
Json devices_json(const std::vector<DeviceInfo>& devices) {
    // Starts as an array, so an empty list becomes [] and not null.
    Json arr = Json::array();
    for (const auto& d : devices) {
        Json o = Json::object();
        o["index"] = d.index;
        o["name"] = d.name;
        arr.push_back(std::move(o));
    }
    return arr;
}

}  // namespace

nlohmann::ordered_json device_list_json(const DeviceList& list) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["videoDevices"] = devices_json<nlohmann::ordered_json>(list.video);
    o["audioDevices"] = devices_json<nlohmann::ordered_json>(list.audio);
    return o;
}

// nlohmann::json sorts its keys, so the order of the assignments here doesn't show in the output.
nlohmann::json device_list_sorted_json(const DeviceList& list) {
    nlohmann::json o = nlohmann::json::object();
    o["videoDevices"] = devices_json<nlohmann::json>(list.video);
    o["audioDevices"] = devices_json<nlohmann::json>(list.audio);
    return o;
}

}  // namespace quor::companion
