/*
 * Checks clipboard reads and writes through the pbcopy and pbpaste programs, and through the app
 * handle when those are absent. The fixture points the program table at fakes that keep the
 * pasteboard in plain files, so a test can plant or inspect its bytes directly. Tests that need a
 * missing or misbehaving program overwrite the table entry after SetUp.
 */
#include "commands/clipboard.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/programs.h"
#include "testlib/fake_programs.h"
#include "testlib/files.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;

namespace {

using quor::test::read_file;
using quor::test::write_file;

// Needed directly only for fakes that SetUp does not link, such as pbcopy-deaf.
const fs::path kFakes = QUOR_FAKES_DIR;

// The fake pasteboard programs keep their pasteboard in files beside them, so each test links
// them into a folder of its own.
class Clipboard : public ::testing::Test {
protected:
    // The links must be in place before the test body runs, or its calls would reach the machine's
    // real clipboard programs.
    void SetUp() override {
        dir.link(quor::programs().pbcopy, "pbcopy");
        dir.link(quor::programs().pbpaste, "pbpaste");
    }
    // Binary mode keeps the bytes exact. The same helper plants pasteboard content and the status
    // files that set how a fake exits.
    void put(const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
    }

    // GoogleTest builds a new fixture object for each test, so no pasteboard content carries over
    // from one to the next.
    quor::test::FakePrograms dir;
};

TEST_F(Clipboard, RoundTripKeepsTextAndTrailingLineBreak) {
    const std::string text = "héllo → 世界\n\tsecond line\n";
    auto w = quor::commands::write_clipboard(text);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(read_file(dir.path() / "pasteboard"), text);
    // The real pbcopy takes its text encoding from the locale, so it has to be started with a
    // UTF-8 one or non-ASCII text would be garbled.
    EXPECT_EQ(read_file(dir.path() / "pbcopy.lang"), "en_US.UTF-8");
    auto r = quor::commands::read_clipboard();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, text);
}

// Both fakes exit with 1, yet the write and the read succeed: only failing to start a program or
// to pass it the text counts as an error.
TEST_F(Clipboard, StatusOfThePasteboardProgramsIsIgnored) {
    put("pbcopy.status", "1\n");
    put("pbpaste.status", "1\n");
    ASSERT_TRUE(quor::commands::write_clipboard("").ok());  // empty text still runs pbcopy
    EXPECT_TRUE(fs::exists(dir.path() / "pasteboard"));
    EXPECT_EQ(read_file(dir.path() / "pasteboard"), "");
    auto r = quor::commands::read_clipboard();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "");
}

TEST_F(Clipboard, InvalidBytesReadBackAsReplacementCharacters) {
    put("pasteboard", std::string("ok\xff\xfe!", 5));
    auto r = quor::commands::read_clipboard();
    ASSERT_TRUE(r.ok()) << r.error();
    // Each bad byte gets its own U+FFFD, so ff fe gives two, and the valid text on both sides
    // survives.
    EXPECT_EQ(*r, "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
}

// The table entries name files that do not exist, so the start itself fails and the system's
// reason follows the program's name.
TEST_F(Clipboard, MissingProgramsGiveTheirErrors) {
    quor::programs().pbcopy = (dir.path() / "no-pbcopy").string();
    quor::programs().pbpaste = (dir.path() / "no-pbpaste").string();
    auto w = quor::commands::write_clipboard("x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "pbcopy failed: No such file or directory");
    auto r = quor::commands::read_clipboard();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pbpaste failed: No such file or directory");
}

TEST_F(Clipboard, PbcopyThatStopsReadingGivesAnErrorAndTheProcessLives) {
    // SIGPIPE keeps its default disposition in this test program: a careless write would end it.
    quor::programs().pbcopy = (kFakes / "pbcopy-deaf").string();
    // One mebibyte is far more than a pipe holds by default, so the write cannot finish into the
    // buffer and must meet the closed reading end.
    auto w = quor::commands::write_clipboard(std::string(1 << 20, 'x'));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "write failed: Broken pipe");
    // A working pbcopy is put back to show that the broken pipe leaves nothing behind that spoils
    // the next write.
    quor::programs().pbcopy = (dir.path() / "pbcopy").string();
    EXPECT_TRUE(quor::commands::write_clipboard("after").ok());
    EXPECT_EQ(read_file(dir.path() / "pasteboard"), "after");
}

}  // namespace

namespace {

// A window's clipboard: a plain string.
class WindowClipboard : public quor::AppHandle {
public:
    void emit(const std::string&, const nlohmann::json&) override {}
    void notify(const std::string&, const std::string&) override {}
    fs::path resource_dir() const override { return {}; }
    quor::Result<std::string> read_clipboard() override { return text; }
    quor::Result<void> write_clipboard(const std::string& t) override {
        text = t;
        return {};
    }
    // Public so that the test can tell whether a call went to the window or to the pasteboard
    // programs.
    std::string text;
};

TEST_F(Clipboard, TheProgramsWhereTheyExistElseTheWindowsClipboard) {
    WindowClipboard window;
    ASSERT_TRUE(quor::commands::write_clipboard(window, "via pbcopy\n"));
    EXPECT_EQ(read_file(dir.path() / "pasteboard"), "via pbcopy\n");
    EXPECT_EQ(window.text, "");
    EXPECT_EQ(*quor::commands::read_clipboard(window), "via pbcopy\n");

    // Only pbcopy is taken away; pbpaste is still linked. The read below must nevertheless come
    // from the window, or it would return the stale "via pbcopy" text instead of what was just
    // written.
    quor::programs().pbcopy = (dir.path() / "absent").string();
    const std::string text = "Grüße ✓\n";
    ASSERT_TRUE(quor::commands::write_clipboard(window, text));
    EXPECT_EQ(window.text, text);
    EXPECT_EQ(*quor::commands::read_clipboard(window), text);
    EXPECT_EQ(read_file(dir.path() / "pasteboard"), "via pbcopy\n") << "the pasteboard programs are left alone";

    // A handle without a window has no clipboard to offer, and says so.
    quor::test::RecordingApp bare;
    EXPECT_EQ(quor::commands::read_clipboard(bare).error(), "no desktop clipboard");
}

}  // namespace
