// The window's trust rules: which navigations stay, which reach the URL opener, and which page
// messages may call commands.
#include "shell/trust.h"

#include <gtest/gtest.h>

namespace quor::shell {
namespace {

using nlohmann::json;

TEST(Trust, AppPagesAreTheAppOriginOnly) {
    for (const char* uri : {"quor://localhost", "quor://localhost/", "quor://localhost/index.html#x"})
        EXPECT_TRUE(is_app_uri(uri)) << uri;
    for (const char* uri : {"quor://localhost.evil/", "quor://localhostx", "quor://other/", "https://localhost/",
                            "about:blank", "data:text/html,quor://localhost/", ""})
        EXPECT_FALSE(is_app_uri(uri)) << uri;
    EXPECT_FALSE(is_app_uri(nullptr));
}

// The verdict depends on three inputs. The application's own page stays when it loads in place,
// with or without a gesture; a web address goes to the opener only with a user gesture; a new
// window is otherwise refused, also when it has no address.
TEST(Trust, OnlyTheUserSendsAddressesToTheOpener) {
    struct Case {
        bool new_window;
        const char* uri;
        bool gesture;
        Navigation verdict;
    };
    const Case cases[] = {
        {false, "quor://localhost/index.html", false, Navigation::Stay},
        {false, "quor://localhost/index.html", true, Navigation::Stay},
        // A link the user clicks, in place or in a new window.
        {false, "https://example.com/", true, Navigation::OpenOutside},
        {true, "https://example.com/", true, Navigation::OpenOutside},
        // A script's own window.open or location change, with no click or key behind it.
        {true, "https://example.com/", false, Navigation::Refuse},
        {false, "https://example.com/", false, Navigation::Refuse},
        // A new window never shows the application's page either.
        {true, "quor://localhost/index.html", false, Navigation::Refuse},
        {true, nullptr, true, Navigation::Refuse},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judge_navigation(c.new_window, c.uri, c.gesture), c.verdict)
            << (c.new_window ? "new window " : "") << (c.uri ? c.uri : "(null)") << (c.gesture ? " by the user" : "");
}

TEST(Trust, BridgeMessagesNeedTheAppMainFrameAndTheLaunchKey) {
    const std::string key = make_bridge_key();
    // The key is 64 lowercase hexadecimal digits, and a second call gives a different one, so a
    // key has to be kept for as long as messages are checked against it.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(make_bridge_key(), key);

    const std::string script = "const KEY = '__QUOR_BRIDGE_KEY__'; post(KEY);";
    // The placeholder in the script text is replaced by the key, while the quotes around it stay,
    // so the result is still a string literal.
    EXPECT_EQ(bridge_script_with_key(script, key), "const KEY = '" + key + "'; post(KEY);");

    const char* app = "quor://localhost/index.html";
    // This message is accepted together with the application's address. The refused cases below
    // change the address or the key, or are not an object at all.
    const json good = {{"cmd", "write_pty"}, {"args", json::object()}, {"key", key}};
    EXPECT_TRUE(bridge_message_trusted(app, good, key));
    struct Case {
        const char* what;
        const char* main_frame;
        json message;
    };
    std::string near_key = key;
    // Swapping the last digit for a different one keeps the length at 64, so the refusal must come
    // from comparing the content up to its end.
    near_key.back() = near_key.back() == '0' ? '1' : '0';
    const Case refused[] = {
        {"main frame elsewhere", "https://example.com/", good},
        {"no main frame address", nullptr, good},
        {"no key (a frame without the bridge script)", app, {{"cmd", "write_pty"}, {"args", json::object()}}},
        {"another key", app, {{"cmd", "write_pty"}, {"key", near_key}}},
        {"a prefix of the key", app, {{"cmd", "write_pty"}, {"key", key.substr(0, 63)}}},
        {"the placeholder", app, {{"cmd", "write_pty"}, {"key", "__QUOR_BRIDGE_KEY__"}}},
        {"key of another type", app, {{"cmd", "write_pty"}, {"key", 1}}},
        {"not an object", app, json::array({key})},
    };
    for (const Case& c : refused) EXPECT_FALSE(bridge_message_trusted(c.main_frame, c.message, key)) << c.what;
    // Both keys are empty and would compare as equal, so an unset key has to be refused before any
    // comparison can succeed.
    EXPECT_FALSE(bridge_message_trusted(app, {{"key", ""}}, "")) << "an empty key trusts nobody";
}

}  // namespace
}  // namespace quor::shell
