#pragma once
// POST /files/upload: one image from the phone into the received-files folder.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/http/router.h"
#include "companion/state.h"

namespace quor::companion::routes {

// The upload route's reading rules and its store step.
std::shared_ptr<http::UploadRules> upload_rules(const CompanionState& state);
// The stored file name part: the last '/'-component of the sent name, "photo.jpg" when there is
// none, control characters (NUL included) replaced by '_'.
std::string upload_name(const std::optional<std::string>& sent);
// The lower-cased text after the last '.', or the whole name without one.
std::string declared_type(const std::string& upload_name);
bool signature_matches(const std::string& type, std::string_view content);

}  // namespace quor::companion::routes
