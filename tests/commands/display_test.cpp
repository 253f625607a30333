#include "commands/display.h"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/programs.h"
#include "testlib/fake_programs.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;

namespace quor::commands {
namespace {

using namespace std::chrono_literals;

// The calls the fake recorded: pid and arguments, once it has recorded `count` of them.
std::vector<std::pair<int, std::string>> wait_for_calls(const fs::path& file, size_t count) {
    for (int i = 0; i < 400; ++i) {
        std::vector<std::pair<int, std::string>> calls;
        std::istringstream in(test::read_file(file));
        std::string line;
        while (std::getline(in, line)) {
            const auto space = line.find(' ');
            calls.emplace_back(std::stoi(line.substr(4, space - 4)), line.substr(space + 1));
        }
        if (calls.size() >= count) return calls;
        std::this_thread::sleep_for(25ms);
    }
    return {};
}

// A zombie still has its /proc entry; a reaped child has none.
bool gone(int pid) {
    for (int i = 0; i < 400; ++i) {
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

bool running(int pid) {
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(WakeDisplay, AnswersWhileCaffeinateRunsAndEveryCallStartsOneThatIsReaped) {
    test::FakePrograms bin;
    bin.link(programs().caffeinate, "caffeinate");

    ASSERT_TRUE(wake_display().ok());
    ASSERT_TRUE(wake_display().ok());
    const auto calls = wait_for_calls(bin.path() / "caffeinate.calls", 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].first, calls[1].first);
    for (const auto& [pid, args] : calls) {
        EXPECT_EQ(args, "-u -t 300");
        EXPECT_TRUE(running(pid)) << "answered only after caffeinate ended";
    }
    test::write_file(bin.path() / "caffeinate.release", "");
    for (const auto& [pid, args] : calls) EXPECT_TRUE(gone(pid)) << "caffeinate " << pid << " left unreaped";

    // Without caffeinate, xdg-screensaver's reset wakes the display; the recording stand-in
    // shows the call and ends at once.
    programs().caffeinate = (bin.path() / "none").string();
    bin.link(programs().xdg_screensaver, "xdg-screensaver", "caffeinate");
    ASSERT_TRUE(wake_display().ok());
    const auto linux_calls = wait_for_calls(bin.path() / "caffeinate.calls", 3);
    ASSERT_EQ(linux_calls.size(), 3u);
    EXPECT_EQ(linux_calls[2].second, "reset");
    EXPECT_TRUE(gone(linux_calls[2].first)) << "xdg-screensaver left unreaped";

    // With neither, the answer is the one caffeinate's absence gives.
    programs().xdg_screensaver = (bin.path() / "none").string();
    auto r = wake_display();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to wake display: No such file or directory");
}

}  // namespace
}  // namespace quor::commands
