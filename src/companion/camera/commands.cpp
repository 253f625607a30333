/*
 * Answers the webcam commands as JSON by calling the capture, device and settings functions on the
 * shared state. Status and configure take the state lock themselves, while start and stop leave
 * that to the capture functions, so they must not be called with it held.
 */
#include "companion/camera/commands.h"

#include "companion/camera/capture.h"
#include "companion/camera/devices.h"
#include "companion/network.h"
#include "companion/settings.h"

namespace quor::companion {

using nlohmann::json;

Result<json> webcam_start(const CompanionState& state) {
    if (auto r = ensure_streaming(state); !r) return err(r.error());
    return json{{"status", "started"}};
}

json webcam_stop(const CompanionState& state) {
    stop_streaming(state);
    return json{{"status", "stopped"}};
}

// The lock is held throughout, so port, running state, settings and stop reason belong to the same
// moment.
json webcam_status(const CompanionState& state) {
    auto g = state.lock();
    const std::string ip = get_local_ip();
    json answer = json::object();
    answer["localIp"] = ip;
    answer["port"] = g->server_port;
    answer["running"] = g->streaming;
    answer["settings"] = settings_json(g->capture_settings);
    answer["streamUrl"] = stream_url(ip, g->server_port, state.token());
    answer["token"] = state.token();
    // Null unless a capture ended before its first frame; a stop or the next successful start
    // clears it.
    answer["stopReason"] = g->capture_error ? json(*g->capture_error) : json(nullptr);
    return answer;
}

json webcam_token(const CompanionState& state) { return state.token(); }

Result<json> webcam_devices(const CompanionState&) {
    auto list = list_devices();
    if (!list) return err(list.error());
    return device_list_sorted_json(*list);
}

// Changes the stored settings and saves them under one lock. A running ffmpeg keeps the arguments
// it was started with, so new values take effect at the next start.
Result<json> webcam_configure(const CompanionState& state, const ConfigureRequest& request) {
    auto g = state.lock();
    if (auto bad = apply_configure(g->capture_settings, request)) {
        switch (*bad) {
            case ConfigureField::VideoDevice:
                return err("Invalid video device index (must be numeric)");
            case ConfigureField::AudioDevice:
                return err("Invalid audio device index (must be numeric)");
            case ConfigureField::Resolution:
                return err("Invalid resolution");
            case ConfigureField::Framerate:
                return err("Invalid framerate");
        }
    }
    if (auto saved = save_settings(g->capture_settings); !saved) return err(saved.error());
    return json{{"settings", settings_json(g->capture_settings)}, {"status", "ok"}};
}

}  // namespace quor::companion
