/*
 * Holds the state that all copies of a companion handle share, and guards its mutable part with a
 * lock that can be waited for by blocking or by callback. Taking the lock yields a Guard, the way
 * to reach the inner data; unlocking it leads to `hand_over`, which frees the lock or passes it to
 * the next in the queue. The token, the app handle and the two senders sit outside that lock and
 * are read without it. The last functions build debug entries and emit them to the app, if there
 * is one.
 */
#include "companion/state.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "support/hash.h"
#include "support/runtime.h"

namespace quor::companion {

struct CompanionState::Shared {
    std::string token;
    AppHandlePtr app;
    FrameSender frames;
    BuildLogSender build_log;

    // A FIFO hand-over lock: on release the lock passes straight to the oldest waiter, so
    // nobody can overtake and a long queue cannot starve an early asker.
    struct Waiter {
        bool granted = false;           // blocking waiters
        std::function<void(Guard)> fn;  // async waiters
    };
    // Protects `held`, the queue and the waiters' `granted` flags, and is taken only briefly;
    // `inner` is protected by `held` instead.
    std::mutex mu;
    std::condition_variable cv;
    // Stays true while the lock passes from one owner to the next, so a newcomer cannot slip in
    // between.
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> queue;
    CompanionInner inner;
};

std::string make_access_token() { return hash::random_hex(32); }

namespace {

// Fills everything before any other thread can see the object, which is why `inner` is written
// without the lock.
std::shared_ptr<CompanionState::Shared> make_shared_state(std::string token, WebcamSettings settings,
                                                          AppHandlePtr app) {
    auto s = std::make_shared<CompanionState::Shared>();
    s->token = std::move(token);
    // Only the senders are kept: nobody listens until a client subscribes.
    s->frames = broadcast::channel<Frame>(kFrameSlots).first;
    s->build_log = broadcast::channel<std::string>(kBuildLogSlots).first;
    s->inner.capture_settings = std::move(settings);
    s->app = std::move(app);
    return s;
}

}  // namespace

CompanionState CompanionState::create(AppHandlePtr app) {
    std::string token = make_access_token();
    return CompanionState(make_shared_state(std::move(token), load_settings(), std::move(app)));
}

CompanionState CompanionState::create_for_test(std::string token, WebcamSettings settings, AppHandlePtr app) {
    return CompanionState(make_shared_state(std::move(token), std::move(settings), std::move(app)));
}

const std::string& CompanionState::token() const { return shared_->token; }
const AppHandlePtr& CompanionState::app() const { return shared_->app; }
FrameSender& CompanionState::frame_sender() const { return shared_->frames; }
BuildLogSender& CompanionState::build_log_sender() const { return shared_->build_log; }

// Not recursive: a thread that calls this while it holds a Guard queues behind itself and never
// wakes.
CompanionState::Guard CompanionState::lock() const {
    std::unique_lock lk(shared_->mu);
    if (!shared_->held) {
        shared_->held = true;
        return Guard(shared_);
    }
    auto w = std::make_shared<Shared::Waiter>();
    shared_->queue.push_back(w);
    // The flag decides, not the wake-up, since a notification reaches all blocking waiters. `held`
    // is already true on return, set by the earlier owner.
    shared_->cv.wait(lk, [&] { return w->granted; });
    return Guard(shared_);
}

std::optional<CompanionState::Guard> CompanionState::try_lock() const {
    std::lock_guard lk(shared_->mu);
    if (shared_->held) return std::nullopt;
    shared_->held = true;
    return Guard(shared_);
}

// `fn` receives the Guard and owns the lock until that Guard is given up; it goes through
// `rt::spawn` even when the lock is free.
void CompanionState::lock_async(std::function<void(Guard)> fn) const {
    {
        std::lock_guard lk(shared_->mu);
        if (shared_->held) {
            auto w = std::make_shared<Shared::Waiter>();
            w->fn = std::move(fn);
            shared_->queue.push_back(std::move(w));
            return;
        }
        shared_->held = true;
    }
    // The Guard can only be moved, so it sits behind a shared pointer to keep the closure
    // copyable.
    auto g = std::make_shared<Guard>(Guard(shared_));
    rt::spawn([fn = std::move(fn), g] { fn(std::move(*g)); });
}

// Called by the owner on release. With a blocking waiter A and then an async waiter B queued, the
// first release grants A, A's release spawns B, and only B's release clears `held`.
void CompanionState::hand_over(const std::shared_ptr<Shared>& s) {
    std::shared_ptr<CompanionState::Shared::Waiter> next;
    {
        std::lock_guard lk(s->mu);
        if (s->queue.empty()) {
            s->held = false;
            return;
        }
        next = std::move(s->queue.front());
        s->queue.pop_front();
        if (!next->fn) {
            next->granted = true;
            // All blocking waiters share one condition variable; waking just one could pick a
            // thread that was not granted and leave the right one asleep.
            s->cv.notify_all();
            return;
        }
    }
    // The lock stays held: it now belongs to the async waiter.
    auto fn = std::move(next->fn);
    // Done after `mu` is released, because unlocking this Guard comes back here and takes `mu`
    // again.
    auto g = std::make_shared<Guard>(Guard(s));
    rt::spawn([fn = std::move(fn), g] { fn(std::move(*g)); });
}

CompanionState::Guard& CompanionState::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        // Gives up the lock held so far; overwriting the pointer alone would leave that lock held
        // for good.
        unlock();
        shared_ = std::move(o.shared_);
    }
    return *this;
}

// Valid only while the Guard owns the lock; after an unlock or a move the pointer is null.
CompanionInner* CompanionState::Guard::operator->() const { return &shared_->inner; }
CompanionInner& CompanionState::Guard::operator*() const { return shared_->inner; }

void CompanionState::Guard::unlock() {
    if (!shared_) return;
    // Emptied first, so a second unlock does nothing, while the local copy keeps the state alive
    // through the hand-over.
    auto s = std::move(shared_);
    shared_.reset();
    hand_over(s);
}

nlohmann::json debug_system_entry(const std::string& message, std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    // A clock set before 1970 gives 0, as a negative count would become a huge unsigned number.
    // Fractions are cut: 1.9 seconds gives 1.
    const std::uint64_t secs =
        since.count() < 0 ? 0
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    nlohmann::json entry = nlohmann::json::object();
    entry["message"] = message;
    entry["timestamp"] = secs;
    entry["type"] = "system";
    return entry;
}

void emit_debug_system(const AppHandlePtr& app, const std::string& message) {
    if (!app) return;
    app->emit("debug-log", debug_system_entry(message));
}

void emit_debug_system(const CompanionState& state, const std::string& message) {
    emit_debug_system(state.app(), message);
}

}  // namespace quor::companion
