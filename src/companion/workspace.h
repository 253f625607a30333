#pragma once
// The workspace routes: the open token route, received files, project folders and the tmux
// sessions the desktop and the phone opened.
#include <chrono>
#include <filesystem>
#include <functional>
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

// The answer of a listing route: `list` made by one run at a time (through `run`) for everyone
// who asks meanwhile, and reused while `folder` shows no change (an entry added, removed or
// renamed), for kListingMaxAge at most: a file rewritten in place leaves its folder as it was,
// so its new size and time show that much later.
std::shared_ptr<http::SingleFlight<http::Response>> listing_flight(std::function<std::filesystem::path()> folder,
                                                                   std::function<nlohmann::json()> list,
                                                                   http::SingleFlight<http::Response>::Runner run);
inline constexpr std::chrono::seconds kListingMaxAge{2};

// Validation of a project folder name already trimmed of white space.
bool valid_folder_name(const std::string& name);

}  // namespace quor::companion::routes
