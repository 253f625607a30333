#pragma once
// Whom the window trusts: which navigations stay in it, which go to the URL opener, and which
// page messages may call commands. Free of WebKit, so the rules are testable on their own.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quor::shell {

// The application page's origin, served by the app scheme.
inline constexpr std::string_view kAppOrigin = "quor://localhost";

// Whether `uri` is on the application page's origin (null: no).
bool is_app_uri(const char* uri);

// What becomes of a navigation that the page starts.
enum class Navigation {
    Stay,         // the application's own page, in the window
    OpenOutside,  // handed to the URL opener (whose own rule still applies)
    Refuse,
};
// Only the application's pages load in the window, and only in it; an outside address goes to
// the opener only when the user asked for it (a click, a key), never on a script's own say-so.
Navigation judge_navigation(bool new_window, const char* uri, bool user_gesture);

// A fresh random key (64 hex digits) for one launch of the window.
std::string make_bridge_key();
// The bridge script with `key` in place of its placeholder. Only the main frame of the
// application's origin receives the script, so only it knows the key.
std::string bridge_script_with_key(std::string_view script, std::string_view key);
// Whether a page message may call commands: the window's main frame shows the application's
// origin and the message carries the launch's key (a message from any other frame lacks it).
bool bridge_message_trusted(const char* main_frame_uri, const nlohmann::json& message, std::string_view key);

}  // namespace quor::shell
