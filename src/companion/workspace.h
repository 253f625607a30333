#pragma once
// The workspace routes: the open token route, received files, project folders and the tmux
// sessions the desktop and the phone opened.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/http/single_flight.h"
#include "companion/http/types.h"
#include "companion/state.h"

namespace quor::companion::routes {

// GET /auth/token
http::Response get_token(const CompanionState& state);

nlohmann::json list_files();                               // GET /files: newest first, stable
nlohmann::json list_folders();                             // GET /folders: by lower-cased name, stable
http::Response create_folder(const nlohmann::json& body);  // POST /folders
nlohmann::json list_sessions();  // GET /sessions: tmux sessions named "quor-..." with their origin
// list_sessions shared by everyone who asks while it runs, on a thread of its own.
std::shared_ptr<http::SingleFlight<nlohmann::json>> sessions_flight();

// Validation of a project folder name already trimmed of white space.
bool valid_folder_name(const std::string& name);

}  // namespace quor::companion::routes
