// The companion server over HTTP/2 with prior knowledge, against real clients (curl, nghttp,
// h2load) on 127.0.0.1 and the server as the application runs it.
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_ffmpeg.h"
#include "http_test_support.h"
#include "support/process.h"
#include "testlib/files.h"

namespace quor::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The fixture below hands this same string to the server state, so a request that carries it is
// authorised and one without it gets 401 on the guarded routes.
const std::string kToken = std::string(64, 'a');
// Must stay below kToken: the globals of one file are initialised in the order they stand.
const std::string kBearer = "Authorization: Bearer " + kToken;

// The status stays 0 when curl could not be run or printed no summary line, so a test that
// compares it fails with a plain mismatch.
struct Answer {
    int status = 0;
    std::string version;  // as curl reports it: "2" or "1.1"
    std::string body;
    std::string head;
};

// One request by curl, over HTTP/2 with prior knowledge or over HTTP/1.1.
Answer curl(std::uint16_t port, const std::string& method, const std::string& target,
            std::vector<std::string> extra = {}, bool h2 = true) {
    proc::Options o;
    // The three outputs are kept apart: the head goes to stderr through -D, the body to stdout,
    // and -w adds the status and version as the last line of stdout.
    o.argv = {"curl",
              "-sS",
              "--max-time",
              "20",
              h2 ? "--http2-prior-knowledge" : "--http1.1",
              "-D",
              "/dev/stderr",
              "-w",
              "\n%{http_code} %{http_version}"};
    // HEAD needs -I: with "-X HEAD" curl would go on waiting for the body that the answer's length
    // announces.
    if (method == "HEAD") o.argv.push_back("-I");
    else o.argv.insert(o.argv.end(), {"-X", method});
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    auto ran = proc::run(o, std::nullopt, 30s);
    Answer a;
    // Tells only whether the process ran. curl's exit status is not looked at, so an answer whose
    // transfer ended in an error still comes back with its status.
    if (!ran.ok()) return a;
    std::string out = ran->out;
    // The last newline is the one that -w wrote, whatever newlines the body has. From "{}\n200 2"
    // come the body "{}", the status 200 and the version "2".
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    std::istringstream tail(out.substr(nl + 1));
    tail >> a.status >> a.version;
    a.body = out.substr(0, nl);
    // With -sS curl's own error messages land here too, behind the head.
    a.head = ran->err;
    if (method == "HEAD") a.body.clear();  // -I writes the head to stdout as well
    return a;
}

// The token goes in front of the arguments given, as an "-H" and value pair; the pairs behind it
// keep their order.
std::vector<std::string> with_token(std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"-H", kBearer});
    return more;
}

// curl takes a body that starts with "@" as the name of a file to send; the 413 case below relies
// on that. --data-binary sends the bytes unchanged, newlines included.
std::vector<std::string> json_body(const std::string& body) {
    return with_token({"-H", "Content-Type: application/json", "--data-binary", body});
}

class ServerH2Test : public test::ServerStateTest {
protected:
    ServerH2Test() : ServerStateTest(kToken) {}
};

TEST_F(ServerH2Test, EveryRouteAnswersOverHttp2AsOverHttp1) {
    // Declared before the server so that it is destroyed after it: the fake stays in place for as
    // long as the server can start a capture.
    test::FakeFfmpeg ffmpeg;
    test::RunningServer srv(state);
    const fs::path big = home.path() / "big.json";
    // The size is 2 MiB (2,097,152) and one byte more. The stream is a temporary, closed at the
    // end of this statement, so the file is complete before curl reads it.
    std::ofstream(big) << std::string(2'097'153, ' ');
    struct Case {
        std::string method, target;
        std::vector<std::string> args;
        int status;
        bool same_body;  // the route answers the same twice
    };
    // The rows run in this order against one server, and each is sent twice. A row must therefore
    // expect the same status the second time, as the start and stop rows do, and a new row must
    // not upset those after it.
    const std::vector<Case> cases = {
        {"GET", "/webcam/status", {}, 200, true},
        {"GET", "/auth/token", {}, 200, true},
        {"HEAD", "/auth/token", {}, 200, true},
        {"GET", "/webcam/status/full", {}, 401, true},
        {"GET", "/webcam/status/full", with_token(), 200, false},
        {"GET", "/webcam/devices", {}, 401, true},
        {"GET", "/webcam/devices", with_token(), 200, true},
        {"POST", "/webcam/configure", with_token({"-H", "Content-Type: text/plain", "--data-binary", "{}"}), 415, true},
        {"POST", "/webcam/configure", json_body("[1]"), 422, false},
        {"POST", "/webcam/start", {}, 401, true},
        {"POST", "/webcam/start", with_token(), 200, false},
        {"POST", "/webcam/stop", with_token(), 200, false},
        {"GET", "/discover", {}, 401, true},
        {"GET", "/discover", with_token(), 200, false},
        {"GET", "/files", with_token(), 200, true},
        {"GET", "/folders?token=" + kToken, {}, 200, true},
        {"POST", "/folders", json_body(R"({"name":""})"), 400, true},
        {"POST", "/build", json_body(R"({"path":"/no/such/folder"})"), 400, true},
        {"POST", "/build", json_body("@" + big.string()), 413, true},
        {"GET", "/build/status", with_token(), 200, true},
        {"DELETE", "/build", with_token(), 200, true},
        {"POST", "/files/upload", {}, 401, true},
        {"GET", "/stream", {}, 401, true},
        {"GET", "/build/stream?token=wrong", {}, 401, true},
        {"GET", "/webcam/start", with_token(), 405, true},
        {"GET", "/no/such/route", {}, 404, true},
        {"OPTIONS", "/webcam/start", {"-H", "Origin: http://192.168.1.20:8081"}, 200, true},
    };
    for (const auto& c : cases) {
        // HTTP/2 goes first, then HTTP/1.1 meets whatever state that request left behind.
        const Answer h2 = curl(srv.port(), c.method, c.target, c.args);
        const Answer h1 = curl(srv.port(), c.method, c.target, c.args, false);
        const std::string what = c.method + " " + c.target;
        EXPECT_EQ(h2.version, "2") << what;
        EXPECT_EQ(h2.status, c.status) << what << ": " << h2.body;
        EXPECT_EQ(h1.status, c.status) << what;
        // Rows marked false are compared by status alone. For HEAD both bodies are empty, since
        // curl() clears them.
        if (c.same_body) {
            EXPECT_EQ(h2.body, h1.body) << what;
        }
    }
    // A folder made over HTTP/2 shows in the listing.
    EXPECT_EQ(curl(srv.port(), "POST", "/folders", json_body(R"({"name":"Made over h2"})")).status, 200);
    // Looks at the disk as well, so a 200 without a folder behind it would not pass.
    EXPECT_TRUE(fs::is_directory(home.path() / "Quorvantis" / "Made over h2"));
    // CORS and the access rule read the same headers as over HTTP/1.1.
    const Answer preflight = curl(srv.port(), "OPTIONS", "/webcam/start", {"-H", "Origin: http://192.168.1.20:8081"});
    // Header names are always lower-case in HTTP/2, so a plain search finds this one.
    EXPECT_NE(preflight.head.find("access-control-allow-origin: http://192.168.1.20:8081"), std::string::npos)
        << preflight.head;
    // Every request reached the activity log with its client and its token's validity.
    std::size_t logged = 0;
    // value() with a default passes over events that lack the key, where a plain lookup could
    // fail.
    for (const auto& e : app->events_named("debug-log"))
        if (e.payload.value("type", "") == "request" && e.payload.value("path", "") == "/files") {
            ++logged;
            EXPECT_EQ(e.payload["auth_ok"], true);
        }
    // The /files row was sent once over each protocol, and the path is compared whole, so
    // /files/upload does not count.
    EXPECT_EQ(logged, 2u);
}

TEST_F(ServerH2Test, AHostNamingAnotherMachineIsRefusedAsOverHttp1) {
    test::RunningServer srv(state);
    // Over HTTP/2 the authority stands for the Host header.
    EXPECT_EQ(curl(srv.port(), "GET", "/auth/token", {"-H", "Host: rebind.attacker.example"}).status, 403);
    EXPECT_EQ(curl(srv.port(), "GET", "/auth/token", {"-H", "Host: localhost"}).status, 200);
}

TEST_F(ServerH2Test, APhotoUploadsOverHttp2) {
    test::RunningServer srv(state);
    const fs::path photo = home.path() / "photo.jpg";
    // The start bytes of a JPEG and then filler: 4 + 300,000 = 300,004 bytes, the size checked on
    // the stored copy.
    std::ofstream(photo, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4) << std::string(300'000, 'p');
    const Answer a = curl(srv.port(), "POST", "/files/upload", with_token({"-F", "file=@" + photo.string()}));
    EXPECT_EQ(a.version, "2");
    // Ends the test here on a refusal, because the next step parses the body as JSON and reads a
    // file name from it.
    ASSERT_EQ(a.status, 200) << a.body;
    // The stored file is looked up by the name in the answer, not by the name it was sent under.
    const fs::path stored =
        home.path() / "Quorvantis" / ".quorfiles" / json::parse(a.body)["filename"].get<std::string>();
    EXPECT_EQ(fs::file_size(stored), 300'004u);
    ASSERT_EQ(app->events_named("file-received").size(), 1u);
    // Over the upload limit: refused, nothing stored.
    std::ofstream(photo, std::ios::binary | std::ios::trunc)
        << std::string("\xFF\xD8\xFF\xE0", 4) << std::string(10'485'760, 'p');
    // The picture is now 4 bytes over 10 MiB (10,485,760), and the multipart framing adds to that.
    const Answer big = curl(srv.port(), "POST", "/files/upload", with_token({"-F", "file=@" + photo.string()}));
    EXPECT_EQ(big.status, 413) << big.body;
    // Still the one event from the first upload: the refused one announced nothing.
    EXPECT_EQ(app->events_named("file-received").size(), 1u);
}

// A client whose output is read as it comes.
struct Watcher {
    proc::Child child;
    std::string seen;
    // Gathers lines until the text turns up, and answers at once if it was seen before. The
    // deadline is checked only between lines and is not passed to the read. False also means that
    // the output ended first.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            auto line = child.read_line_stdout();
            if (!line) return false;
            seen += *line + "\n";
        }
        return seen.find(text) != std::string::npos;
    }
};

TEST_F(ServerH2Test, TheBuildLogStreamsAsDataFrames) {
    test::RunningServer srv(state);
    proc::Options o;
    // -N turns off curl's output buffering; otherwise a short log line could sit in curl while the
    // test waits for it.
    o.argv = {"curl", "-sSN", "--http2-prior-knowledge",
              "http://127.0.0.1:" + std::to_string(srv.port()) + "/build/stream?token=" + kToken};
    // The watcher reads stdout only, so stderr is dropped instead of being left in a pipe.
    o.stderr_mode = proc::Options::Out::Null;
    auto spawned = proc::Child::spawn(o);
    ASSERT_TRUE(spawned.ok());
    Watcher w{std::move(*spawned), {}};
    // The line is sent until the stream has subscribed and passes it on.
    std::atomic<bool> sending{true};
    // Uses the flag and the state by reference, so it has to be joined before the test returns.
    std::thread sender([&] {
        while (sending) {
            state.build_log_sender().send("\x1b[36m[info] over h2\x1b[0m");
            std::this_thread::sleep_for(20ms);
        }
    });
    // The result is kept and checked only after the join: leaving the test with the thread still
    // joinable would end the whole program.
    const bool got = w.wait_for("data: \x1b[36m[info] over h2\x1b[0m");
    sending = false;
    sender.join();
    EXPECT_TRUE(got) << w.seen;
}

TEST_F(ServerH2Test, TheCameraStreamsJpegFramesAsDataFrames) {
    test::FakeFfmpeg ffmpeg;
    test::RunningServer srv(state);
    // Some seconds of the stream (a loaded machine takes a while to start the capture): its
    // parts, each a whole JPEG picture.
    proc::Options o;
    // The stream has no end of its own, so --max-time cuts it after 6 seconds and curl reports an
    // error; hence only the run itself is checked below, not the exit status. The body goes to the
    // file and the head to stdout.
    o.argv = {"curl",
              "-sS",
              "--http2-prior-knowledge",
              "--max-time",
              "6",
              "-o",
              (home.path() / "mjpeg").string(),
              "-D",
              "-",
              "http://127.0.0.1:" + std::to_string(srv.port()) + "/stream?token=" + kToken};
    auto ran = proc::run(o, std::nullopt, 30s);
    ASSERT_TRUE(ran.ok());
    EXPECT_NE(ran->out.find("HTTP/2 200"), std::string::npos) << ran->out;
    EXPECT_NE(ran->out.find("content-type: multipart/x-mixed-replace"), std::string::npos) << ran->out;
    const std::string body = test::read_file(home.path() / "mjpeg");
    // FF D8 opens a JPEG picture and FF D9 closes it. The second search starts at the first hit,
    // so a closing marker counts only behind an opening one.
    const auto first = body.find("\xFF\xD8");
    ASSERT_NE(first, std::string::npos) << body.substr(0, 200);
    EXPECT_NE(body.find("\xFF\xD9", first), std::string::npos) << "a whole picture";
    EXPECT_GE(ffmpeg.captures(), 1);
}

TEST_F(ServerH2Test, AnIdleConnectionIsClosedAtTheHeadDeadline) {
    ServerOptions o;
    o.limits.header_timeout = 300ms;
    test::RunningServer srv(state, o);
    test::Conn c(srv.port());
    // The preface and an empty SETTINGS frame, and then nothing.
    c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
    // The frame header above is given its length, 9, because it holds NUL bytes: built from the
    // bare literal, the string would stop at the first one and be empty. Five seconds leave a
    // loaded machine ample time for the 300 ms deadline.
    EXPECT_TRUE(c.closed_by_peer(5s));
}

// Endless 256 KiB pieces of one shared buffer, counting the pieces taken.
struct Flood : http::StreamBody {
    std::shared_ptr<const std::string> piece = std::make_shared<const std::string>(256 * 1024, 'f');
    // Shared so that the route can put the test's own counter in its place and the test can read
    // it from outside.
    std::shared_ptr<std::atomic<int>> pulled = std::make_shared<std::atomic<int>>(0);
    // Delivers one piece within the call and never signals an end, so the number of calls shows
    // how far the server runs ahead of the reader.
    void pull(Deliver deliver) override {
        ++*pulled;
        deliver(http::Piece{"--frame\r\n", piece, "\r\n"});
    }
};

TEST_F(ServerH2Test, ASlowReaderGetsItsStreamAsFastAsItReadsAndHoldsUpNoOneElse) {
    auto pulled = std::make_shared<std::atomic<int>>(0);
    ServerOptions o;
    o.extra_routes = [pulled](http::Router& r) {
        r.add(
            {"GET", "/flood", http::Access::Stream, http::Exec::Inline, http::BodyKind::None, [pulled](http::Request&) {
                 // A new body for each request, all counting into the one counter that the test
                 // reads.
                 auto f = std::make_shared<Flood>();
                 f->pulled = pulled;
                 http::Response res;
                 res.headers.set("Content-Type", "multipart/x-mixed-replace; boundary=frame");
                 res.stream = f;
                 return res;
             }});
    };
    test::RunningServer srv(state, o);
    // 64 KiB a second for three seconds, over HTTP/2's flow control.
    proc::Options slow;
    // About 192 KiB in all. The body is thrown away, so stdout holds only the line from -w: the
    // bytes received and the version.
    slow.argv = {"curl",
                 "-sS",
                 "--http2-prior-knowledge",
                 "--limit-rate",
                 "64k",
                 "--max-time",
                 "3",
                 "-o",
                 "/dev/null",
                 "-w",
                 "%{size_download} %{http_version}",
                 "http://127.0.0.1:" + std::to_string(srv.port()) + "/flood"};
    // Empty until the reader thread fills it, and read only after the join, so it needs no lock.
    std::optional<Result<proc::Output>> slow_result;
    std::thread reader([&] { slow_result.emplace(proc::run(slow, std::nullopt, 30s)); });
    // Lets the slow download get under way, so that the requests below really run beside it.
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(curl(srv.port(), "GET", "/auth/token").status, 200);
        EXPECT_EQ(test::fetch(srv.port(), "GET", "/auth/token").status, 200);
    }
    reader.join();
    ASSERT_TRUE(slow_result && slow_result->ok());
    std::istringstream got((*slow_result)->out);
    std::size_t bytes = 0;
    std::string version;
    got >> bytes >> version;
    EXPECT_EQ(version, "2");
    EXPECT_GT(bytes, 64u * 1024) << "the stream flowed";
    // Nothing ran ahead of the reader: the pieces taken are about what it read, plus the window.
    EXPECT_LE(std::size_t(pulled->load()), bytes / (256 * 1024) + 3 + (32u << 20) / (256 * 1024))
        << bytes << " bytes read";
    // Four seconds at 64 KiB plus 32 MiB make 33,816,576 bytes. The bound above does the same in
    // pieces: 32 MiB is 128 of them, so after 196,608 bytes read it allows 0 + 3 + 128 = 131.
    EXPECT_LT(bytes, 4u * 64 * 1024 + (32u << 20)) << "the rate limit held";
}

// h2load's summary line: "requests: N total, N started, N done, N succeeded, ..."
std::map<std::string, int> h2load_requests(const std::string& out) {
    // A summary line that is not found leaves its keys out; the callers' lookups then give 0, and
    // their checks fail with the output shown.
    std::map<std::string, int> r;
    std::smatch m;
    const std::regex line(
        R"(requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored)");
    if (std::regex_search(out, m, line)) {
        // The matches point into the output and are overwritten by the second search, so they are
        // read before it. Group 2, the started requests, is matched but not kept.
        r["total"] = std::stoi(m[1]);
        r["done"] = std::stoi(m[3]);
        r["succeeded"] = std::stoi(m[4]);
        r["failed"] = std::stoi(m[5]);
        r["errored"] = std::stoi(m[6]);
    }
    const std::regex codes(R"(status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx)");
    if (std::regex_search(out, m, codes)) {
        r["2xx"] = std::stoi(m[1]);
        r["4xx"] = std::stoi(m[3]);
        r["5xx"] = std::stoi(m[4]);
    }
    return r;
}

TEST_F(ServerH2Test, AThousandStreamsOnOneConnectionAreAllAnswered) {
    test::RunningServer srv(state);
    proc::Options o;
    // A thousand requests (-n) on one connection (-c), with up to a thousand streams open at once
    // (-m).
    o.argv = {"h2load", "-n", "1000", "-c",
              "1",      "-m", "1000", "http://127.0.0.1:" + std::to_string(srv.port()) + "/auth/token"};
    auto ran = proc::run(o, std::nullopt, 60s);
    ASSERT_TRUE(ran.ok());
    auto r = h2load_requests(ran->out);
    EXPECT_EQ(r["succeeded"], 1000) << ran->out;
    EXPECT_EQ(r["2xx"], 1000) << ran->out;
    // With bodies on every stream, and more at once than the connection allows.
    const fs::path body = home.path() / "body.json";
    // An empty name is refused with 400, so every request sends a body and none makes a folder.
    std::ofstream(body) << R"({"name":""})";
    // With -d h2load sends the file's content as a POST.
    o.argv = {"h2load",
              "-n",
              "1000",
              "-c",
              "1",
              "-m",
              "1000",
              "-d",
              body.string(),
              "-H",
              kBearer,
              "-H",
              "Content-Type: application/json",
              "http://127.0.0.1:" + std::to_string(srv.port()) + "/folders"};
    ran = proc::run(o, std::nullopt, 60s);
    ASSERT_TRUE(ran.ok());
    r = h2load_requests(ran->out);
    // Checks "done" and not "succeeded", because h2load counts only 2xx and 3xx answers as
    // successes and here every answer is a 4xx.
    EXPECT_EQ(r["done"], 1000) << ran->out;
    EXPECT_EQ(r["4xx"], 1000) << ran->out;
}

TEST_F(ServerH2Test, HeldStreamsOnOneConnectionCountTowardsTheClientsShare) {
    test::RunningServer srv(state);
    // Forty log readers on one connection; each request gives up after two seconds.
    proc::Options o;
    // -m repeats the address 40 times on one connection, -v prints each frame with its headers,
    // and -n discards the bodies, so the statuses can be counted in the output.
    o.argv = {"nghttp",
              "-nv",
              "-t",
              "2",
              "-m",
              "40",
              "http://127.0.0.1:" + std::to_string(srv.port()) + "/build/stream?token=" + kToken};
    std::optional<Result<proc::Output>> ran;
    std::thread client([&] { ran.emplace(proc::run(o, std::nullopt, 30s)); });
    // Falls inside the two seconds for which the streams are held, so the request below meets the
    // full share. It comes from the same address: the share limits streams, not plain requests.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(curl(srv.port(), "GET", "/auth/token").status, 200) << "others are answered meanwhile";
    client.join();
    ASSERT_TRUE(ran && ran->ok());
    const std::string& out = (*ran)->out;
    auto count = [&](const std::string& text) {
        int n = 0;
        // Each search starts one character past the last hit, so no hit is counted twice.
        for (auto p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(":status: 200"), int(http::kStreamsPerClient)) << out.substr(0, 4000);
    // The 40 requests have to outnumber kStreamsPerClient; otherwise nothing would be refused and
    // this would check nothing.
    EXPECT_EQ(count(":status: 503"), 40 - int(http::kStreamsPerClient));
}

TEST_F(ServerH2Test, OversizedHeadsAndTrickledBodiesAreRefusedPerStream) {
    ServerOptions o;
    o.limits.body_grace = 300ms;
    o.limits.min_body_rate = 1000;
    test::RunningServer srv(state, o);
    // The header's value alone is 20,480 bytes.
    const Answer big = curl(srv.port(), "GET", "/auth/token", {"-H", "X-Big: " + std::string(20 * 1024, 'b')});
    EXPECT_EQ(big.status, 431);
    // A body that trickles: its stream is ended (curl reports the reset that follows the answer)
    // long before the client would give up, and the connection's other streams go on.
    const fs::path body = home.path() / "slow.json";
    // At curl's 100 bytes a second, 5000 bytes would take 50 seconds, well past its own limit of
    // 20. The pace is a tenth of the minimum rate set above, so the server has to act first.
    std::ofstream(body) << std::string(5000, ' ');
    proc::Options slow;
    slow.argv = {"curl",
                 "-sS",
                 "--http2-prior-knowledge",
                 "--limit-rate",
                 "100",
                 "--max-time",
                 "20",
                 "-H",
                 kBearer,
                 "-H",
                 "Content-Type: application/json",
                 "--data-binary",
                 "@" + body.string(),
                 "http://127.0.0.1:" + std::to_string(srv.port()) + "/folders"};
    const auto start = std::chrono::steady_clock::now();
    auto ran = proc::run(slow, std::nullopt, 30s);
    ASSERT_TRUE(ran.ok());
    // 28 is curl's exit status for its own time-out.
    EXPECT_NE(ran->status, 28) << "cut by the server, not by the client's own time-out: " << ran->err;
    // Half of curl's 20 seconds, yet far more than the 300 ms grace, so a slow machine still
    // passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(curl(srv.port(), "GET", "/auth/token").status, 200);
}

}  // namespace
}  // namespace quor::companion
