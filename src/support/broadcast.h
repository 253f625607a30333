#pragma once
// A bounded broadcast channel. Every receiver gets every item sent after it subscribed; the
// channel keeps the last `capacity` items and the sender never waits: a receiver that falls
// further behind skips what it missed and is told how many items that was.
//
//   auto [tx, rx0] = broadcast::channel<std::string>(256);
//   auto rx = tx.subscribe();        // sees only what is sent from now on
//   tx.send("line");                 // number of receivers; 0 means nobody listened and the item is lost
//   auto r = rx.recv();              // blocks; r.item, or r.lagged (count skipped), or r.closed
//
// For event loops: rx.try_recv() never blocks, and rx.notify_when_ready(fn) calls fn once, on
// the sending thread (or inline when something is already waiting), when try_recv has
// something to say. fn must not block; post to your executor from it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::broadcast {

template <class T>
struct RecvResult {
    enum class Kind { Item, Empty, Lagged, Closed };
    Kind kind = Kind::Empty;
    std::optional<T> item;      // set for Item
    std::uint64_t skipped = 0;  // set for Lagged: how many items this receiver missed

    bool has_item() const { return kind == Kind::Item; }
    bool lagged() const { return kind == Kind::Lagged; }
    bool closed() const { return kind == Kind::Closed; }
    bool empty() const { return kind == Kind::Empty; }
};

namespace detail {

template <class T>
struct Core {
    explicit Core(std::size_t cap) : capacity(cap), slots(cap) {}

    std::mutex mu;
    std::condition_variable cv;
    const std::size_t capacity;
    std::vector<std::optional<T>> slots;  // item with sequence s sits in slots[s % capacity]
    std::uint64_t tail = 0;               // sequence number of the next item to be sent
    std::size_t receivers = 0;
    std::size_t senders = 0;
    std::uint64_t next_waiter_id = 1;
    std::unordered_map<std::uint64_t, std::function<void()>> wakers;

    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }

    // Takes the pending wakers out under the lock; the caller runs them after unlocking.
    std::vector<std::function<void()>> take_wakers() {
        std::vector<std::function<void()>> out;
        out.reserve(wakers.size());
        for (auto& [id, fn] : wakers) out.push_back(std::move(fn));
        wakers.clear();
        return out;
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {
        if (core_) {
            std::lock_guard lock(core_->mu);
            ++core_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.core_) {}
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { release(); }

    // Stores the item for every current receiver and wakes them. Never waits on a receiver.
    // Answers the number of receivers; with none, the item is dropped and 0 is answered.
    std::size_t send(T item) {
        std::vector<std::function<void()>> wake;
        std::size_t n;
        {
            std::lock_guard lock(core_->mu);
            n = core_->receivers;
            if (n == 0) return 0;
            core_->slots[core_->tail % core_->capacity] = std::move(item);
            ++core_->tail;
            wake = core_->take_wakers();
        }
        core_->cv.notify_all();
        for (auto& fn : wake) fn();
        return n;
    }

    // A new receiver that sees only items sent after this call.
    Receiver<T> subscribe() const { return Receiver<T>(core_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mu);
        return core_->receivers;
    }
    std::size_t capacity() const { return core_->capacity; }
    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    void release() {
        if (!core_) return;
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(core_->mu);
            if (--core_->senders == 0) wake = core_->take_wakers();
        }
        core_->cv.notify_all();
        for (auto& fn : wake) fn();
        core_.reset();
    }

    std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mu);
        ++core_->receivers;
        next_ = core_->tail;
        id_ = core_->next_waiter_id++;
    }
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_), id_(o.id_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
            next_ = o.next_;
            id_ = o.id_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Never blocks: the next item, how many were skipped, Closed once every sender is gone and
    // everything is read, or Empty.
    RecvResult<T> try_recv() {
        std::lock_guard lock(core_->mu);
        return take_locked();
    }

    // Blocks until try_recv has something other than Empty to say.
    RecvResult<T> recv() {
        std::unique_lock lock(core_->mu);
        core_->cv.wait(lock, [&] { return ready_locked(); });
        return take_locked();
    }

    // As recv, but gives up after the timeout with Empty.
    template <class Rep, class Period>
    RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(core_->mu);
        if (!core_->cv.wait_for(lock, timeout, [&] { return ready_locked(); })) return {};
        return take_locked();
    }

    // Calls fn once when try_recv has something to say: at once (inline) when it already
    // has, else on the thread that sends the next item or drops the last sender. Replaces an
    // earlier pending fn of this receiver; destroying the receiver cancels it.
    void notify_when_ready(std::function<void()> fn) {
        {
            std::lock_guard lock(core_->mu);
            if (!ready_locked()) {
                core_->wakers[id_] = std::move(fn);
                return;
            }
            core_->wakers.erase(id_);
        }
        fn();
    }

    // Drops a pending notify_when_ready callback without calling it.
    void cancel_notify() {
        std::lock_guard lock(core_->mu);
        core_->wakers.erase(id_);
    }

    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    bool ready_locked() const { return next_ < core_->tail || core_->senders == 0; }

    RecvResult<T> take_locked() {
        RecvResult<T> r;
        const std::uint64_t oldest = core_->oldest();
        if (next_ < oldest) {
            r.kind = RecvResult<T>::Kind::Lagged;
            r.skipped = oldest - next_;
            next_ = oldest;
        } else if (next_ < core_->tail) {
            r.kind = RecvResult<T>::Kind::Item;
            r.item = *core_->slots[next_ % core_->capacity];
            ++next_;
        } else if (core_->senders == 0) {
            r.kind = RecvResult<T>::Kind::Closed;
        }
        return r;
    }

    void release() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mu);
            core_->wakers.erase(id_);
            // Nobody can read the kept items any more (a new receiver starts at the tail), so
            // free them rather than holding up to `capacity` large frames for nothing.
            if (--core_->receivers == 0)
                for (auto& s : core_->slots) s.reset();
        }
        core_.reset();
    }

    std::shared_ptr<detail::Core<T>> core_;
    std::uint64_t next_ = 0;
    std::uint64_t id_ = 0;
};

// A channel with room for `capacity` items (at least 1), with its first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
    auto core = std::make_shared<detail::Core<T>>(capacity);
    Sender<T> tx(core);
    Receiver<T> rx(core);
    return {std::move(tx), std::move(rx)};
}

}  // namespace quor::broadcast
