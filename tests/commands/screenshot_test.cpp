#include "commands/screenshot.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/programs.h"
#include "testlib/env.h"
#include "testlib/fake_programs.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;

namespace quor::commands {
namespace {

using test::read_file;
using test::write_file;

// Wall-clock time, not a steady clock, because the result is compared with the time stamp in the
// picture's file name.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

struct Case {
    const char* what;
    int status;
    bool writes;
    bool program_missing;
    bool file_blocks_folder;
    // Compared as a prefix, so a case can give just the fixed start of a message whose end is the
    // system's own reason.
    std::optional<std::string> error;  // nullopt: the path is the answer
};

TEST(Screenshot, OutcomeTable) {
    const std::vector<Case> cases = {
        {"exit 0 with a file", 0, true, false, false, std::nullopt},
        {"exit 0 without a file", 0, false, false, false, "Screenshot cancelled"},
        {"exit 1 with a file", 1, true, false, false, "Screenshot cancelled"},
        {"program missing", 0, true, true, false, "Failed to run screencapture: No such file or directory"},
        {"a file where the folder belongs", 0, true, false, true, "Failed to create screenshots dir: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home and program folder for each case: an args file or a picture left by one case
        // would otherwise be counted in the next.
        test::TempHome home;
        test::FakePrograms bin;
        bin.link(programs().screencapture, "screencapture");
        if (c.program_missing) {
            // Nothing else may stand in either: no portal on a bus, no import.
            programs().screencapture = (bin.path() / "none").string();
            programs().import = (bin.path() / "none").string();
        }
        test::EnvAs no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        write_file(bin.path() / "screencapture.status", std::to_string(c.status));
        if (c.writes) write_file(bin.path() / "screencapture.writes", "");
        const fs::path folder = home.path() / "Quorvantis" / ".screenshots";
        // A plain file at the parent's name makes it impossible to create .screenshots below it,
        // even for root, which ignores permission bits.
        if (c.file_blocks_folder) write_file(home.path() / "Quorvantis", "in the way");

        const std::uint64_t before = now_ms();
        auto r = capture_screenshot();
        const std::uint64_t after = now_ms();

        const bool ran = fs::exists(bin.path() / "screencapture.args");
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << r.error();
            const std::string name = fs::path(*r).filename().string();
            EXPECT_EQ(fs::path(*r).parent_path(), folder);
            ASSERT_EQ(name.rfind("screenshot-", 0), 0u) << name;
            ASSERT_EQ(name.substr(name.size() - 4), ".png") << name;
            // "screenshot-" has 11 characters and ".png" has 4, so 15 are taken off the length:
            // "screenshot-1700000000000.png" has 28, and substr(11, 13) leaves 1700000000000.
            const std::uint64_t t = std::stoull(name.substr(11, name.size() - 15));
            EXPECT_GE(t, before);
            EXPECT_LE(t, after);
            EXPECT_EQ(read_file(bin.path() / "screencapture.args"), "-i\n" + *r + "\n");
            EXPECT_TRUE(fs::is_regular_file(*r));
            // The checks below read r.error(), which belongs to the failing cases.
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind(*c.error, 0), 0u) << r.error();
        if (c.file_blocks_folder) {
            // The expected prefix ends in ": ", so a longer text shows that a reason follows it.
            EXPECT_GT(r.error().size(), c.error->size());
            EXPECT_FALSE(ran);
        }
        // A capture that exited with a failure keeps the file it wrote.
        if (c.status != 0) {
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        }
    }
}

TEST(Screenshot, WithoutHomeNothingIsRun) {
    test::FakePrograms bin;
    bin.link(programs().screencapture, "screencapture");
    // The byte 0xFF never occurs in UTF-8, so the second value is a HOME that is set but is
    // expected to be refused like a missing one.
    const std::optional<std::string> homes[] = {std::nullopt, "/tmp/\xff"};
    for (const auto& value : homes) {
        test::EnvAs home("HOME", value);
        auto r = capture_screenshot();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Cannot determine home directory");
    }
    EXPECT_FALSE(fs::exists(bin.path() / "screencapture.args"));
}

}  // namespace
}  // namespace quor::commands

namespace quor::commands {
namespace {

// A session bus of the test's own with the stand-in portal on it.
class PrivatePortal {
public:
    PrivatePortal() {
        proc::Options bus;
        bus.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"};
        bus.stderr_mode = proc::Options::Out::Null;
        auto b = proc::Child::spawn(bus);
        if (!b) return;
        bus_ = std::move(b.value());
        // Waits for the line in which the bus prints its address. An empty address, from a bus
        // that failed to start, makes ready() false.
        address_ = bus_.read_line_stdout().value_or("");
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
        proc::Options portal;
        portal.argv = {std::string(QUOR_FAKES_DIR) + "/screenshot-portal", dir_.path().string()};
        portal.stderr_mode = proc::Options::Out::Inherit;
        auto p = proc::Child::spawn(portal);
        if (!p) return;
        portal_ = std::move(p.value());
        // Without this wait a capture could ask the bus before the portal is there to answer.
        ready_ = portal_.read_line_stdout() == "ready";
    }
    bool ready() const { return ready_ && !address_.empty(); }
    const fs::path& dir() const { return dir_.path(); }

private:
    // Declared first and so destroyed last: the portal works in this folder until it has ended.
    test::TempDir dir_;
    proc::Child bus_, portal_;  // ended (killed and reaped) with the object, the portal first
    std::string address_;
    // Optional because the address is known only after the bus has started.
    std::optional<test::EnvAs> env_;
    bool ready_ = false;
};

TEST(Screenshot, ThePortalAnswersWhereScreencaptureIsMissing) {
    test::TempHome home;
    test::FakePrograms bin;
    programs().screencapture = (bin.path() / "none").string();
    programs().import = (bin.path() / "none").string();
    PrivatePortal portal;
    if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or python3-gi for the stand-in portal";

    auto r = capture_screenshot();
    ASSERT_TRUE(r) << r.error();
    const fs::path shot = *r;
    EXPECT_EQ(shot.parent_path(), home.path() / "Quorvantis" / ".screenshots");
    EXPECT_EQ(shot.filename().string().rfind("screenshot-", 0), 0u);
    // The portal's picture is moved to the screenshot's place: a 40x30 PNG.
    const std::string png = read_file(shot);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Bytes 16 to 23 of a PNG hold width and height as big-endian 32-bit numbers: 0x28 is 40, 0x1e
    // is 30. The length 8 is given because the text contains NUL bytes.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x28\0\0\0\x1e", 8));
    EXPECT_FALSE(fs::exists(portal.dir() / "Screenshot from the portal.png"));
    EXPECT_EQ(read_file(portal.dir() / "calls"), "parent='' interactive=True modal=True\n");

    write_file(portal.dir() / "cancel", "");
    auto cancelled = capture_screenshot();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Screenshot cancelled");
    // The one entry is the first capture's picture; the cancelled one added nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(shot.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quor::commands
