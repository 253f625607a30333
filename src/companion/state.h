#pragma once
// The companion server's shared state. A CompanionState is a cheap handle (one shared_ptr):
// every copy reaches the same token, the same two channels, the same CompanionInner and the same
// application handle. Copy it freely into handlers and tasks.
//
// The mutable part, CompanionInner, sits behind one lock, served strictly in arrival order. It is
// not a std::mutex: a Guard may be released on another thread than the one that took it, so a
// coroutine can hold it across a suspension (e.g. while a killed capture child exits).
//
//   { auto g = state.lock(); g->server_port = port; }           // blocks this thread until it's our turn
//   state.lock_async([](CompanionState::Guard g) { ... });          // never blocks; fn runs on the run time's pool
//   if (auto g = state.try_lock()) { ... }
//
// From an Asio coroutine, wrap lock_async with asio::async_initiate (post the completion to
// your executor); do not call lock() on an event-loop thread while others may hold it long.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "support/app_handle.h"
#include "support/broadcast.h"
#include "support/process.h"
#include "companion/frame.h"
#include "companion/settings.h"

namespace quor::companion {

using FrameSender = broadcast::Sender<Frame>;
using BuildLogSender = broadcast::Sender<std::string>;

inline constexpr std::size_t kFrameSlots = 64;
inline constexpr std::size_t kBuildLogSlots = 256;
inline constexpr std::uint16_t kFirstPort = 3002;

struct CompanionInner {
    WebcamSettings capture_settings;
    std::optional<proc::Child> ffmpeg_child;  // the running capture child; dropping it kills it
    std::uint64_t capture_generation = 0;     // counts captures; ffmpeg_child is the latest one
    // Why the last capture ended before its first frame (ffmpeg's last complaint); cleared by a
    // new start and by a stop.
    std::optional<std::string> capture_error;
    std::optional<proc::Child> bonjour_child;  // the running dns-sd advertisement; dropping it kills it
    std::optional<std::string> build_result;   // "success", "failure" or "cancelled"
    std::optional<std::string> build_label;    // "{scheme} @ {project path}" of the running build
    // Firing it (request_stop) cancels the running build; the build task holds its stop_token.
    std::optional<std::stop_source> build_cancel_sender;
    // Raised by one for every build started; a build's task changes the build fields at its end
    // only while this still holds its own number.
    std::uint64_t build_number = 0;
    std::uint16_t server_port = kFirstPort;  // the bound port once the server has one
    bool streaming = false;                  // capture running
    bool build_active = false;
};

class CompanionState {
public:
    class Guard;

    // A fresh access token, the settings file's settings, port 3002 until bound.
    static CompanionState create(AppHandlePtr app);
    // For tests: a known token and settings; the settings file is not read. `app` may be null.
    static CompanionState create_for_test(std::string token, WebcamSettings settings = {}, AppHandlePtr app = nullptr);

    // 64 lower-case hex digits, fixed for the launch. Never log or print it.
    const std::string& token() const;
    // May be null (test states): steps that emit or notify skip themselves then.
    const AppHandlePtr& app() const;

    FrameSender& frame_sender() const;
    BuildLogSender& build_log_sender() const;

    // The lock around CompanionInner, in arrival order (see the top of this file).
    Guard lock() const;
    std::optional<Guard> try_lock() const;
    void lock_async(std::function<void(Guard)> fn) const;

    // Whether two handles reach the same state.
    bool same_as(const CompanionState& o) const { return shared_ == o.shared_; }

    struct Shared;

private:
    explicit CompanionState(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    static void hand_over(const std::shared_ptr<Shared>& s);
    std::shared_ptr<Shared> shared_;
};

// Holds the lock around CompanionInner until destroyed (or unlock()); movable, and may be released
// on any thread.
class CompanionState::Guard {
public:
    Guard() = default;
    Guard(Guard&& o) noexcept : shared_(std::move(o.shared_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    CompanionInner* operator->() const;
    CompanionInner& operator*() const;
    bool owns_lock() const { return static_cast<bool>(shared_); }
    void unlock();

private:
    friend class CompanionState;
    explicit Guard(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

// The "debug-log" system entry {"message","timestamp","type":"system"}; timestamp in whole
// seconds since the epoch, 0 for a clock before it.
nlohmann::json debug_system_entry(const std::string& message,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Emits the entry as "debug-log". Does nothing without an application handle.
void emit_debug_system(const AppHandlePtr& app, const std::string& message);
void emit_debug_system(const CompanionState& state, const std::string& message);

// 32 bytes from the system's secure random source as 64 lower-case hex digits.
std::string make_access_token();

}  // namespace quor::companion
