/*
 * Counts the bytes of unsent answers by body address, for the whole budget and for each peer, and
 * decides whether another answer fits. hold_answer takes a ticket from the connection's budget,
 * then one from the server's, and wraps both in a hold whose destructor gives them back. Under one
 * mutex, holders_ counts the answers on each body and parts_ keeps each peer's tickets; the two
 * must change together, or held_ drifts. Cuts and the let_go_ callback run only after the lock is
 * released.
 */
#include "companion/http/answer_budget.h"

#include <algorithm>
#include <utility>

#include "companion/http/peer.h"

namespace quor::companion::http {

std::size_t AnswerBudget::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

std::size_t AnswerBudget::held_by(const std::string& peer) const {
    std::lock_guard lock(mu_);
    auto it = parts_.find(peer);
    return it == parts_.end() ? 0 : it->second.bytes;
}

void AnswerBudget::uncount(Part& part, const std::string* body, std::size_t& freed) {
    auto it = part.bodies.find(body);
    // The count must be read before the erase destroys the ticket list. If three answers hold a
    // body and two are this part's, holders_ falls from 3 to 1 and the budget still counts the
    // bytes; only at 0 do they leave held_.
    const std::size_t holds = it->second.size();
    part.bodies.erase(it);
    part.bytes -= body->size();
    auto h = holders_.find(body);
    if ((h->second -= holds) == 0) {
        holders_.erase(h);
        held_ -= body->size();
        freed += body->size();
    }
}

AnswerBudget::TicketPtr AnswerBudget::take(const std::string* body, AnswerTaker taker,
                                           std::vector<std::function<void()>>& cuts) {
    // The peer's name is copied, not moved, because the lookups below still use it.
    auto ticket = std::make_shared<Ticket>(Ticket{body, taker.peer, std::move(taker.cut)});
    std::size_t freed = 0;
    {
        std::lock_guard lock(mu_);
        const std::size_t size = body->size();
        auto part = parts_.find(taker.peer);
        // A peer that already holds this body pays nothing more for another answer with it, so the
        // checks are skipped and only a ticket is added.
        if (part == parts_.end() || !part->second.bodies.contains(body)) {
            const std::size_t added = holders_.contains(body) ? 0 : size;
            // Free room is anyone's; only a full budget asks who is over their share.
            if (size > small_ && held_ > 0 && held_ + added > limit_) {
                // With a limit of 100, 90 held and a new body of 30, make_room has to free 20. The
                // peer's own part is charged the full 30 even if another peer already holds the
                // body.
                const std::size_t share = fair_share(limit_, peers_->asking(taker.peer));
                const std::size_t own = part == parts_.end() ? 0 : part->second.bytes;
                if (own + size > share || !make_room(taker.peer, share, held_ + added - limit_, cuts, freed))
                    return nullptr;
            }
            if (part == parts_.end()) part = parts_.emplace(taker.peer, Part{peers_->ask(taker.peer), 0, {}}).first;
            part->second.bytes += size;
            part->second.bodies.emplace(body, std::vector<TicketPtr>{});
        }
        part->second.bodies[body].push_back(ticket);
        // Only the first holder of a body adds its bytes to the budget.
        if (holders_[body]++ == 0) held_ += size;
    }
    if (freed && let_go_) {
        try {
            let_go_(freed);
        } catch (...) {
        }
    }
    return ticket;
}

bool AnswerBudget::make_room(const std::string& asker, std::size_t share, std::size_t needed,
                             std::vector<std::function<void()>>& cuts, std::size_t& freed) {
    // The peers over their share, the one holding most first; of each, its largest bodies while
    // it stays over. Only what would free enough is cut.
    std::vector<std::pair<std::string, Part*>> over;
    for (auto& [peer, part] : parts_)
        if (peer != asker && part.bytes > share) over.emplace_back(peer, &part);
    std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a.second->bytes > b.second->bytes; });
    std::vector<std::pair<Part*, const std::string*>> plan;
    std::size_t gain = 0;
    for (auto& [peer, part] : over) {
        std::vector<const std::string*> bodies;
        // A body is worth cutting only if each of this peer's answers on it can be cut; one that
        // can't would keep the bytes held.
        for (const auto& [body, tickets] : part->bodies)
            if (std::all_of(tickets.begin(), tickets.end(), [](const TicketPtr& t) { return bool(t->cut); }))
                bodies.push_back(body);
        std::sort(bodies.begin(), bodies.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
        std::size_t left = part->bytes;
        for (const std::string* body : bodies) {
            // With a share of 40 and bodies of 30, 25 and 10, cutting the 30 leaves 35, so this
            // peer loses nothing more even if room is still lacking.
            if (left <= share || gain >= needed) break;
            left -= body->size();
            // A body that other peers hold too lowers this peer's part but frees nothing in the
            // budget, so it adds no gain.
            if (holders_[body] == part->bodies[body].size()) gain += body->size();
            plan.emplace_back(part, body);
        }
        if (gain >= needed) break;
    }
    // Up to here only the plan was built, so a refusal leaves the counts and tickets as they were.
    if (gain < needed) return false;
    for (auto [part, body] : plan) {
        for (const TicketPtr& t : part->bodies[body]) {
            // Clearing the flag makes the later give of this ticket a no-op; otherwise its bytes
            // would be subtracted twice.
            t->counted = false;
            cuts.push_back(t->cut);
        }
        uncount(*part, body, freed);
    }
    // take still holds an iterator to the asker's part, so that one is spared; erasing others from
    // the map leaves the iterator valid.
    std::erase_if(parts_, [&](const auto& p) { return p.first != asker && p.second.bodies.empty(); });
    return true;
}

void AnswerBudget::give(const TicketPtr& t) noexcept {
    std::size_t freed = 0;
    {
        std::lock_guard lock(mu_);
        if (!t->counted) return;
        t->counted = false;
        auto p = parts_.find(t->peer);
        Part& part = p->second;
        auto it = part.bodies.find(t->body);
        std::erase(it->second, t);
        if (it->second.empty()) {
            part.bodies.erase(it);
            part.bytes -= t->body->size();
        }
        auto h = holders_.find(t->body);
        if (--h->second == 0) {
            holders_.erase(h);
            held_ -= t->body->size();
            freed = t->body->size();
        }
        // Dropping the empty part also drops its Asking, so the peer no longer asks on account of
        // answers held here.
        if (part.bodies.empty()) parts_.erase(p);
    }
    if (freed && let_go_) {
        try {
            let_go_(freed);
        } catch (...) {
        }
    }
}

AnswerHold hold_answer(std::shared_ptr<const std::string> body, AnswerBudget& server, AnswerBudget* connection,
                       AnswerTaker taker) {
    // Not copyable, so each ticket is given back once. The destructor's body runs before the
    // members are destroyed, which keeps the string alive while give reads its size.
    struct Held {
        Held(std::shared_ptr<const std::string> b, std::shared_ptr<AnswerBudget> s, AnswerBudget::TicketPtr st,
             std::shared_ptr<AnswerBudget> c, AnswerBudget::TicketPtr ct)
            : body(std::move(b)),
              server(std::move(s)),
              connection(std::move(c)),
              in_server(std::move(st)),
              in_connection(std::move(ct)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            if (connection) connection->give(in_connection);
            server->give(in_server);
        }
        const std::shared_ptr<const std::string> body;
        const std::shared_ptr<AnswerBudget> server, connection;
        const AnswerBudget::TicketPtr in_server, in_connection;
    };
    // The connection's budget first: nothing of other peers is cut for an answer it refuses.
    std::vector<std::function<void()>> cuts;
    AnswerBudget::TicketPtr in_connection;
    // The null cut means make_room can't choose tickets of a connection's budget, so this call
    // adds nothing to cuts.
    if (connection && !(in_connection = connection->take(body.get(), {taker.peer, nullptr}, cuts))) return nullptr;
    auto in_server = server.take(body.get(), std::move(taker), cuts);
    if (!in_server) {
        if (connection) connection->give(in_connection);
        return nullptr;
    }
    // Called with no budget locked: a cut may drop a hold, whose destructor locks the budgets
    // again.
    for (auto& cut : cuts) cut();
    // The hold shares ownership of both budgets so that they outlive it. They must therefore be
    // owned by a shared_ptr already, or shared_from_this throws.
    return std::make_shared<Held>(std::move(body), server.shared_from_this(), std::move(in_server),
                                  connection ? connection->shared_from_this() : nullptr, std::move(in_connection));
}

}  // namespace quor::companion::http
