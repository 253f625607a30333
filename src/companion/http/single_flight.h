#pragma once
// One run of a query at a time, shared by everyone who asks while it runs: callers that join
// while a run is in flight take its answer; the first caller after it ends starts the next run.
//
//   SingleFlight<json> sessions([] { return list_sessions(); }, [&pool](auto job) { return pool.post(job); });
//   sessions.join([reply](const json& j) { reply(...); });   // never blocks
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quor::companion::http {

template <class T>
class SingleFlight {
public:
    using Waiter = std::function<void(const T&)>;
    // Starts a job somewhere it may block (a pool or a thread of its own); false when it can't.
    using Runner = std::function<bool(std::function<void()>)>;

    // A query that throws, or that can't be started, answers `fallback`.
    SingleFlight(std::function<T()> query, Runner run, T fallback = {})
        : run_(std::move(run)), s_(std::make_shared<Shared>()) {
        s_->query = std::move(query);
        s_->fallback = std::move(fallback);
    }

    // `done` is called once with the answer, on the thread that ran the query (or, when it
    // could not be started, on the caller's).
    void join(Waiter done) {
        {
            std::lock_guard lock(s_->mu);
            s_->waiters.push_back(std::move(done));
            if (s_->running) return;
            s_->running = true;
        }
        if (!run_([s = s_] {
                T answer = s->fallback;
                try {
                    answer = s->query();
                } catch (...) {
                }
                s->finish(answer);
            }))
            s_->finish(s_->fallback);
    }

private:
    // What a running job holds. The runner stays with this object: a runner that owns its pool
    // must never be let go by the last job, on one of that pool's own threads.
    struct Shared {
        std::mutex mu;
        std::function<T()> query;
        T fallback;
        std::vector<Waiter> waiters;
        bool running = false;

        void finish(const T& answer) {
            std::vector<Waiter> done;
            {
                std::lock_guard lock(mu);
                done.swap(waiters);
                running = false;
            }
            for (auto& w : done) w(answer);
        }
    };
    Runner run_;
    std::shared_ptr<Shared> s_;
};

}  // namespace quor::companion::http
