/*
 * Covers the link between the web page and the native side in both directions. Incoming text is
 * parsed into a command with arguments, while answers and events go out as JSON or script text
 * that stays valid whatever bytes they hold. The event queue sits in front of the outgoing side:
 * it joins chunks, limits the size of each batch and favours the session the user is typing into.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quor::shell {
namespace {

using nlohmann::json;

TEST(PageMessage, ACallNeedsAnObjectWithATextCommandAndArgumentsDefaultToAnEmptyObject) {
    // The samples fail at different stages: text that is not JSON, JSON that is not an object, and
    // objects whose command is missing or not a string.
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
    // By default the JSON library throws when it writes invalid UTF-8, so the stray byte has to
    // come out as U+FFFD instead.
    EXPECT_EQ(answer_text(Answer(std::string("a\xff"))), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
    // The event name and payload are JSON literals inside the script, whatever they hold.
    EXPECT_EQ(event_script("pty-data-session-1", "x\");alert(1)//\xff"),
              "window.__QUOR__&&window.__QUOR__._emit(\"pty-data-session-1\",\"x\\\");alert(1)//\xEF\xBF\xBD\");\n");
}

// What the page runs for a batch: events in order per session, chunks of one session joined.
TEST(EventQueue, ChunksOfASessionMergeIntoOneEventAndItsEndComesAfterThem) {
    EventQueue q;
    // The push into the empty queue returns true, and those that follow while events are waiting
    // return false.
    EXPECT_TRUE(q.push("pty-data-s1", "ab\"c"));
    EXPECT_FALSE(q.push("pty-data-s1", "\u00e9\n"));
    EXPECT_FALSE(q.push("pty-exit-s1", nullptr));
    // This chunk must not join the first one, because that would move it ahead of the exit event
    // that was queued before it.
    EXPECT_FALSE(q.push("pty-data-s1", "late"));
    const auto b = q.take();
    EXPECT_EQ(b.script, event_script("pty-data-s1", "ab\"c\u00e9\n") + event_script("pty-exit-s1", nullptr) +
                            event_script("pty-data-s1", "late"));
    EXPECT_FALSE(b.more);
}

TEST(EventQueue, TypingIntoASessionPutsItsOutputAheadOfAFloodingOne) {
    EventQueue q;
    const std::string flood(100 * 1024, 'q');
    for (int i = 0; i < 8; ++i) q.push("pty-data-a", flood);  // merged up to the budget
    q.push("set-font-size", "large");
    for (const char* bad : {R"({"cmd":"write_pty","args":[]})", R"({"cmd":"write_pty","args":{"id":7}})",
                            R"({"cmd":"resize_pty","args":{"id":"b"}})"})
        q.note_call(*parse_page_message(bad));  // none of these is typing: nothing changes
    // Only a write_pty call with a text id marks a session as typed into. From here on, output of
    // "b" goes ahead of the flood queued earlier.
    q.note_call(*parse_page_message(R"({"cmd":"write_pty","args":{"id":"b","data":"x"}})"));
    q.push("pty-data-b", "x");

    const auto first = q.take();
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // batch begins with the event.
    EXPECT_EQ(first.script.rfind(event_script("pty-data-b", "x"), 0), 0u) << first.script.substr(0, 80);
    EXPECT_TRUE(first.more);
    // Then the flood, and the other events in their turn; nothing is lost.
    std::string all = first.script;
    for (auto b = q.take();; b = q.take()) {
        EXPECT_LE(b.script.size(), EventQueue::kBudget + 256);
        all += b.script;
        if (!b.more) break;
    }
    EXPECT_NE(all.find(event_script("set-font-size", "large")), std::string::npos);
    // Nothing else in the scripts contains a lowercase q, so a count of 819,200 shows that no part
    // of the flood was lost or sent twice.
    EXPECT_EQ(std::count(all.begin(), all.end(), 'q'), 8 * 100 * 1024);
}

}  // namespace
}  // namespace quor::shell
