#pragma once
// What the server holds of answers it has not yet sent, against a limit: one budget for the
// whole server, and one for each HTTP/2 connection (whose streams would otherwise each hold an
// answer for a peer that opens no window). A body that several answers share (a listing that
// many asked for) is counted once, for as long as any of them holds it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quor::companion::http {

// An answer's body counted in its budgets; they get it back when the hold is dropped.
using AnswerHold = std::shared_ptr<void>;

// An answer this small always fits: it costs no more than the stream that carries it, and a
// connection's streams are bounded by its places.
inline constexpr std::size_t kSmallAnswer = 1024;

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
public:
    // With `trim`, memory freed by answers let go is handed back to the system: once a few
    // megabytes have been let go, at most once a second, on a thread of its own.
    explicit AnswerBudget(std::size_t limit, bool trim = false) : limit_(limit), trim_(trim) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    std::size_t held() const;
    bool full() const { return held() >= limit_; }

private:
    friend AnswerHold hold_answer(std::shared_ptr<const std::string>, AnswerBudget&, AnswerBudget*);
    bool take(const std::string* body);
    void give(const std::string* body);
    void trim_later();

    mutable std::mutex mu_;
    const std::size_t limit_;
    const bool trim_;
    std::size_t held_ = 0;
    std::unordered_map<const std::string*, std::size_t> holders_;  // body -> answers holding it
    std::size_t let_go_ = 0;                                       // bytes let go since the last trim
    bool trimming_ = false;
    std::chrono::steady_clock::time_point next_trim_{};
};

// Counts `body` in the server's budget and, over HTTP/2, in its connection's, until the hold is
// dropped (the hold keeps the body alive). Null when it does not fit in one of them: that budget
// holds other bodies and this one would take it past its limit. A body already counted there, a
// small one, and the only one always fit.
AnswerHold hold_answer(std::shared_ptr<const std::string> body, AnswerBudget& server, AnswerBudget* connection);

}  // namespace quor::companion::http
