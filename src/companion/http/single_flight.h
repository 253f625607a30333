#pragma once
// One run of a query at a time, shared by everyone who asks while it runs: callers that join
// while a run is in flight take its answer; the first caller after it ends starts the next run.
//
//   SingleFlight<json> sessions([] { return list_sessions(); }, [&pool](auto job) { pool.post(job); });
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
    using Runner = std::function<void(std::function<void()>)>;

    // `run` starts a job somewhere it may block (a pool or a thread of its own); a query that
    // throws answers `fallback`.
    SingleFlight(std::function<T()> query, Runner run, T fallback = {}) : s_(std::make_shared<Shared>()) {
        s_->query = std::move(query);
        s_->run = std::move(run);
        s_->fallback = std::move(fallback);
    }

    // `done` is called once with the answer, on the thread that ran the query.
    void join(Waiter done) {
        {
            std::lock_guard lock(s_->mu);
            s_->waiters.push_back(std::move(done));
            if (s_->running) return;
            s_->running = true;
        }
        s_->run([s = s_] {
            T answer = s->fallback;
            try {
                answer = s->query();
            } catch (...) {
            }
            std::vector<Waiter> waiters;
            {
                std::lock_guard lock(s->mu);
                waiters.swap(s->waiters);
                s->running = false;
            }
            for (auto& w : waiters) w(answer);
        });
    }

private:
    struct Shared {
        std::mutex mu;
        std::function<T()> query;
        Runner run;
        T fallback;
        std::vector<Waiter> waiters;
        bool running = false;
    };
    std::shared_ptr<Shared> s_;
};

}  // namespace quor::companion::http
