// Photo upload over real HTTP into a temporary HOME.
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "h2_frames.h"
#include "http_test_support.h"
#include "testlib/files.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"
#include "companion/upload.h"

namespace quor::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quor::test::read_file;

const std::string kToken = std::string(64, 'd');
const std::string kBearer = "Authorization: Bearer " + kToken;
const std::string kBoundary = "----quorFormBoundary7MA4YWxk";

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
// The explicit length of 12 keeps the three NUL bytes of the size field; a plain C string would
// end right after \x10 and lose the WEBP mark.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBP", 12) + "VP8 data";
const std::string kHeic = std::string("\0\0\0\x18", 4) + "ftypheic" + "heic body";
const std::string kMif1 = std::string("\0\0\0\x18", 4) + "ftypmif1" + "heic body";
// Has the same layout as the two above but another brand after "ftyp". The table below expects
// heic and mif1 to be accepted and this one to be refused.
const std::string kHeix = std::string("\0\0\0\x18", 4) + "ftypheix" + "heic body";

// A filename of nullopt leaves the parameter out of the part's header altogether, which is a
// different input from an empty name.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
};

// Builds the request body by hand so that tests can send malformed forms: with close set to false
// it ends after the last part's line break, without the final delimiter.
std::string form(const std::vector<Part>& parts, bool close = true) {
    std::string b;
    for (const auto& p : parts) {
        // A delimiter is two dashes plus the boundary, and the boundary has four dashes of its
        // own, so six appear in the body. Names go in unescaped, which lets control bytes and NULs
        // reach the parser as they are.
        b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) b += "; filename=\"" + *p.filename + "\"";
        b += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    }
    if (close) b += "--" + kBoundary + "--\r\n";
    return b;
}

// Runs each test against a real server on its own port. The base part supplies the temporary home,
// the state and the recording app, and is given the token that kBearer carries.
class UploadTest : public test::ServerStateTest {
protected:
    UploadTest() : ServerStateTest(kToken) {}

    fs::path files = home.path() / "Quorvantis" / ".quorfiles";
    // As a member of the derived class it starts after the base part is built and stops before
    // that is torn down, so the state and home outlive the running server.
    test::RunningServer srv{state};

    test::HttpResponse upload(const std::string& body, const std::string& type = "") {
        return test::fetch(
            srv.port(), "POST", "/files/upload",
            {kBearer, "Content-Type: " + (type.empty() ? "multipart/form-data; boundary=" + kBoundary : type)}, body);
    }
    // Counts each directory entry whatever its name, so a leftover temporary file would show up
    // too. A folder that was not created yet counts as empty.
    size_t stored_count() {
        if (!fs::exists(files)) return 0;
        return size_t(std::distance(fs::directory_iterator(files), fs::directory_iterator()));
    }
};

TEST_F(UploadTest, StoresTheFirstFilePartAndTellsTheDesktop) {
    // The caption comes first to show that parts with another name are skipped, and the second
    // "file" part to show that just the first one is stored.
    auto r = upload(
        form({{"caption", std::nullopt, "holiday"}, {"file", "IMG_0001.HEIC", kHeic}, {"file", "second.jpg", kJpeg}}));
    ASSERT_EQ(r.status, 200) << r.body;
    json answer = r.json();
    const std::string stored = answer["filename"];
    // The prefix is the time in milliseconds, which has had thirteen digits since 2001; the
    // client's own name follows the dash unchanged.
    EXPECT_TRUE(std::regex_match(stored, std::regex("[1-9][0-9]{12}-IMG_0001\\.HEIC"))) << stored;
    EXPECT_EQ(answer["path"], (files / stored).string());
    // Compares the raw text as well, which pins the key order and the lack of spaces that a
    // comparison of parsed JSON would let pass.
    EXPECT_EQ(r.body, R"({"filename":")" + stored + R"(","path":")" + (files / stored).string() + R"("})");
    EXPECT_EQ(read_file(files / stored), kHeic);
    EXPECT_EQ(stored_count(), 1u);

    auto received = app->events_named("file-received");
    ASSERT_EQ(received.size(), 1u);
    // The event and the notification give the name the client sent, while the path leads to the
    // stored name with its time prefix.
    EXPECT_EQ(received[0].payload, (json{{"filename", "IMG_0001.HEIC"}, {"path", (files / stored).string()}}));
    auto notes = app->notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "Photo Received");
    EXPECT_EQ(notes[0].body, "IMG_0001.HEIC from mobile");

    auto listing = test::fetch(srv.port(), "GET", "/files", {kBearer});
    EXPECT_EQ(listing.json().at(0)["name"], stored);
}

TEST_F(UploadTest, NamesTypesAndSignatures) {
    struct Case {
        std::optional<std::string> filename;
        std::string content;
        int status;
        std::string expect;  // stored name suffix after "<ms>-", or the error text
    };
    // Directory parts are dropped, so "a/b/IMG_1.PNG" keeps its last piece, and a name ending in
    // ".." falls back to photo.jpg. Control bytes become one underscore each: \x01\x1f gives "__".
    // A name without a dot, such as "JPG", serves as its own type, while "x." has an empty one and
    // is refused. Type and content are checked apart, so a PNG called fake.jpg fails on the second
    // check. The short WebP has 11 bytes, one fewer than the signature needs.
    const std::vector<Case> cases = {
        {std::nullopt, kJpeg, 200, "photo.jpg"},
        {"a/b/IMG_1.PNG", kPng, 200, "IMG_1.PNG"},
        {"JPG", kJpeg, 200, "JPG"},
        {"pic.webp", kWebp, 200, "pic.webp"},
        {"pic.heic", kMif1, 200, "pic.heic"},
        {"../../../escape.jpg", kJpeg, 200, "escape.jpg"},
        {"/etc/passwd/..", kJpeg, 200, "photo.jpg"},
        {"dir/", kJpeg, 400, "Only image files (JPEG, PNG, HEIC, WebP) are allowed"},  // type "dir"
        {"ctl\x01\x1f"
         "x.jpg",
         kJpeg, 200, "ctl__x.jpg"},
        {std::string("nul\0x.jpg", 9), kJpeg, 200, "nul_x.jpg"},
        {"x.", kJpeg, 400, "Only image files (JPEG, PNG, HEIC, WebP) are allowed"},
        {"notes.txt", "hello", 400, "Only image files (JPEG, PNG, HEIC, WebP) are allowed"},
        {"fake.jpg", kPng, 400, "File content does not match declared image type"},
        {"fake.heic", kHeix, 400, "File content does not match declared image type"},
        {"short.webp", std::string("RIFF\0\0\0\0WEB", 11), 400, "File content does not match declared image type"},
        {"empty.jpg", "", 400, "File content does not match declared image type"},
    };
    for (const auto& c : cases) {
        auto r = upload(form({{"file", c.filename, c.content}}));
        EXPECT_EQ(r.status, c.status) << c.filename.value_or("<none>") << " " << r.body;
        if (c.status == 200) {
            const std::string stored = r.json().value("filename", "");
            // The time prefix holds digits alone, so the first dash ends it even when the client's
            // name contains dashes.
            EXPECT_EQ(stored.substr(stored.find('-') + 1), c.expect);
            EXPECT_EQ(fs::path(r.json().value("path", "")).parent_path(), files);
            EXPECT_EQ(read_file(files / stored), c.content);
        } else {
            EXPECT_EQ(r.json(), (json{{"error", c.expect}}));
        }
    }
    size_t ok = 0;
    // Nine cases succeed, and two of them end in photo.jpg. Finding nine files shows both that
    // refused uploads left nothing behind and that neither photo.jpg replaced the other.
    for (const auto& c : cases) ok += c.status == 200;
    EXPECT_EQ(stored_count(), ok);
    EXPECT_FALSE(fs::exists(home.path() / "escape.jpg"));
}

TEST_F(UploadTest, RefusalsStoreNothing) {
    EXPECT_EQ(upload(form({{"photo", "a.jpg", kJpeg}})).json(), (json{{"error", "No 'file' field in upload"}}));
    auto bad_type = upload(R"({"a":1})", "application/json");
    EXPECT_EQ(bad_type.status, 400);
    // This refusal is plain text, unlike the JSON errors around it, so the body is compared as it
    // stands.
    EXPECT_EQ(bad_type.body, "Invalid `boundary` for `multipart/form-data` request");
    // No closing delimiter: the content can't be trusted.
    auto open_form = upload(form({{"file", "a.jpg", kJpeg}}, /*close=*/false));
    EXPECT_EQ(open_form.status, 400);
    EXPECT_EQ(open_form.json()["error"], "Failed to read upload: Error parsing `multipart/form-data` request");

    // Over the limit inside the file part: 413; inside a part before it: no file part.
    const std::string big(10'485'760, 'x');
    // The filler alone is 10 MiB, and kJpeg adds 13 bytes. The valid signature in front leaves the
    // size as the one ground for refusal.
    auto too_big = upload(form({{"file", "big.jpg", kJpeg + big}}));
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(too_big.json(), (json{{"error", "File exceeds 10 MB limit"}}));
    // The caption uses up the whole limit before the file part is reached, so the answer names the
    // missing field and not the file size.
    auto big_caption = upload(form({{"caption", std::nullopt, big}, {"file", "a.jpg", kJpeg}}));
    EXPECT_EQ(big_caption.json(), (json{{"error", "No 'file' field in upload"}}));

    // A body cut off by the client: nothing is stored.
    {
        test::Conn c(srv.port());
        std::string body = form({{"file", "cut.jpg", kJpeg + std::string(100000, 'y')}});
        // Announces the full length but sends half of it; the connection then closes at the end of
        // this block.
        c.send("POST /files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer +
               "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    }
    // the server answers a normal request afterwards, and nothing was stored by any of these
    EXPECT_EQ(test::fetch(srv.port(), "GET", "/auth/token").status, 200);
    // Asks for the folder itself rather than a count of 0: refused uploads must not even create
    // it.
    EXPECT_FALSE(fs::exists(files));
    EXPECT_TRUE(app->events_named("file-received").empty());
    EXPECT_TRUE(app->notifications().empty());
}

TEST_F(UploadTest, ExpectContinueIsAnsweredBeforeTheBodyAndOnlyWithTheToken) {
    const std::string body = form({{"file", "cam.png", kPng}});
    // The auth argument brings its own line break, so an empty string leaves the header line out
    // instead of producing a blank line that would end the head early.
    auto head = [&](const std::string& auth) {
        return "POST /files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
               "Content-Type: multipart/form-data; boundary=" + kBoundary +
               "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };
    test::Conn c(srv.port());
    c.send(head(kBearer + "\r\n"));
    // The body is sent after this interim answer has been read, so a server that waited for the
    // body first would fail here.
    EXPECT_EQ(c.read().status, 100);
    c.send(body);
    auto r = c.read();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(c.roundtrip(test::make_request("GET", "/auth/token")).status, 200) << "kept alive";

    test::Conn refused(srv.port());
    refused.send(head(""));
    EXPECT_EQ(refused.read().status, 401) << "no 100 without the token";
    // The announced body was never sent, so the connection can't simply carry on with a next
    // request; the server closes it.
    EXPECT_TRUE(refused.closed_by_peer());
}

// The length is a free argument so that tests can promise more bytes than they send.
std::string upload_head(std::size_t content_length) {
    return "POST /files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

TEST_F(UploadTest, AnswersOnceTheFormHasClosedEvenIfTheStatedLengthIsLonger) {
    // Whole form sent, but the stated length promises more: the answer must not wait for it.
    const std::string body = form({{"file", "short.jpg", kJpeg}});
    test::Conn c(srv.port());
    c.send(upload_head(body.size() + 500) + body);
    auto r = c.read(20s);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_file(files / r.json().value("filename", "")), kJpeg);
    EXPECT_TRUE(c.closed_by_peer()) << "the rest of the stated body is never read";
    EXPECT_EQ(stored_count(), 1u);
}

TEST_F(UploadTest, APartWholeButAnsweredNeverIsNotStored) {
    // The file part and its delimiter arrive, the form's end does not, and the client hangs up:
    // it will never see an answer and would send the photo again, so nothing is kept.
    const std::string part = "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gone.jpg\"\r\n\r\n" +
                             kJpeg + "\r\n--" + kBoundary;
    {
        test::Conn c(srv.port());
        c.send(upload_head(part.size() + 100) + part);
        // Gives the server time to read the complete part before the connection closes; otherwise
        // the hang-up could come first and the test would prove nothing about a finished part.
        std::this_thread::sleep_for(200ms);
    }
    // The activity log entry marks the end of the request. Counting files before it appears could
    // pass merely because the server had not got that far.
    ASSERT_TRUE(app->wait_until([](const auto& evs) {
        for (const auto& e : evs)
            if (e.name == "debug-log" && e.payload.value("path", "") == "/files/upload") return true;
        return false;
    }));
    EXPECT_EQ(stored_count(), 0u);
    EXPECT_TRUE(app->events_named("file-received").empty());
}

// A server whose one pool thread is held by GET /held, with room for one job in its queue.
struct BusyServer {
    explicit BusyServer(const CompanionState& state) {
        ServerOptions o;
        o.pool_threads = 1;
        o.limits.max_queued_work = 1;
        // The route holds its own share of the gate, so the gate exists for as long as a handler
        // may still be blocked in pass().
        o.extra_routes = [gate = gate](http::Router& r) {
            r.add({"GET", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
                   [gate](http::Request&) { return gate->pass(); }});
        };
        srv = std::make_unique<test::RunningServer>(state, o);
    }
    // Runs before the members are destroyed, so the blocked pool thread is let go before srv is
    // taken down.
    ~BusyServer() { gate->release(); }
    std::uint16_t port() const { return srv->port(); }

    // True once a quick pool request is turned away: the queue is full.
    bool queue_full() {
        // With the pool thread held and the queue empty, the first probe gets no answer and takes
        // the one place, and the second gets 503: the result is true with one entry in waiting. If
        // the place was taken before, the first probe gets 503 and waiting stays empty. A probe
        // that does get a normal answer is dropped and the next one tried.
        for (int i = 0; i < 100; ++i) {
            auto probe = std::make_unique<test::Conn>(port());
            probe->send(test::make_request("GET", "/webcam/status"));
            const test::HttpResponse r = probe->read(100ms);
            if (r.status == 503) return true;
            if (r.status == 0) waiting.push_back(std::move(probe));  // queued: it fills the queue itself
        }
        return false;
    }

    std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
    std::unique_ptr<test::RunningServer> srv;
    std::vector<std::unique_ptr<test::Conn>> waiting;
};

// The status the activity log gave the upload numbered `nth` (from 0), once it has one.
std::optional<int> logged_upload_status(test::RecordingApp& app, std::size_t nth) {
    std::optional<int> status;
    // The whole event list is scanned anew on each call, so seen starts from 0 each time. Thanks
    // to the short circuit it counts matching entries alone: nth = 1 passes over the first upload
    // and takes the second. The assignment yields true once a status is set, even if that is 0. If
    // none turns up, the result stays empty and compares unequal to any number.
    app.wait_until([&](const auto& evs) {
        std::size_t seen = 0;
        for (const auto& e : evs)
            if (e.name == "debug-log" && e.payload.value("path", "") == "/files/upload" && seen++ == nth)
                return bool(status = e.payload.value("status", 0));
        return false;
    });
    return status;
}

// The upload's content goes to disk on the pool: a full pool turns it away as busy, and an
// upload its client gave up while its content waited for the pool is only cancelled.
TEST_F(UploadTest, AFullPoolAnswersBusyAndAResetUploadIsOnlyCancelled) {
    const std::string body = form({{"file", "busy.jpg", kJpeg}});
    {
        BusyServer busy(state);
        test::Conn held(busy.port());
        held.send(test::make_request("GET", "/held"));
        // The pool thread has to be inside the gate first; until then the held request could
        // itself still sit in the queue and confuse the count.
        ASSERT_TRUE(busy.gate->holds(1));
        ASSERT_TRUE(busy.queue_full());
        test::Conn c(busy.port());
        const test::HttpResponse r = c.roundtrip(upload_head(body.size()) + body);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.json(), (json{{"error", "Server busy"}}));
        EXPECT_EQ(logged_upload_status(*app, 0), 503);
    }
    {
        // A second server on the same state: the recording app keeps its earlier events, which is
        // why the status check at the end of this block asks for upload number 1.
        BusyServer busy(state);
        test::Conn held(busy.port());
        held.send(test::make_request("GET", "/held"));
        ASSERT_TRUE(busy.gate->holds(1));
        // HTTP/2 can cancel one stream and keep the connection open, so the same connection can
        // then be asked whether the cancel has been seen.
        test::H2Frames h2(busy.port());
        h2.preface();
        h2.ack_settings();
        h2.headers(1,
                   test::H2Frames::block("POST", "/files/upload", "127.0.0.1",
                                         {{"authorization", "Bearer " + kToken},
                                          {"content-type", "multipart/form-data; boundary=" + kBoundary}}),
                   false);
        h2.data(1, body, true);
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(busy.queue_full());
        ASSERT_TRUE(busy.waiting.empty()) << "the upload's content took the queue's place";
        h2.rst(1);
        // The server reads frames in order: once it answers a PING sent after the reset, it has
        // seen the reset, and the pool may run.
        h2.send_frame(test::H2Frames::PING, 0, 0, std::string(8, '\0'));
        bool acked = false;
        // Skips whatever else the server sends, such as its settings, until the acknowledged PING
        // arrives.
        while (!acked) {
            const auto f = h2.next();
            ASSERT_TRUE(f) << "no answer to the PING";
            acked = f->type == test::H2Frames::PING && (f->flags & test::H2Frames::ACK);
        }
        // Releasing the gate any earlier could let the pool store the photo before the reset was
        // known, and the log would then show a success instead of 499.
        busy.gate->release();
        EXPECT_EQ(logged_upload_status(*app, 1), 499);
    }
    EXPECT_EQ(stored_count(), 0u);
    EXPECT_TRUE(app->events_named("file-received").empty());
}

// Reads this process's resident memory, which includes the server because it runs in the same
// process. stol skips the blanks after the label and stops at the unit; -1 means the line was not
// found.
long resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(UploadTest, StalledUploadsHoldLittleMemoryAndShowNothing) {
    // Each upload sends 9 MiB of its 10 MiB and stops. Held in memory, sixteen of them would
    // take 144 MiB; written aside into unnamed files they take almost none, and no file shows.
    constexpr int kUploads = test::kSanitized ? 4 : 16;
    const std::string head =
        "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.jpg\"\r\n\r\n";
    const std::string sent = head + kJpeg + std::string(9 * 1024 * 1024, 'x');
    const long before = resident_kib();
    // Sized in advance so that each thread fills its own slot; growing the vector from several
    // threads would be a data race. It also keeps the stalled connections open after the threads
    // have ended.
    std::vector<std::unique_ptr<test::Conn>> conns(kUploads);
    std::vector<std::thread> senders;
    for (int i = 0; i < kUploads; ++i)
        senders.emplace_back([&, i] {
            conns[i] = std::make_unique<test::Conn>(srv.port());
            conns[i]->send(upload_head(10 * 1024 * 1024));
            conns[i]->send(sent);
        });
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(500ms);  // the server takes in what the sockets still buffer
    const long grown_mib = (resident_kib() - before) / 1024;
    std::printf("[ figures  ] resident memory grew by %ld MiB for %d stalled 9 MiB uploads\n", grown_mib, kUploads);
    // The bound is a third of the 144 MiB that holding everything would cost. With four uploads it
    // would prove nothing, since even 36 MiB held in memory would pass.
    if (!test::kSanitized) EXPECT_LT(grown_mib, 48);
    EXPECT_EQ(stored_count(), 0u);
    // Closes all the stalled connections at once. The request after it shows that the server still
    // answers, and the count that abandoned uploads leave no file.
    conns.clear();
    EXPECT_EQ(test::fetch(srv.port(), "GET", "/auth/token").status, 200);
    EXPECT_EQ(stored_count(), 0u);
}

TEST_F(UploadTest, SameNameInTheSameMillisecondNeverOverwrites) {
    // Calls the storing step directly, without HTTP in between, so that twenty calls run fast
    // enough to fall into the same millisecond.
    auto rules = routes::upload_rules(state);
    http::MultipartParser::PartInfo part{"file", "same.jpg"};
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        // Both forms of holding the content: an unnamed file, and memory where there is none.
        http::Spool content(files, /*unnamed=*/i % 2 == 0);
        // The number at the end makes each content different, so a file that was overwritten would
        // leave fewer than twenty distinct contents below even if twenty names were returned.
        ASSERT_EQ(content.write(kJpeg + std::to_string(i)), 0);
        auto r = rules->store(http::Request{}, part, content);
        ASSERT_EQ(r.status, 200u) << r.body;
        names.insert(json::parse(r.body)["filename"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 20u);
    std::set<std::string> contents;
    for (const auto& n : names) contents.insert(read_file(files / n));
    EXPECT_EQ(contents.size(), 20u);
}

}  // namespace
}  // namespace quor::companion
