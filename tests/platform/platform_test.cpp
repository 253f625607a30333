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

TEST(PlatformInit, AnswersAtOnceWhileTheDesktopIsAskedAndAQuestionWaitsForItsOwnProbe) {
    test::TempDir dir;
    SilentBus bus((dir.path() / "bus").string());
    test::EnvAs session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test::EnvAs system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    CapturedStdout stdout_lines;

    // At start-up, on the window's main loop: it must not wait for the portal's bus.
    auto init = std::async(std::launch::async, [] { platform::init(); });
    if (init.wait_for(20s) != std::future_status::ready) {
        bus.go_away();
        FAIL() << "init waited for the desktop portal";
    }
    ASSERT_TRUE(test::eventually([&] { return bus.clients() > 0; })) << "the portal was never asked";
    EXPECT_EQ(clipboard(), Clipboard::Gtk);

    // The screenshot's mechanism is not known yet: the question waits for the probe, and does
    // not ask the bus itself...
    auto shot = std::async(std::launch::async, [] { return screenshot(); });
    EXPECT_EQ(shot.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(bus.clients(), 1u);
    // ...while the other probes answer on their own.
    auto others = std::async(std::launch::async, [] { return std::pair(advertiser(), camera()); });
    EXPECT_EQ(others.wait_for(20s), std::future_status::ready) << "another choice waited for the portal";

    bus.go_away();
    ASSERT_EQ(shot.wait_for(20s), std::future_status::ready);
    EXPECT_NE(shot.get(), Screenshot::Portal);
    EXPECT_NE(advertiser(), Advertiser::Avahi);  // no system bus to find Avahi on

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

}  // namespace
}  // namespace quor::platform
