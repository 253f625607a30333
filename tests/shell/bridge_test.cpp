#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace quor::shell {
namespace {

using nlohmann::json;

TEST(PageMessage, ACallNeedsAnObjectWithATextCommandAndArgumentsDefaultToAnEmptyObject) {
    for (const char* bad : {"", "not json", "[]", "\"write_pty\"", "{}", R"({"cmd":7})", R"({"args":{}})"}) {
        auto call = parse_page_message(bad);
        ASSERT_FALSE(call) << bad;
        EXPECT_EQ(call.error(), "malformed bridge message");
    }
    auto call = parse_page_message(R"({"id":3,"cmd":"write_pty","args":{"id":"session-1","data":"ls\n"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->cmd, "write_pty");
    EXPECT_EQ(call->args, (json{{"id", "session-1"}, {"data", "ls\n"}}));
    EXPECT_EQ(parse_page_message(R"({"cmd":"get_tmux_path"})")->args, json::object());
}

TEST(PageMessage, AnswersSettleThePromiseAndBadBytesNeverThrow) {
    EXPECT_EQ(answer_text(Answer(nullptr)), R"({"ok":true,"value":null})");
    EXPECT_EQ(answer_text(err("Session not found")), R"({"ok":false,"error":"Session not found"})");
    EXPECT_EQ(answer_text(Answer(std::string("a\xff"))), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
    // The event name and payload are JSON literals inside the script, whatever they hold.
    EXPECT_EQ(event_script("pty-data-session-1", "x\");alert(1)//\xff"),
              "window.__QUOR__&&window.__QUOR__._emit(\"pty-data-session-1\",\"x\\\");alert(1)//\xEF\xBF\xBD\");\n");
}

}  // namespace
}  // namespace quor::shell
