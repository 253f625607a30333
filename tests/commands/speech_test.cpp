#include "commands/speech.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/programs.h"
#include "testlib/env.h"
#include "testlib/fake_programs.h"
#include "testlib/files.h"
#include "testlib/jobs.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;

namespace quor::commands {
namespace {

using test::EnvAs;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

const fs::path kFakes = QUOR_FAKES_DIR;
// By convention the id of the user nobody on Linux; it serves as an owner other than the user
// running the tests.
constexpr uid_t kNobody = 65534;

// A temporary folder as TMPDIR, and `swift` and `swiftc` fakes in a folder of their own.
class Speech : public ::testing::Test {
protected:
    void SetUp() override {
        bin.link(programs().swift, "swift", "transcriber");
        bin.link(programs().swiftc, "swiftc");
    }

    fs::path transcriber() const { return tmp.path() / "quorvantis-transcriber"; }
    fs::path audio() const { return tmp.path() / "quorvantis-voice.m4a"; }
    fs::path script() const { return tmp.path() / "quorvantis-transcribe.swift"; }
    // The defaults give a transcriber that counts as trusted: a regular file, owned by the current
    // user and writable by nobody else. The mode is set with chmod so that the umask has no say,
    // and a group of -1 leaves the group as it is. A failed ASSERT ends this helper, not the test
    // that called it.
    void plant_transcriber(mode_t mode = 0755, uid_t owner = ::geteuid()) {
        fs::copy_file(kFakes / "transcriber", transcriber());
        ASSERT_EQ(::chmod(transcriber().c_str(), mode), 0);
        ASSERT_EQ(::chown(transcriber().c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    // Folders in which a compile is under way; once a compile has ended, well or badly, the tests
    // expect none.
    std::vector<fs::path> build_folders() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().rfind("quorvantis-build-", 0) == 0) out.push_back(e.path());
        return out;
    }

    test::TempDir tmp;
    test::FakePrograms bin;
    // Must stay below tmp, whose path it uses while the fixture is being constructed.
    EnvAs tmpdir{"TMPDIR", tmp.path().string()};
};

// What stands at the transcriber's path before the call. Trusted is the one kind that may be run;
// for the others swift has to do the work.
enum class Plant { None, Trusted, OtherOwner, GroupWritable, Link, Folder };
enum class Ran { Transcriber, Swift, Nothing };

struct Case {
    const char* what;
    Plant plant;
    std::string out, errout;
    int status;
    std::vector<std::uint8_t> audio;
    bool ok;
    std::string text;
    Ran ran;
    bool swift_missing = false;
};

TEST_F(Speech, TranscriptionTable) {
    // A pipe on Linux holds 64 KiB by default, so 100 KiB on each stream blocks the child unless
    // both are drained while it runs. Reading one to its end before the other would hang.
    const std::string big_out(100 * 1024, 'w'), big_err(100 * 1024, 'e');
    const std::vector<Case> cases = {
        {"words trimmed",
         Plant::Trusted,
         "  list the files \n",
         "",
         0,
         {1, 2, 255},
         true,
         "list the files",
         Ran::Transcriber},
        {"whitespace only", Plant::Trusted, " \n\t\n", "", 0, {1}, false, "No speech detected", Ran::Transcriber},
        {"failure without a message", Plant::Trusted, "", "", 1, {1}, false, "Transcription failed", Ran::Transcriber},
        {"failure with a message",
         Plant::Trusted,
         "ignored",
         "Transcription timed out\n",
         1,
         {1},
         false,
         "Transcription timed out",
         Ran::Transcriber},
        {"both streams over 64 KiB", Plant::Trusted, big_out + "\n", big_err, 0, {1}, true, big_out, Ran::Transcriber},
        {"no transcriber: the source runs", Plant::None, "hello\n", "", 0, {}, true, "hello", Ran::Swift},
        {"swift missing",
         Plant::None,
         "",
         "",
         0,
         {1},
         false,
         "Failed to run transcription: No such file or directory",
         Ran::Nothing,
         true},
        {"transcriber of another user", Plant::OtherOwner, "from swift", "", 0, {7}, true, "from swift", Ran::Swift},
        {"group-writable transcriber", Plant::GroupWritable, "from swift", "", 0, {7}, true, "from swift", Ran::Swift},
        {"transcriber behind a link", Plant::Link, "from swift", "", 0, {7}, true, "from swift", Ran::Swift},
        {"a folder in its place", Plant::Folder, "from swift", "", 0, {7}, true, "from swift", Ran::Swift},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can give a file away. Without root the case is reported as a failure, not
        // skipped, and the loop goes on.
        if (c.plant == Plant::OtherOwner && ::geteuid() != 0) {
            ADD_FAILURE() << "giving a file to another user needs root";
            continue;
        }
        // The cases share one fixture, so files from the case before are removed first; a leftover
        // args file would look like a program that ran.
        for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
        // Control files and traces have a dot in their names (swift.args, swift.status), the
        // programs swift and swiftc have none and stay.
        for (const auto& e : fs::directory_iterator(bin.path()))
            if (e.path().filename().string().find('.') != std::string::npos) fs::remove(e.path());
        switch (c.plant) {
            case Plant::None:
                break;
            case Plant::Trusted:
                plant_transcriber();
                break;
            case Plant::OtherOwner:
                plant_transcriber(0755, kNobody);
                break;
            case Plant::GroupWritable:
                plant_transcriber(0775);
                break;
            case Plant::Link:
                fs::copy_file(kFakes / "transcriber", bin.path() / "trusted");
                fs::create_symlink(bin.path() / "trusted", transcriber());
                break;
            case Plant::Folder:
                fs::create_directory(transcriber());
                break;
        }
        // Both candidates would give the same answer, so the text can't show which one ran; the
        // args files checked below can.
        for (const fs::path& beside : {transcriber(), bin.path() / "swift"}) {
            write_file(beside.string() + ".stdout", c.out);
            write_file(beside.string() + ".stderr", c.errout);
            write_file(beside.string() + ".status", std::to_string(c.status));
        }
        if (c.swift_missing) programs().swift = (bin.path() / "none").string();

        auto r = transcribe_audio(c.audio);
        // Put back before the first ASSERT, which could leave the test, and before the next case
        // needs swift again.
        programs().swift = (bin.path() / "swift").string();
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
        EXPECT_EQ(r.ok() ? *r : r.error(), c.text);
        const std::string bytes(c.audio.begin(), c.audio.end());
        // Holds in every case, even where no program could be started: the audio is written before
        // anything is run.
        EXPECT_EQ(read_file(audio()), bytes);
        const bool transcriber_ran = fs::exists(transcriber().string() + ".args");
        const bool swift_ran = fs::exists(bin.path() / "swift.args");
        EXPECT_EQ(transcriber_ran, c.ran == Ran::Transcriber);
        EXPECT_EQ(swift_ran, c.ran == Ran::Swift);
        if (transcriber_ran) {
            EXPECT_EQ(read_file(transcriber().string() + ".args"), audio().string() + "\n");
            EXPECT_EQ(read_file(transcriber().string() + ".audio"), bytes);
        }
        if (swift_ran) {
            // swift gets the source first and the audio as the script's own argument, while the
            // compiled transcriber gets the audio alone.
            EXPECT_EQ(read_file(bin.path() / "swift.args"), script().string() + "\n" + audio().string() + "\n");
            EXPECT_EQ(read_file(script()), TRANSCRIBER_SOURCE);
        }
    }
}

TEST_F(Speech, CompiledTranscriberAppearsOnlyWhenFinished) {
    compile_transcriber(tmp.path());
    EXPECT_TRUE(trusted_program(transcriber()));
    EXPECT_EQ(read_file(script()), TRANSCRIBER_SOURCE);
    EXPECT_TRUE(build_folders().empty());
    const std::string args = read_file(bin.path() / "swiftc.args");
    const std::string prefix = "-O\n-o\n" + (tmp.path() / "quorvantis-build-").string();
    ASSERT_EQ(args.rfind(prefix, 0), 0u) << args;
    // Searching from the end of the prefix skips the unknown part: for
    // "quorvantis-build-ab12/quorvantis-transcriber" the rest begins at the slash after "ab12".
    // The compiler's output path is therefore inside the build folder, not the transcriber's final
    // place.
    EXPECT_EQ(args.substr(args.find('/', prefix.size())),
              "/quorvantis-transcriber\n" + script().string() + "\n-framework\nSpeech\n");

    // Then every transcription runs it.
    write_file(transcriber().string() + ".stdout", "compiled");
    auto r = transcribe_audio({1});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "compiled");
}

TEST_F(Speech, AFailedOrImpossibleCompileLeavesNothingBehind) {
    write_file(bin.path() / "swiftc.fails", "");
    compile_transcriber(tmp.path());
    // Shows that the compiler was started and failed, unlike the second half, where there is no
    // compiler to start.
    EXPECT_TRUE(fs::exists(bin.path() / "swiftc.args"));
    EXPECT_FALSE(fs::exists(transcriber()));
    EXPECT_TRUE(build_folders().empty());

    programs().swiftc = (bin.path() / "none").string();
    compile_transcriber(tmp.path());
    EXPECT_FALSE(fs::exists(transcriber()));
    EXPECT_TRUE(build_folders().empty());
}

TEST_F(Speech, CompilesInTheBackgroundOnlyWithoutATrustedTranscriber) {
    test::Jobs jobs;
    plant_transcriber();
    EXPECT_FALSE(ensure_transcriber_compiled(jobs.starter()));
    EXPECT_EQ(jobs.started(), 0u);

    // The same file, now writable by everyone, has lost its trust, so a compile is due.
    ASSERT_EQ(::chmod(transcriber().c_str(), 0777), 0);
    ASSERT_TRUE(ensure_transcriber_compiled(jobs.starter()));
    // The compile runs in the background; its files can be looked at only after it has ended.
    jobs.join();
    EXPECT_EQ(jobs.started(), 1u);
    // The compile replaced the untrusted file with its own.
    EXPECT_TRUE(fs::exists(bin.path() / "swiftc.args"));
    EXPECT_TRUE(trusted_program(transcriber()));
    EXPECT_TRUE(build_folders().empty());
}

TEST(SpeechFolder, TmpdirThenRuntimeFolderThenAPrivateFolder) {
    test::TempDir a, b;
    {
        EnvAs t("TMPDIR", a.path().string());
        EnvAs x("XDG_RUNTIME_DIR", b.path().string());
        EXPECT_EQ(transcriber_folder().value(), a.path());
    }
    {
        // An empty TMPDIR counts as unset, so the runtime folder comes next.
        EnvAs t("TMPDIR", "");
        EnvAs x("XDG_RUNTIME_DIR", b.path().string());
        EXPECT_EQ(transcriber_folder().value(), b.path());
    }
    {
        EnvAs t("TMPDIR", std::nullopt);
        EnvAs x("XDG_RUNTIME_DIR", std::nullopt);
        auto f = transcriber_folder();
        ASSERT_TRUE(f.ok()) << f.error();
        // The user id keeps users apart in the shared /tmp: user 1000 gets /tmp/quorvantis-1000.
        EXPECT_EQ(*f, fs::path("/tmp") / ("quorvantis-" + std::to_string(::geteuid())));
    }
}

TEST(SpeechFolder, PrivateFolderIsMadeOrRefusedUnlessItIsPrivate) {
    const std::string name = "quorvantis-" + std::to_string(::geteuid());
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, true},
        {"already private", [](const fs::path& p) { ::mkdir(p.c_str(), 0700); }, true},
        {"open to others", [](const fs::path& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0755); }, false},
        {"a file", [](const fs::path& p) { write_file(p, ""); }, false},
        {"a link to a private folder",
         [](const fs::path& p) {
             ::mkdir((p.string() + "-real").c_str(), 0700);
             // The target is private, yet the answer is a refusal: what counts is the entry
             // itself, not where it leads.
             fs::create_directory_symlink(p.string() + "-real", p);
         },
         false},
        {"another user's", [](const fs::path& p) { ::mkdir(p.c_str(), 0700), ::chown(p.c_str(), kNobody, -1); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir base;
        c.prepare(base.path() / name);
        auto r = private_folder(base.path());
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? r->string() : r.error());
        if (!c.ok) continue;
        EXPECT_EQ(*r, base.path() / name);
        struct stat st {};
        // lstat does not follow links, so this looks at the very entry that was returned.
        ASSERT_EQ(::lstat(r->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

}  // namespace
}  // namespace quor::commands
