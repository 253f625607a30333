#include "platform/platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus.h"
#include "support/fd.h"
#include "testlib/env.h"
#include "testlib/eventually.h"
#include "testlib/temp_home.h"

using namespace std::chrono_literals;

namespace quor::platform {
namespace {

// A bus that takes connections and never says a word: a client waits in its handshake until
// the bus goes away.
class SilentBus {
public:
    explicit SilentBus(const std::string& path) : path_(path) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_.get(), 16);
    }
    std::string address() const { return "unix:path=" + path_; }
    // How many have connected (and now wait).
    std::size_t clients() {
        for (int c; (c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.emplace_back(c);
        return held_.size();
    }
    void go_away() {
        held_.clear();
        listener_.reset();
    }

private:
    std::string path_;
    Fd listener_;
    std::vector<Fd> held_;
};

// Standard output, captured for the life of the test; when it fails early, what was captured
// (its failure messages too) is shown on standard error.
class CapturedStdout {
public:
    CapturedStdout() { testing::internal::CaptureStdout(); }
    ~CapturedStdout() {
        if (!taken_) std::fputs(testing::internal::GetCapturedStdout().c_str(), stderr);
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Waits for a question asked on another thread. Past `limit`, every bus is let go, so that the
// questions still waiting end and the test fails rather than hangs.
template <class T, class... Buses>
bool answered_within(std::future<T>& question, std::chrono::seconds limit, Buses&... buses) {
    if (question.wait_for(limit) == std::future_status::ready) return true;
    (buses.go_away(), ...);
    return false;
}

TEST(PlatformInit, AnswersAtOnceAndEachQuestionWaitsForItsOwnProbeWhichASilentBusHoldsOnlyUntilItsDeadline) {
    test::TempDir dir;
    SilentBus session_bus((dir.path() / "session-bus").string());
    SilentBus system_bus((dir.path() / "system-bus").string());
    test::EnvAs session("DBUS_SESSION_BUS_ADDRESS", session_bus.address());
    test::EnvAs system("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address());
    CapturedStdout stdout_lines;

    // At start-up, on the window's main loop: it must not wait for the desktop's buses.
    auto init = std::async(std::launch::async, [] { platform::init(); });
    ASSERT_TRUE(answered_within(init, 20s, session_bus, system_bus)) << "init waited for the desktop portal";
    ASSERT_TRUE(test::eventually([&] { return session_bus.clients() > 0; })) << "the portal was never asked";
    ASSERT_TRUE(test::eventually([&] { return system_bus.clients() > 0; })) << "Avahi was never asked";
    EXPECT_EQ(clipboard(), Clipboard::Gtk);

    // The screenshot's mechanism is not known yet: the question waits for the probe, and does
    // not ask the bus itself...
    auto shot = std::async(std::launch::async, [] { return screenshot(); });
    EXPECT_EQ(shot.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(session_bus.clients(), 1u);
    // ...while the other probes answer on their own, the camera's without a bus at all.
    auto cam = std::async(std::launch::async, [] { return camera(); });
    EXPECT_TRUE(answered_within(cam, 20s, session_bus, system_bus)) << "the camera waited for a bus";
    // A bus that never answers is given up at the connection's deadline.
    auto advertised = std::async(std::launch::async, [] { return advertiser(); });
    ASSERT_TRUE(answered_within(advertised, 20s, session_bus, system_bus))
        << "the Avahi probe waited past its deadline";
    EXPECT_NE(advertised.get(), Advertiser::Avahi);
    ASSERT_TRUE(answered_within(shot, 20s, session_bus, system_bus)) << "the portal probe waited past its deadline";
    EXPECT_NE(shot.get(), Screenshot::Portal);

    // One line per choice, in one order, whichever answered first.
    const std::string out = stdout_lines.take();
    std::vector<std::size_t> at;
    for (const char* kind : {"clipboard", "screenshot", "display wake", "advertisement", "camera"}) {
        const std::string line = std::string("[Platform] ") + kind + ": ";
        at.push_back(out.find(line));
        EXPECT_EQ(out.find(line, at.back() + 1), std::string::npos) << kind << " twice\n" << out;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << out;
}

TEST(PortalScreenshot, ASessionBusThatNeverAnswersIsAnErrorAtTheDeadline) {
    test::TempDir dir;
    SilentBus bus((dir.path() / "bus").string());
    test::EnvAs session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    auto shot = std::async(std::launch::async, [&] { return portal_screenshot((dir.path() / "shot.png").string()); });
    ASSERT_TRUE(answered_within(shot, 20s, bus)) << "the screenshot waited past its deadline";
    EXPECT_EQ(bus.clients(), 1u);
    auto answer = shot.get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "the session bus did not answer within 3 s");
}

TEST(Inhibit, ASystemBusThatNeverAnswersIsNoBusAtTheDeadline) {
    test::TempDir dir;
    SilentBus bus((dir.path() / "bus").string());
    test::EnvAs system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    auto lock = std::async(std::launch::async, [] { return inhibit("sleep", "Quorvantis", "test"); });
    ASSERT_TRUE(answered_within(lock, 20s, bus)) << "the inhibitor lock waited past its deadline";
    EXPECT_EQ(bus.clients(), 1u);
    const InhibitorLock taken = lock.get();
    EXPECT_FALSE(taken.bus);
    EXPECT_EQ(taken.fd, -1);
}

}  // namespace
}  // namespace quor::platform
