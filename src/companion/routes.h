#pragma once
// The companion server's route table and the workspace routes: received files, project
// folders, tmux sessions, photo upload and the open token route.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/http/router.h"
#include "companion/state.h"

namespace quor::companion {

// The whole route table, every handler holding its own copy of the state.
http::Router create_router(const WebcamState& state);

namespace routes {

http::Response get_token(const WebcamState& state);

nlohmann::json list_files();    // newest first, stable
nlohmann::json list_folders();  // by lower-cased name, stable
http::Response create_folder(const nlohmann::json& body);
nlohmann::json list_sessions();  // tmux sessions named "quor-..." with their origin

// Validation of a project folder name already trimmed of white space.
bool valid_folder_name(const std::string& name);

// The upload route's reading rules and its store step.
std::shared_ptr<http::UploadRules> upload_rules(const WebcamState& state);
// The stored file name part: the last '/'-component of the sent name, "photo.jpg" when there is
// none, control characters (NUL included) replaced by '_'.
std::string upload_name(const std::optional<std::string>& sent);
// The lower-cased text after the last '.', or the whole name without one.
std::string declared_type(const std::string& upload_name);
bool signature_matches(const std::string& type, std::string_view content);

}  // namespace routes
}  // namespace quor::companion
