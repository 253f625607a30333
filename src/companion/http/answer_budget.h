#pragma once
// What the server holds of answers it has not yet sent, against a limit: one budget for the
// whole server, shared among its peers, and one for each HTTP/2 connection (whose streams would
// otherwise each hold an answer for a peer that opens no window). A body that several answers
// share (a listing that many asked for) is counted once in a budget, and once in the part of
// each peer that holds it, for as long as any of them holds it.
//
// A peer's share is the limit divided among the peers that ask (peer.h's PeerTable: a request in
// flight or an answer held), the one asking among them. An answer fits:
// - when it is small, alone in its budget, or in the room the budget has free;
// - when the budget is full and it keeps its peer within its share: answers of peers over their
//   share are cut, the peer most over first, until it fits.
// Otherwise it is refused, and nothing is cut for it.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "companion/http/peer.h"

namespace quor::companion::http {

// An answer's body counted in its budgets; they get it back when the hold is dropped.
using AnswerHold = std::shared_ptr<void>;

// Who holds an answer, and how to end it before it is whole.
struct AnswerTaker {
    std::string peer;
    // Ends the answer soon (resets its stream, closes its connection), so that a peer within its
    // share finds room; called at most once, from any thread. Null: it can't be cut.
    std::function<void()> cut;
};

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
public:
    // `let_go` is told, outside the budget's lock, of the bytes of each body the budget no longer
    // holds; it must not throw (it runs where answers are destroyed).
    // A peer holding an answer asks in `peers` (its own table when null).
    explicit AnswerBudget(std::size_t limit, std::size_t small_answer = 1024,
                          std::function<void(std::size_t)> let_go = {}, std::shared_ptr<PeerTable> peers = nullptr)
        : limit_(limit),
          small_(small_answer),
          let_go_(std::move(let_go)),
          peers_(peers ? std::move(peers) : std::make_shared<PeerTable>()) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    std::size_t held() const;
    std::size_t held_by(const std::string& peer) const;
    bool full() const { return held() >= limit_; }
    const std::shared_ptr<PeerTable>& peers() const { return peers_; }

private:
    friend AnswerHold hold_answer(std::shared_ptr<const std::string>, AnswerBudget&, AnswerBudget*, AnswerTaker);
    struct Ticket {
        const std::string* body;
        std::string peer;
        std::function<void()> cut;
        bool counted = true;  // false once cut: its bytes were given back then
    };
    using TicketPtr = std::shared_ptr<Ticket>;
    struct Part {
        PeerTable::Asking asking;  // its peer asks while it holds any
        std::size_t bytes = 0;
        std::unordered_map<const std::string*, std::vector<TicketPtr>> bodies;
    };
    // The ticket, or null; the answers cut to make room for it are added to `cuts`.
    TicketPtr take(const std::string* body, AnswerTaker taker, std::vector<std::function<void()>>& cuts);
    void give(const TicketPtr& t) noexcept;
    // Under the lock: answers of peers over `share` no longer count, as long as it takes to free
    // `needed` bytes; their cuts are added to `cuts`. False, with nothing cut, when that is not
    // enough.
    bool make_room(const std::string& asker, std::size_t share, std::size_t needed,
                   std::vector<std::function<void()>>& cuts, std::size_t& freed);
    // Under the lock: the part's holds of `body` no longer count; the bytes the budget no longer
    // holds are added to `freed`.
    void uncount(Part& part, const std::string* body, std::size_t& freed);

    mutable std::mutex mu_;
    const std::size_t limit_, small_;
    const std::function<void(std::size_t)> let_go_;
    const std::shared_ptr<PeerTable> peers_;
    std::size_t held_ = 0;
    std::unordered_map<const std::string*, std::size_t> holders_;  // body -> answers holding it
    std::unordered_map<std::string, Part> parts_;                  // what each peer holds
};

// Counts `body` in the server's budget for `taker` and, over HTTP/2, in its connection's, until
// the hold is dropped (the hold keeps the body alive). Null when it does not fit one of them.
AnswerHold hold_answer(std::shared_ptr<const std::string> body, AnswerBudget& server, AnswerBudget* connection,
                       AnswerTaker taker);

}  // namespace quor::companion::http
