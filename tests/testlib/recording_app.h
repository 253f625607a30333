/*
 * Keeps events and notifications in two lists, in order of arrival, under one mutex, so that
 * reports may come from other threads than the test's. Each report wakes any waiting test, which
 * then checks its condition again over all events so far. The getters return copies, which later
 * reports don't change.
 */
#pragma once
// An application handle that records what the core sends to the page, for tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/app_handle.h"

namespace quor::test {

struct Event {
    std::string name;
    nlohmann::json payload;
};

struct Notification {
    std::string title;
    std::string body;
};

class RecordingApp : public AppHandle {
public:
    explicit RecordingApp(std::filesystem::path resources = {}) : resources_(std::move(resources)) {}

    void emit(const std::string& event, const nlohmann::json& payload) override {
        {
            std::lock_guard lock(mu_);
            events_.push_back({event, payload});
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        cv_.notify_all();
    }
    void notify(const std::string& title, const std::string& body) override {
        {
            std::lock_guard lock(mu_);
            notifications_.push_back({title, body});
        }
        cv_.notify_all();
    }
    std::filesystem::path resource_dir() const override { return resources_; }

    std::vector<Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<Event> events_named(const std::string& name) const {
        std::lock_guard lock(mu_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<Notification> notifications() const {
        std::lock_guard lock(mu_);
        return notifications_;
    }

    // Waits until pred(events) holds or the time runs out; answers whether it held.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mu_);
        // The condition is checked before the first sleep, so events recorded before the call
        // count too. pred runs with mu_ held: it must look only at the list it is given, since
        // calling events() from it would lock the same mutex twice.
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        // An earlier event of this name satisfies the wait at once; to await a second one, count
        // them in a wait_until condition.
        return wait_until(
            [&](const std::vector<Event>& evs) {
                for (const auto& e : evs)
                    if (e.name == name) return true;
                return false;
            },
            timeout);
    }

private:
    std::filesystem::path resources_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<Notification> notifications_;
};

}  // namespace quor::test
