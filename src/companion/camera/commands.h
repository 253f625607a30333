#pragma once
// The webcam IPC commands: the desktop's twins of the camera routes, on the same state.
// Each blocks its thread (for the lock, a child's exit or the device listing); the dispatcher
// runs them as tasks of their own.
#include <nlohmann/json.hpp>

#include "companion/camera/routes.h"
#include "companion/state.h"
#include "support/result.h"

namespace quor::companion {

Result<nlohmann::json> webcam_start(const CompanionState& state);  // {"status":"started"}
nlohmann::json webcam_stop(const CompanionState& state);           // {"status":"stopped"}
nlohmann::json webcam_status(const CompanionState& state);         // localIp, port, running, settings, streamUrl, token
nlohmann::json webcam_token(const CompanionState& state);          // the token as a string
Result<nlohmann::json> webcam_devices(const CompanionState& state);  // {"audioDevices","videoDevices"}
// Rejects with the first invalid field's short text, or with save_settings' error.
Result<nlohmann::json> webcam_configure(const CompanionState& state, const ConfigureRequest& request);

}  // namespace quor::companion
