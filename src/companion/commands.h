#pragma once
// The webcam IPC commands: the desktop's twins of the camera routes, on the same state.
// Each blocks its thread (for the lock, a child's exit or the device listing); the dispatcher
// runs them as tasks of their own.
#include <nlohmann/json.hpp>

#include "companion/camera.h"
#include "companion/state.h"
#include "support/result.h"

namespace quor::companion {

Result<nlohmann::json> webcam_start(const WebcamState& state);    // {"status":"started"}
nlohmann::json webcam_stop(const WebcamState& state);             // {"status":"stopped"}
nlohmann::json webcam_status(const WebcamState& state);           // localIp, port, running, settings, streamUrl, token
nlohmann::json webcam_token(const WebcamState& state);            // the token as a string
Result<nlohmann::json> webcam_devices(const WebcamState& state);  // {"audioDevices","videoDevices"}
// Rejects with the first invalid field's short text, or with save_settings' error.
Result<nlohmann::json> webcam_configure(const WebcamState& state, const ConfigureRequest& request);

}  // namespace quor::companion
