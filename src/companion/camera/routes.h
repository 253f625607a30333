#pragma once
// The camera routes: capture devices, start and stop, the MJPEG stream, status and configure.
// The webcam IPC commands (commands.h) share the configure rules below.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "companion/http/types.h"
#include "companion/state.h"

namespace quor::companion {

// The fields a configure call may change; absent ones stay as they are.
struct ConfigureRequest {
    std::optional<std::string> video_device;
    std::optional<std::string> audio_device;
    std::optional<std::string> resolution;
    std::optional<std::uint32_t> framerate;
};

enum class ConfigureField { VideoDevice, AudioDevice, Resolution, Framerate };

// Checks and applies the given fields in that order, each stored before the next is examined;
// answers the first invalid field (the earlier ones stay applied), or nullopt.
std::optional<ConfigureField> apply_configure(WebcamSettings& settings, const ConfigureRequest& request);

// The body of POST /webcam/configure: an object of "videoDevice", "audioDevice", "resolution"
// (strings) and "framerate" (an integer 0..4294967295), each optional and null meaning absent,
// other keys skipped; or an array of exactly those four in order. Anything else is the 422
// refusal.
std::variant<ConfigureRequest, http::Response> read_configure_request(const nlohmann::json& body);

namespace routes {

http::Response devices();                                                           // GET /webcam/devices
http::Response start(const CompanionState& state);                                  // POST /webcam/start
http::Response stop(const CompanionState& state);                                   // POST /webcam/stop
http::Response stream(const CompanionState& state, const http::Request& req);       // GET /stream
http::Response status(const CompanionState& state);                                 // GET /webcam/status
http::Response status_full(const CompanionState& state);                            // GET /webcam/status/full
http::Response configure(const CompanionState& state, const nlohmann::json& body);  // POST /webcam/configure

}  // namespace routes

// "http://{ip}:{port}/stream?token={token}", the address the status answers hand out.
std::string stream_url(const std::string& ip, std::uint16_t port, const std::string& token);

}  // namespace quor::companion
