// The workspace routes: received files, project folders and tmux sessions, with real files
// under a temporary HOME and a real tmux on a private socket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "h2_frames.h"
#include "http_test_support.h"
#include "pty/tmux_path.h"
#include "support/paths.h"
#include "support/process.h"
#include "testlib/files.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"
#include "companion/workspace.h"

namespace quor::companion {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quor::test::read_file;
using quor::test::write_file;

const std::string kToken = std::string(64, 'c');
const std::string kBearer = "Authorization: Bearer " + kToken;

// Sets access and modification time alike. With follow set to false it changes a symbolic link
// itself instead of its target. A failed ASSERT here returns from this helper alone; the calling
// test goes on, marked as failed.
void set_mtime(const fs::path& p, time_t seconds, bool follow = true) {
    timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Holds just the temporary home and the two paths under it, so tests can call the route functions
// directly or start a server of their own. home comes first because the other two are built from
// it.
class WorkspaceTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path files = home.path() / "Quorvantis" / ".quorfiles";
    fs::path work = home.path() / "Quorvantis";
};

TEST_F(WorkspaceTest, FilesListNewestFirstWithLinkOwnStatus) {
    EXPECT_EQ(routes::list_files(), json::array());
    EXPECT_FALSE(fs::exists(files)) << "listing never creates the folder";

    // Seven entries are made and four listed: the directory, the link to it and the link without a
    // target are left out, while a link to a regular file stays in.
    fs::create_directories(files / "sub");
    write_file(files / "old.jpg", "123");
    write_file(files / ".DS_Store", "12345");
    write_file(files / "new.png", "1");
    write_file(home.path() / "target.bin", std::string(1000, 'x'));
    fs::create_symlink(home.path() / "target.bin", files / "link.jpg");
    fs::create_symlink(home.path() / "gone", files / "broken.jpg");
    fs::create_directory_symlink(files / "sub", files / "dirlink");
    set_mtime(files / "old.jpg", 1'000'000);
    set_mtime(files / ".DS_Store", 1'500'000);
    set_mtime(files / "new.png", 2'000'000);
    set_mtime(files / "link.jpg", 1'200'000, /*follow=*/false);
    // The target gets the newest time of all and 1000 bytes. If the listing followed the link,
    // link.jpg would come first and show that size.
    set_mtime(home.path() / "target.bin", 3'000'000);

    json list = routes::list_files();
    ASSERT_EQ(list.size(), 4u) << list.dump();
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"new.png", ".DS_Store", "link.jpg", "old.jpg"}));
    const json& link = list[2];
    EXPECT_EQ(link["modified"], 1'200'000u) << "the link's own time";
    // A symbolic link's own size is the length of the path text it holds.
    EXPECT_EQ(link["size"], fs::read_symlink(files / "link.jpg").string().size()) << "the link's own size";
    EXPECT_EQ(list[0]["path"], (files / "new.png").string());
    EXPECT_EQ(list[0].dump(),
              R"({"modified":2000000,"name":"new.png","path":")" + (files / "new.png").string() + R"(","size":1})");
}

TEST_F(WorkspaceTest, FilesWithEqualOrUnreadableTimesKeepListingOrder) {
    fs::create_directories(files);
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "pre.jpg"}) write_file(files / n, "x");
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) set_mtime(files / n, 5'000'000);
    set_mtime(files / "pre.jpg", -100);  // before the epoch: 0, after every known time
    std::vector<std::string> listing;
    // The order in which a directory is read depends on the file system, so the expected order is
    // taken from a reading of the same unchanged folder. Entries with equal times must come out in
    // that order, which takes a sort that keeps ties in place.
    for (const auto& e : fs::directory_iterator(files))
        if (e.path().filename() != "pre.jpg") listing.push_back(e.path().filename());
    json list = routes::list_files();
    ASSERT_EQ(list.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i]["name"], listing[i]);
    EXPECT_EQ(list[3]["name"], "pre.jpg");
    EXPECT_EQ(list[3]["modified"], 0u);
}

TEST_F(WorkspaceTest, FoldersSortedCaselessWithoutHiddenOnes) {
    EXPECT_EQ(routes::list_folders(), json::array());
    // The accented name is split after \x89 because the c that follows is itself a hex digit and
    // would be read as part of the escape.
    for (const char* n : {"beta", "Alpha", ".git",
                          "\xC3\x89"
                          "clair",
                          "ecole", "zeta"})
        fs::create_directories(work / n);
    write_file(work / "notes.txt", "x");
    fs::create_directory_symlink(work / "zeta", work / "Linked");
    json list = routes::list_folders();
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e["name"]);
    // Case is ignored but accents are not folded: the accented name starts with byte C3, which is
    // above "z", so it comes last and not next to "ecole". The hidden folder and the plain file
    // are missing, and the link to a folder counts as one.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "ecole", "Linked", "zeta",
                                               "\xC3\x89"
                                               "clair"}));
}

TEST_F(WorkspaceTest, CreateFolderNameTableOverHttp) {
    auto state = CompanionState::create_for_test(kToken);
    test::RunningServer srv(state);
    struct Case {
        std::string body;
        int status;
        std::string answer;  // the whole JSON answer
    };
    const std::vector<Case> cases = {
        {R"({"name":"  My App \t"})", 200, R"({"name":"My App"})"},
        {R"({"name":"My App"})", 200, R"({"name":"My App"})"},
        {R"({"name":"Caf\u00e9-2"})", 200, R"({"name":"Café-2"})"},
        {R"({"name":"my.app.","extra":[1,2]})", 200, R"({"name":"my.app."})"},
        {R"({"name":"\u00a0v2_\u0661\u2167"})", 200, R"({"name":"v2_١Ⅷ"})"},
        {R"({"name":"a/b"})", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":".git"})", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":".."})", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":"   "})", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":5})", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":null})", 400, R"({"error":"Invalid folder name"})"},
        {R"({})", 400, R"({"error":"Invalid folder name"})"},
        {R"(["My App"])", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":"fun\ud83d\ude00"})", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":"a\tb"})", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":"a\\b"})", 400, R"({"error":"Invalid folder name"})"},
        {R"({"name":"c:d"})", 400, R"({"error":"Invalid folder name"})"},
    };
    for (const auto& c : cases) {
        auto r = test::fetch(srv.port(), "POST", "/folders", {kBearer, "Content-Type: application/json"}, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_TRUE(fs::is_directory(work / "My App"));
    EXPECT_TRUE(fs::is_directory(work / "Caf\xC3\xA9-2"));
    // Had "a/b" been taken as a path, its first directory would exist now.
    EXPECT_FALSE(fs::exists(work / "a"));

    // A plain file under the wanted name is a failure to create the folder, not a bad name, hence
    // 500. The message is only required not to be empty, since its wording is left open.
    write_file(work / "taken", "x");
    auto r =
        test::fetch(srv.port(), "POST", "/folders", {kBearer, "Content-Type: application/json"}, R"({"name":"taken"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.json().value("error", "").empty()) << r.body;

    auto listing = test::fetch(srv.port(), "GET", "/folders", {kBearer});
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.header("content-type"), "application/json");
    // Five rows succeed but two name the same folder, which leaves four. The plain file "taken" is
    // not listed.
    EXPECT_EQ(listing.json().size(), 4u) << listing.body;
}

// A listing that takes a while to make, asked for by many at once (GET and HEAD, over both
// protocols), is made once (those that ask while it is made take the next run, which reuses it);
// it is reused while its folder is as it was, made again once an entry
// is added, and a file rewritten in place (which leaves its folder as it was) shows within
// kListingMaxAge.
TEST_F(WorkspaceTest, AListingIsMadeOnceForEveryoneAndReusedWhileItsFolderIsUnchanged) {
    using namespace std::chrono_literals;
    write_file(files / "a.jpg", "1");
    const time_t long_ago = ::time(nullptr) - 3600;
    // Puts the folder's own time an hour back, so that adding an entry later gives it a plainly
    // different one.
    set_mtime(files, long_ago);
    auto made = std::make_shared<std::atomic<int>>(0);
    auto pool = std::make_shared<http::WorkPool>(2);
    ServerOptions o;
    o.extra_routes = [made, pool](http::Router& r) {
        auto list = [made] {
            ++*made;
            // Keeps the run going long enough for the other requests to arrive while it is still
            // being made.
            std::this_thread::sleep_for(300ms);
            return routes::list_files();
        };
        using Reads = routes::SharedAnswers;
        auto reads = std::make_shared<Reads>(Reads::Bounds{4, 100}, http::server_busy());
        auto run = routes::listing_run(paths::received_dir, list, pool);
        r.add({"GET", "/counted", http::Access::Protected, http::BodyKind::None,
               [reads, run](http::Request& req, http::Reply reply) {
                   // Fresh makes a question that arrives during a run wait for the next one. That
                   // next run finds the folder unchanged and takes over the finished listing, so
                   // the counter does not rise.
                   reads->ask(
                       "counted", http::asker_of(req), run, [reply](const http::Response& a) { reply(a); },
                       Reads::Join::Fresh);
               }});
    };
    auto state = CompanionState::create_for_test(kToken);
    test::RunningServer srv(state, o);
    auto get = [&] { return test::fetch(srv.port(), "GET", "/counted", {kBearer}); };

    std::vector<std::unique_ptr<test::Conn>> conns;
    for (const char* method : {"GET", "HEAD"})
        for (int i = 0; i < 10; ++i) {
            conns.push_back(std::make_unique<test::Conn>(srv.port()));
            conns.back()->send(test::make_request(method, "/counted", {kBearer}));
        }
    test::H2Frames h2(srv.port());
    h2.preface();
    h2.ack_settings();
    // Streams opened by an HTTP/2 client have odd numbers, so 1 to 19 gives ten requests. The
    // header's name is cut off kBearer because here name and value are passed apart.
    for (std::int32_t id = 1; id <= 19; id += 2)
        h2.get(id, "/counted", {{"authorization", kBearer.substr(std::strlen("Authorization: "))}});
    const std::string listing = get().body;
    EXPECT_EQ(json::parse(listing).size(), 1u) << listing;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        // The connections were made GET first, so the last ten are HEAD. The reader has to be
        // told, because a HEAD answer states the length of a body that does not follow.
        const bool head = i >= 10;
        const auto r = conns[i]->read(20s, head);
        EXPECT_EQ(r.status, 200);
        if (head) EXPECT_EQ(r.header("content-length"), std::to_string(listing.size()));
        else EXPECT_EQ(r.body, listing);
    }
    for (std::int32_t id = 1; id <= 19; id += 2) EXPECT_EQ(h2.body(id, 20s), listing);
    // Thirty-one requests were made: ten GET, ten HEAD, ten over HTTP/2 and the single get().
    EXPECT_EQ(made->load(), 1) << "everyone who asked while it was made shares it";

    EXPECT_EQ(get().body, listing);
    EXPECT_EQ(made->load(), 1) << "the folder is unchanged";

    // A new entry changes the folder's modification time, so the remembered listing no longer fits
    // and a second one is made.
    write_file(files / "b.jpg", "22");
    EXPECT_EQ(get().json().size(), 2u) << "an entry added shows at once";
    EXPECT_EQ(made->load(), 2);

    // Adding b.jpg moved the folder's time, so it is set back and the listing asked for once more.
    // The count taken next then belongs to a listing made for the time the folder keeps from here
    // on.
    set_mtime(files, long_ago);
    get();
    const int before = made->load();
    write_file(files / "a.jpg", "4444");  // in place
    auto size_of_a = [&] {
        for (const json& e : get().json())
            if (e["name"] == "a.jpg") return e["size"].get<int>();
        return -1;
    };
    // The old content "1" has one byte and the new one four, so the size tells which listing was
    // served.
    EXPECT_EQ(size_of_a(), 1) << "the folder is as it was: the listing is reused";
    EXPECT_EQ(made->load(), before);
    // The listing was made before this wait began, so after the full kListingMaxAge it is past its
    // age even though the folder still looks the same.
    std::this_thread::sleep_for(routes::kListingMaxAge);
    EXPECT_EQ(size_of_a(), 4) << "and shows the rewrite once it is old enough";
}

// Whether this process holds `dir` open: a listing run is reading it.
bool reading(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        if (std::error_code lec; fs::read_symlink(it->path(), lec) == dir) return true;
    return false;
}

// A listing asked after the client's own new folder shows it, although a listing of that folder
// asked before is still being made: the route table joins a later question only to a run that
// starts after it. The folder is big, so that the earlier run still makes its answer once it
// has read the folder, which is when the new folder is made.
TEST_F(WorkspaceTest, AListingAskedAfterANewFolderShowsItWhileAnEarlierListingOfItIsMade) {
    using namespace std::chrono_literals;
    // Links to one folder list as folders, and a link is made and removed many times faster.
    constexpr int kFolders = 20000;
    const std::string filler(200, 'f');
    fs::create_directories(work / "linked");
    // The link text is relative and is resolved from the folder the link lies in. With the real
    // folder "linked" these make exactly kFolders entries.
    for (int i = 0; i < kFolders - 1; ++i) fs::create_directory_symlink("linked", work / (filler + std::to_string(i)));
    auto state = CompanionState::create_for_test(kToken);
    test::RunningServer srv(state);
    test::Conn earlier(srv.port());
    earlier.send(test::make_request("GET", "/folders", {kBearer}));
    // Tight: the reading takes a few milliseconds, and each poll only looks at this process.
    auto until = [](auto pred) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!pred())
            if (std::chrono::steady_clock::now() > limit) return false;
        return true;
    };
    // The folder has to be seen open first. "Not reading" is also true before the run has started,
    // so the second wait alone could pass too early.
    ASSERT_TRUE(until([&] { return reading(work); }));
    ASSERT_TRUE(until([&] { return !reading(work); })) << "the earlier run has read the folder";
    ASSERT_EQ(test::fetch(srv.port(), "POST", "/folders", {kBearer, "Content-Type: application/json"},
                          R"({"name":"Made meanwhile"})")
                  .status,
              200);
    const json after = test::fetch(srv.port(), "GET", "/folders", {kBearer}).json();
    ASSERT_TRUE(after.is_array());
    // The 20000 entries from before plus the new folder.
    EXPECT_EQ(after.size(), kFolders + 1u);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const json& e) { return e["name"] == "Made meanwhile"; }))
        << "the listing asked after the new folder shows it";
    // Read last on purpose: the first request stays unanswered from the test's side while the
    // other two go through. Its 20000 entries prove that the new folder was made after that run
    // had read the directory.
    EXPECT_EQ(earlier.read().json().size(), kFolders) << "the earlier listing was made before it";
}

// tmux on a socket of this test process, reached through the set-once tmux path.
class SessionsTest : public ::testing::Test {
protected:
    // Shared by the tests of this suite and made once in SetUpTestSuite, because the tmux path can
    // be set a single time per process and has to stay valid for all of them.
    static inline test::TempDir* dir = nullptr;
    static fs::path sock() { return dir->path() / "tmux.sock"; }

    static void SetUpTestSuite() {
        dir = new test::TempDir();
        fs::path wrapper = dir->path() / "tmux";
        // The script adds the private socket to whatever arguments the server passes and replaces
        // itself with the real tmux, so the server code needs no knowledge of the socket and no
        // other tmux server is touched.
        write_file(wrapper, "#!/bin/sh\nexec /usr/bin/tmux -S '" + sock().string() + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        pty::set_tmux_path(wrapper.string());
    }
    static void TearDownTestSuite() {
        // The tmux server is a process of its own and would live on after the tests. It is stopped
        // while its socket still exists, before the directory is deleted.
        tmux({"kill-server"});
        delete dir;
    }
    // Starts the real program with the private socket, not the wrapper, so it works whatever the
    // wrapper contains at that moment. True means that it ran and ended with success; callers of
    // kill-server ignore the result, since having no server to stop is normal there.
    static bool tmux(std::vector<std::string> args) {
        proc::Options o;
        o.argv = {"/usr/bin/tmux", "-S", sock().string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // HOME leads to the temporary directory, so a personal tmux configuration can't change the
        // outcome.
        o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", dir->path().string()}};
        auto r = proc::run(o);
        return r.ok() && r->success();
    }
};

TEST_F(SessionsTest, OnlyQuorSessionsWithTheirOrigin) {
    // If something else in this process set the path first, the server would run a different tmux
    // and the expectations below would not hold, so the test is skipped, not failed.
    if (pty::tmux_path_or_default() != (dir->path() / "tmux").string())
        GTEST_SKIP() << "tmux path taken by another test";
    tmux({"kill-server"});
    EXPECT_EQ(routes::list_sessions(), json::array()) << "no tmux server";
    // The sleep keeps each session alive, as a session ends with its command. "work" lacks the
    // prefix and has to be left out, and "quor-other" has the prefix but neither origin in its
    // name.
    for (const char* n : {"work", "quor-other", "quor-mobile-cam", "quor-desktop-api-x1"})
        ASSERT_TRUE(tmux({"new-session", "-d", "-s", n, "sleep 600"})) << n;
    // The order is by name, which is the reverse of the order in which these three were created.
    EXPECT_EQ(routes::list_sessions(), json::parse(R"([
        {"origin":"desktop","tmuxName":"quor-desktop-api-x1"},
        {"origin":"mobile","tmuxName":"quor-mobile-cam"},
        {"origin":"unknown","tmuxName":"quor-other"}])"));

    auto state = CompanionState::create_for_test(kToken);
    test::RunningServer srv(state);
    auto r = test::fetch(srv.port(), "GET", "/sessions", {kBearer});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        R"([{"origin":"desktop","tmuxName":"quor-desktop-api-x1"},{"origin":"mobile","tmuxName":"quor-mobile-cam"},{"origin":"unknown","tmuxName":"quor-other"}])");
    tmux({"kill-server"});
}

TEST_F(SessionsTest, ConcurrentRequestsShareOneTmuxAtATime) {
    if (pty::tmux_path_or_default() != (dir->path() / "tmux").string())
        GTEST_SKIP() << "tmux path taken by another test";
    // For this test the tmux the server runs is a stand-in that notices when two runs overlap.
    const fs::path wrapper = dir->path() / "tmux";
    const std::string real = read_file(wrapper);
    const fs::path marks = dir->path() / "marks";
    fs::create_directories(marks);
    // mkdir either creates the directory or fails in one step, so it serves as a lock between
    // processes: a second run started within the 0.2 seconds finds "busy" there and notes an
    // overlap. Each run also adds one line to "runs", and prints three session names of which
    // "work" has to be filtered out.
    write_file(wrapper, "#!/bin/sh\necho run >> '" + (marks / "runs").string() + "'\nmkdir '" +
                            (marks / "busy").string() + "' 2>/dev/null || echo overlap >> '" +
                            (marks / "overlaps").string() + "'\nsleep 0.2\nrmdir '" + (marks / "busy").string() +
                            "' 2>/dev/null\nprintf 'quor-desktop-a\\nwork\\nquor-mobile-b\\n'\n");
    // Puts the wrapper's text back on any way out, including an ASSERT that returns early, because
    // other tests of the suite use the same file. It is declared before the server, so it acts
    // after the server has stopped.
    struct Restore {
        fs::path wrapper;
        std::string text;
        ~Restore() { write_file(wrapper, text); }
    } restore{wrapper, real};

    auto state = CompanionState::create_for_test(kToken);
    test::RunningServer srv(state);
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<test::Conn>> conns;
    // Sends all the requests before reading a single answer, so that many of them wait at the same
    // time.
    for (int i = 0; i < kClients; ++i) {
        conns.push_back(std::make_unique<test::Conn>(srv.port()));
        ASSERT_TRUE(conns.back()->send(test::make_request("GET", "/sessions", {kBearer})));
    }
    int answered = 0;
    for (auto& c : conns) {
        auto r = c->read();
        // Adds 1 for an answer with the right status and exact text, otherwise 0, so one
        // comparison afterwards covers all clients.
        answered +=
            r.status == 200 &&
            r.body ==
                R"([{"origin":"desktop","tmuxName":"quor-desktop-a"},{"origin":"mobile","tmuxName":"quor-mobile-b"}])";
    }
    EXPECT_EQ(answered, kClients);
    EXPECT_FALSE(fs::exists(marks / "overlaps")) << read_file(marks / "overlaps");
    const std::string runs = read_file(marks / "runs");
    const auto count = std::count(runs.begin(), runs.end(), '\n');
    std::printf("[ figures  ] %d concurrent GET /sessions ran tmux %ld times\n", kClients, long(count));
    // The exact number depends on timing, so the bound is loose. One run per request would mean
    // 300 runs of at least 0.2 seconds each, a minute in sequence.
    EXPECT_LT(count, kClients) << "requests that arrive while tmux runs share its answer";
}

}  // namespace
}  // namespace quor::companion
