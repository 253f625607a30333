#pragma once
// Runs of one question shared by everyone who asks it: the tmux sessions, a folder's listing, a
// build detection. A question has one run at a time, and each asker gets its answer.
// - Bounded: at most `runs` start at once (one cancelled counts until it has ended), and each
//   peer starts at most its share of them; at most `waiting` askers wait at once, each peer at
//   most its share of them. Shares divide among the peers that ask (peer.h's PeerTable: the
//   asker's, or the runs' own when it has none). An ask past its peer's share is refused. A place
//   taken by whoever came first is given back to a peer within its share: when every waiting
//   place is taken, the newest asker of the peer most over its share is answered `failed`; a run
//   that must wait for a place cancels the newest run of the peer most over its share that only
//   that peer waits for, and its askers are answered `failed`.
// - An asker joins the run under way (Join::Any), or only one that starts after it asked
//   (Join::Fresh: the answer shows every change made before the question), which starts once the
//   run under way has ended.
// - A run that every asker has given up is cancelled; one that has not started never starts.
// - A run is released however it ends: with its answer, by a throw from its start, or by its
//   completion being dropped uncalled; the last two answer `failed`, as a run that gave way does.
// - An asker that waits on a run another asker started is marked waiting (RunAsker::wait): the
//   server owes its connection nothing of its own, so the connection may make room for another.
//
//   SharedRuns<Response> listings({.runs = 4, .waiting = 1024}, server_busy());
//   if (!listings.ask("files", asker_of(req), list_on_pool, [reply](const Response& r) { reply(r); }, Join::Fresh))
//       reply(server_busy());
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "companion/http/peer.h"
#include "companion/http/types.h"

namespace quor::companion::http {

// Who asks a shared run.
struct RunAsker {
    std::string peer;
    std::stop_token gone;  // fires when the asker gives up
    // Marks the asker's connection as waiting while the hold lives; may be null.
    std::function<std::shared_ptr<void>()> wait;
    // The server's peers; null: the runs count their askers' peers themselves.
    std::shared_ptr<PeerTable> peers;
};

// A request as the asker of a shared run: its peer, its hang-up (router.h) and its wait mark.
inline RunAsker asker_of(const Request& req) { return {req.peer, req.cancel, req.wait_on_others, req.peers}; }

template <class T>
class SharedRuns {
public:
    // Called once with the run's answer, from any thread; dropping it uncalled answers `failed`.
    using Finish = std::function<void(T)>;
    // Starts a run. `cancel` fires once nobody waits for its answer: it may then end early.
    using Run = std::function<void(Finish finish, std::stop_token cancel)>;
    using Done = std::function<void(const T&)>;
    enum class Join { Any, Fresh };
    struct Bounds {
        std::size_t runs = 4;
        std::size_t waiting = 1024;
    };

    SharedRuns(Bounds bounds, T failed) : core_(std::make_shared<Core>(bounds, std::move(failed))) {}

    // `done` gets the answer of a run of `key`: one under way or waiting for its turn, or one
    // started with `run`. An asker that gives up is dropped with its `done` uncalled. False, with
    // nothing started and `done` dropped, when the ask passes a bound.
    bool ask(const std::string& key, RunAsker asker, const Run& run, Done done, Join join = Join::Any) {
        return Core::ask(core_, key, std::move(asker), run, std::move(done), join);
    }

    // Runs started and not yet ended.
    std::size_t running() const {
        std::lock_guard lock(core_->mu);
        return core_->running;
    }

private:
    using LeftCallback = std::stop_callback<std::function<void()>>;
    struct Entry {
        Done done;  // null once answered or gone
        std::shared_ptr<void> waiting;
        std::unique_ptr<LeftCallback> left;
        std::string peer;
        PeerTable::Asking asking;  // until answered or gone
    };
    struct Flight {
        enum class State { Waiting, Running, Ended };
        Flight(std::string k, std::string p, Run r, std::uint64_t n)
            : key(std::move(k)), peer(std::move(p)), run(std::move(r)), serial(n) {}
        const std::string key, peer;  // `peer` started it: it counts in that peer's share
        Run run;                      // until it starts
        std::stop_source cancel;
        std::map<std::uint64_t, Entry> askers;
        std::size_t staying = 0;     // askers that have not given up nor been answered
        const std::uint64_t serial;  // order of making
        State state = State::Waiting;
        bool open = true;       // joinable; false once cancelled
        bool gave_way = false;  // cancelled to make room: its askers are answered `failed`
    };
    using FlightPtr = std::shared_ptr<Flight>;
    struct Question {
        FlightPtr current, next;  // `next` starts once `current` has ended
    };
    struct Use {
        std::size_t flights = 0, askers = 0;
    };

    // Everything is guarded by `mu`. Callbacks (answers, dropped answers and what they hold, wait
    // marks, stop callbacks) run and are destroyed outside it: a stop callback being destroyed
    // waits for one running elsewhere, which may be waiting for `mu`.
    struct Core {
        Core(Bounds b, T f) : bounds(b), failed(std::move(f)) {}
        mutable std::mutex mu;
        const Bounds bounds;
        const T failed;
        std::map<std::string, Question> questions;
        std::deque<FlightPtr> turns;  // flights whose turn has come, waiting for a place to run
        std::size_t running = 0, askers = 0;
        std::unordered_map<std::string, Use> peers;
        const std::shared_ptr<PeerTable> own_peers = std::make_shared<PeerTable>();
        std::uint64_t next_id = 0;

        // What ends a flight's run, held only by the run itself: whichever way the run lets go of
        // it, the flight is released.
        struct Completion {
            Completion(std::shared_ptr<Core> c, FlightPtr f) : core(std::move(c)), flight(std::move(f)) {}
            // Runs where the run lets go of it, a destructor among them: nothing may escape.
            ~Completion() {
                if (finished.exchange(true)) return;
                try {
                    Core::finish(core, flight, core->failed);
                } catch (...) {
                }
            }
            void finish(const T& answer) {
                if (!finished.exchange(true)) Core::finish(core, flight, answer);
            }
            const std::shared_ptr<Core> core;
            const FlightPtr flight;
            std::atomic<bool> finished{false};
        };

        // An asker answered `failed` to give its place back, and what its going left to do.
        struct GivenBack {
            Done done;
            std::shared_ptr<void> mark;
            FlightPtr cancel;  // its run, when nobody else waits for it
        };

        static bool ask(const std::shared_ptr<Core>& self, const std::string& key, RunAsker asker, const Run& run,
                        Done done, Join join) {
            if (asker.gone.stop_requested()) return true;
            FlightPtr flight, gives_way;
            std::uint64_t id = 0;
            std::vector<FlightPtr> starting;
            GivenBack given_back;
            bool started_now = false, accepted = false;
            {
                std::lock_guard lock(self->mu);
                PeerTable& table = asker.peers ? *asker.peers : *self->own_peers;
                const std::size_t asking = table.asking(asker.peer);
                const std::size_t waiter_share = fair_share(self->bounds.waiting, asking);
                const auto joinable = [&]() -> FlightPtr {
                    auto it = self->questions.find(key);
                    if (it == self->questions.end()) return nullptr;
                    const Question& q = it->second;
                    if (q.next) return q.next;
                    if (q.current && q.current->open &&
                        (join == Join::Any || q.current->state == Flight::State::Waiting))
                        return q.current;
                    return nullptr;
                };
                const auto over = [&] {
                    auto it = self->peers.find(asker.peer);
                    if (it == self->peers.end()) return false;
                    return it->second.askers >= waiter_share ||
                           (!joinable() && it->second.flights >= fair_share(self->bounds.runs, asking));
                };
                accepted = !over();
                if (accepted && self->askers >= self->bounds.waiting) {
                    // Every waiting place is taken: one of a peer over its share is given back,
                    // or none is taken from anyone.
                    accepted = self->give_back(asker.peer, waiter_share, given_back, starting) && !over();
                }
                if (accepted) {
                    flight = joinable();
                    Use& use = self->peers[asker.peer];
                    Question& q = self->questions[key];
                    if (!flight) {
                        flight = std::make_shared<Flight>(key, asker.peer, run, self->next_id++);
                        ++use.flights;
                        if (q.current) {
                            q.next = flight;
                        } else {
                            q.current = flight;
                            self->turns.push_back(flight);
                        }
                    }
                    id = self->next_id++;
                    flight->askers.emplace(id,
                                           Entry{std::move(done), nullptr, nullptr, asker.peer, table.ask(asker.peer)});
                    ++flight->staying;
                    ++use.askers;
                    ++self->askers;
                    auto more = self->take_turns();
                    starting.insert(starting.end(), more.begin(), more.end());
                    // A flight it made, running now: one it joined has other askers.
                    started_now = flight->state == Flight::State::Running && flight->staying == 1;
                    // A run cancelled for the waiter given back frees a place already.
                    if (flight->state == Flight::State::Waiting && self->running >= self->bounds.runs &&
                        !given_back.cancel)
                        gives_way = self->over_share_run(asker.peer, asking);
                }
            }
            given_back.mark.reset();
            if (given_back.done) {
                try {
                    given_back.done(self->failed);
                } catch (...) {
                }
                given_back.done = nullptr;
            }
            if (given_back.cancel) given_back.cancel->cancel.request_stop();
            for (const FlightPtr& f : starting) start(self, f);
            if (!accepted) return false;
            if (gives_way) gives_way->cancel.request_stop();
            // Marked once it waits on a run it did not start at once; kept only while it waits.
            std::shared_ptr<void> mark = !started_now && asker.wait ? asker.wait() : nullptr;
            auto left = std::make_unique<LeftCallback>(
                std::move(asker.gone),
                [weak = std::weak_ptr(self), run = std::weak_ptr(flight), id] { leave(weak, run, id); });
            std::unique_lock lock(self->mu);
            if (auto it = flight->askers.find(id); it != flight->askers.end() && it->second.done) {
                it->second.waiting = std::move(mark);
                it->second.left = std::move(left);
            }
            lock.unlock();
            return true;
        }

        // Under `mu`: the newest waiting asker of the peer most over `share` of the waiting
        // places (not `asker`) stops waiting, handed out in `out`; false when no peer is over.
        bool give_back(const std::string& asker, std::size_t share, GivenBack& out, std::vector<FlightPtr>& starting) {
            const std::string* most = nullptr;
            std::size_t held = share;
            for (const auto& [peer, use] : peers)
                if (peer != asker && use.askers > held) most = &peer, held = use.askers;
            if (!most) return false;
            FlightPtr from;
            typename std::map<std::uint64_t, Entry>::iterator newest;
            for (auto& [key, q] : questions)
                for (const FlightPtr& f : {q.current, q.next}) {
                    if (!f) continue;
                    for (auto it = f->askers.begin(); it != f->askers.end(); ++it)
                        if (it->second.done && it->second.peer == *most && (!from || it->first > newest->first))
                            from = f, newest = it;
                }
            if (!from) return false;
            out.done = std::move(newest->second.done);
            newest->second.done = nullptr;
            out.mark = std::move(newest->second.waiting);
            if (drop(from, newest->second, starting)) out.cancel = from;
            return true;
        }

        // Under `mu`: the asker `e` of `f`, its answer taken, no longer waits. True when that
        // leaves nobody waiting for a run under way, which is then to be cancelled; flights whose
        // turn has come are added to `starting`.
        bool drop(const FlightPtr& f, Entry& e, std::vector<FlightPtr>& starting) {
            release(e);
            if (--f->staying > 0) return false;
            f->open = false;
            if (f->state == Flight::State::Waiting) {
                f->state = Flight::State::Ended;
                std::erase(turns, f);
                retire(f);
                auto more = take_turns();
                starting.insert(starting.end(), more.begin(), more.end());
                return false;
            }
            return f->state == Flight::State::Running;
        }

        // Under `mu`: the flights that may start now, marked running.
        std::vector<FlightPtr> take_turns() {
            std::vector<FlightPtr> out;
            while (running < bounds.runs && !turns.empty()) {
                FlightPtr f = std::move(turns.front());
                turns.pop_front();
                f->state = Flight::State::Running;
                ++running;
                out.push_back(std::move(f));
            }
            return out;
        }

        // Outside `mu`. The run alone holds the completion, so a throw before it kept it, or a
        // job that drops it, releases the flight.
        static void start(const std::shared_ptr<Core>& self, const FlightPtr& f) {
            Run run = std::exchange(f->run, nullptr);
            auto completion = std::make_shared<Completion>(self, f);
            Finish finish = [completion = std::move(completion)](T answer) { completion->finish(answer); };
            try {
                run(std::move(finish), f->cancel.get_token());
            } catch (...) {
            }
        }

        // Under `mu`: the run to cancel so that a peer within its share finds a place: of the peer
        // most over its share of runs, the newest running run that only that peer waits for, now
        // closed to new askers.
        FlightPtr over_share_run(const std::string& asker, std::size_t asking) {
            const std::size_t share = fair_share(bounds.runs, asking);
            FlightPtr victim;
            std::size_t most = share;
            for (auto& [key, q] : questions) {
                const FlightPtr& f = q.current;
                if (!f || f->state != Flight::State::Running || !f->open || f->peer == asker) continue;
                const std::size_t held = peers[f->peer].flights;
                if (held <= share || held < most) continue;
                const bool only_its_own = std::all_of(f->askers.begin(), f->askers.end(), [&](const auto& a) {
                    return !a.second.done || a.second.peer == f->peer;
                });
                if (!only_its_own) continue;
                if (held > most || !victim || f->serial > victim->serial) victim = f, most = held;
            }
            if (victim) victim->open = false, victim->gave_way = true;
            return victim;
        }

        void forget_if_unused(const std::string& peer) {
            auto it = peers.find(peer);
            if (it != peers.end() && it->second.flights == 0 && it->second.askers == 0) peers.erase(it);
        }

        // Under `mu`: an asker stops counting; its answer and mark are handed out to be let go
        // outside the lock.
        void release(Entry& e) {
            e.asking = {};
            Use& use = peers[e.peer];
            --use.askers;
            --askers;
            forget_if_unused(e.peer);
        }

        // Under `mu`: `f` will not run (again); the question's next flight takes its place.
        void retire(const FlightPtr& f) {
            Use& use = peers[f->peer];
            --use.flights;
            forget_if_unused(f->peer);
            auto it = questions.find(f->key);
            if (it == questions.end()) return;
            Question& q = it->second;
            if (q.next == f) {
                q.next.reset();
            } else if (q.current == f) {
                q.current = std::move(q.next);
                if (q.current) turns.push_back(q.current);
            }
            if (!q.current) questions.erase(it);
        }

        static void finish(const std::shared_ptr<Core>& self, const FlightPtr& f, const T& answer) {
            std::vector<Entry> answered;
            std::vector<FlightPtr> starting;
            {
                std::lock_guard lock(self->mu);
                if (f->state != Flight::State::Running) return;
                f->state = Flight::State::Ended;
                --self->running;
                self->retire(f);
                for (auto& [id, e] : f->askers) {
                    if (e.done) self->release(e);
                    answered.push_back(std::move(e));
                }
                f->askers.clear();
                f->staying = 0;
                starting = self->take_turns();
            }
            const T& given = f->gave_way ? self->failed : answer;
            for (Entry& e : answered) {
                e.waiting.reset();
                if (!e.done) continue;
                try {
                    e.done(given);
                } catch (...) {
                }
            }
            answered.clear();
            for (const FlightPtr& next : starting) start(self, next);
        }

        // An asker gave up (its stop callback). The flight owns that callback, which so holds the
        // flight and the core only weakly; this holds what it uses itself, since a flight let go
        // here destroys the callback that called it.
        static void leave(const std::weak_ptr<Core>& weak, const std::weak_ptr<Flight>& run, std::uint64_t id) {
            const std::shared_ptr<Core> self = weak.lock();
            const FlightPtr f = run.lock();
            if (!self || !f) return;
            Done dropped;
            std::shared_ptr<void> mark;
            std::vector<FlightPtr> starting;
            bool cancel = false;
            {
                std::lock_guard lock(self->mu);
                auto it = f->askers.find(id);
                if (it == f->askers.end() || !it->second.done) return;
                dropped = std::move(it->second.done);
                it->second.done = nullptr;
                mark = std::move(it->second.waiting);
                cancel = self->drop(f, it->second, starting);
            }
            mark.reset();
            dropped = nullptr;
            if (cancel) f->cancel.request_stop();
            for (const FlightPtr& next : starting) start(self, next);
        }
    };

    std::shared_ptr<Core> core_;
};

}  // namespace quor::companion::http
