#pragma once
// The workspace routes: the open token route, received files, project folders and the tmux
// sessions the desktop and the phone opened.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/http/shared_runs.h"
#include "companion/http/types.h"
#include "companion/http/work_pool.h"
#include "companion/state.h"

namespace quor::companion::routes {

// GET /auth/token
http::Response get_token(const CompanionState& state);

nlohmann::json list_files();                               // GET /files: newest first, stable
nlohmann::json list_folders();                             // GET /folders: by lower-cased name, stable
http::Response create_folder(const nlohmann::json& body);  // POST /folders
nlohmann::json list_sessions();  // GET /sessions: tmux sessions named "quor-..." with their origin

using SharedAnswers = http::SharedRuns<http::Response>;

// GET /sessions as a shared run: list_sessions on a thread of its own.
SharedAnswers::Run sessions_run();

// A listing route's answer as a shared run: `list` made on `pool`, and reused while `folder`
// shows no change (an entry added, removed or renamed), for kListingMaxAge at most: a file
// rewritten in place leaves its folder as it was, so its new size and time show that much later.
// What the server changes itself (a folder made, an upload stored) adds an entry, so it shows
// at once: with Join::Fresh, a listing asked after such a change is made after it. The run's
// state is touched by one run at a time: a question has one run at a time.
//
// A folder of tens of thousands of entries makes a listing of megabytes. It is made once and
// shared: every asker gets the same body, which the answer budget counts once in all and once
// in each peer's part however many of its requests hold it, and a rebuild with the same bytes
// keeps the same body. A peer holds it only while it reads at the minimum answer rate (8 MB in
// about 17 minutes), and one over its share of the answer budget is refused or cut first. So
// one peer holds at most one copy of a listing, for a bounded time, and never all the budget.
SharedAnswers::Run listing_run(std::function<std::filesystem::path()> folder, std::function<nlohmann::json()> list,
                               std::shared_ptr<http::WorkPool> pool);
inline constexpr std::chrono::seconds kListingMaxAge{2};

// Validation of a project folder name already trimmed of white space.
bool valid_folder_name(const std::string& name);

}  // namespace quor::companion::routes
