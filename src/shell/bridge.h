#pragma once
// The page side of the window, as text: what the page posts to the native side, what goes back,
// and how events reach it. Nothing here touches the web view, so it is testable without one.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "support/batch_queue.h"
#include "support/result.h"

namespace quor::shell {

// One call from the page: {"cmd": name, "args": {...}} as JSON text ("id" stays on the page's
// side; the reply handle pairs the answer with its call).
struct PageCall {
    std::string cmd;
    nlohmann::json args;
};

// The call in a message; "malformed bridge message" when it is not an object with a text "cmd".
// Absent arguments are an empty object.
Result<PageCall> parse_page_message(std::string_view raw);
// The same for a message already parsed (the window reads its trust members first).
Result<PageCall> read_page_call(nlohmann::json msg);

// The reply the page's pending promise settles with: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
std::string answer_text(Result<Answer> r);

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& event, const nlohmann::json& payload);

// Event deliveries not yet evaluated. Each terminal session has a queue of its own (its
// "pty-data-" and "pty-exit-" events, in emission order) and every other event shares one; the
// queues take turns, a session the user just typed into first, so one flooding terminal never
// holds back another's echo. Consecutive output chunks of a session merge into one event while
// they wait. One evaluation carries at most 256 KiB (a single larger event still goes alone).
// Pushed from any thread, taken on the main loop, with at most one drain scheduled at a time.
class EventQueue {
public:
    static constexpr std::size_t kBudget = 256 * 1024;

    // True when the caller must schedule a drain.
    bool push(const std::string& event, const nlohmann::json& payload);
    // A call from the page: typing into a terminal puts its session's output first.
    void note_call(const PageCall& call);

    struct Batch {
        std::string script;
        bool more = false;  // the caller schedules another drain
    };
    Batch take();

private:
    BatchQueue pending_{kBudget};
};

}  // namespace quor::shell
