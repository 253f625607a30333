// The build routes over real HTTP on 127.0.0.1 with the fake toolchain: a whole build followed
// as server-sent events, cancel, concurrent starts and their shared detections, starts given up,
// status, refusals and the stream's token.
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_test_support.h"
#include "companion/build/routes.h"
#include "h2_frames.h"
#include "http_test_support.h"
#include "support/text.h"
#include "testlib/recording_app.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BuildHome;
using test::HttpResponse;

const std::string kToken = std::string(32, 'b') + std::string(32, '4');
const std::string kBearer = "Authorization: Bearer " + kToken;
const std::string kDevice = "00008030-0000-4000-8000-00000000000B";

// A client of GET /build/stream that reads events one by one as a browser's EventSource does:
// lines end at CR, LF or CRLF, "data:" lines are joined with LF, a blank line ends an event.
class EventStream {
public:
    EventStream(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers) : conn_(port) {
        if (conn_.send(test::make_request("GET", target, headers))) head_ = conn_.read(20s, /*head=*/true);
    }

    int status() const { return head_.status; }
    std::string header(const std::string& name) const { return head_.header(name); }

    // The next event's data; nullopt when none came in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto e = parse()) return e;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms || !fill(left)) return std::nullopt;
        }
    }

    // Events up to and including the first that begins with the end sentinel.
    std::vector<std::string> until_done(std::chrono::milliseconds timeout = 30s) {
        std::vector<std::string> out;
        while (auto e = next(timeout)) {
            out.push_back(*e);
            if (e->starts_with("__BUILD_DONE__")) break;
        }
        return out;
    }

    const std::string& wire() const { return body_; }

private:
    // Takes the next chunk of the body.
    bool fill(std::chrono::milliseconds timeout) {
        std::optional<std::string> piece = conn_.chunk(timeout);
        if (piece) body_ += *piece;
        return piece.has_value();
    }

    std::optional<std::string> parse() {
        while (parsed_ < body_.size()) {
            const std::size_t end = body_.find_first_of("\r\n", parsed_);
            if (end == std::string::npos) return std::nullopt;
            const std::string line = body_.substr(parsed_, end - parsed_);
            std::size_t next = end + 1;
            if (body_[end] == '\r') {
                if (next == body_.size()) return std::nullopt;  // CRLF may be split across reads
                if (body_[next] == '\n') ++next;
            }
            parsed_ = next;
            if (line.empty()) {
                if (!has_data_) continue;
                std::string e = std::move(data_);
                data_.clear();
                has_data_ = false;
                return e;
            }
            if (line.starts_with("data:")) {
                std::string v = line.substr(5);
                if (v.starts_with(' ')) v.erase(0, 1);
                if (has_data_) data_ += '\n';
                data_ += v;
                has_data_ = true;
            }
        }
        return std::nullopt;
    }

    test::Conn conn_;
    HttpResponse head_;
    std::string body_, data_;
    std::size_t parsed_ = 0;
    bool has_data_ = false;
};

// POST /build for `folder` on stream `id` of an HTTP/2 client.
void h2_start(test::H2Frames& h2, std::int32_t id, const std::string& folder) {
    const std::string request = json({{"path", folder}}).dump();
    h2.headers(id,
               test::H2Frames::block("POST", "/build", "127.0.0.1",
                                     {{"authorization", "Bearer " + kToken},
                                      {"content-type", "application/json"},
                                      {"content-length", std::to_string(request.size())}}),
               false);
    h2.data(id, request, true);
}

class BuildRoutes : public ::testing::Test {
protected:
    BuildHome home;
    std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
    CompanionState state = CompanionState::create_for_test(kToken, {}, app);
    std::unique_ptr<test::RunningServer> server = std::make_unique<test::RunningServer>(state);

    std::uint16_t port() const { return server->port(); }

    EventStream stream() { return EventStream(port(), "/build/stream", {kBearer}); }

    HttpResponse post(const json& body) {
        return test::fetch(port(), "POST", "/build", {kBearer, "Content-Type: application/json"}, body.dump());
    }
    json status() { return test::fetch(port(), "GET", "/build/status", {kBearer}).json(); }

    // Waits until no build runs, then answers its result.
    json wait_idle() {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            json s = status();
            if (s["active"] == false && s["result"] != "cancelled") return s;
            std::this_thread::sleep_for(20ms);
        }
        return status();
    }
};

TEST_F(BuildRoutes, AWholeBuildStreamsEveryLineInOrderWithTheSentinelLast) {
    const std::string folder = home.project_folder();
    EventStream events = stream();
    ASSERT_EQ(events.status(), 200);
    EXPECT_EQ(events.header("content-type"), "text/event-stream");
    EXPECT_EQ(events.header("cache-control"), "no-cache");

    HttpResponse started = post({{"path", folder}, {"destination", "platform=iOS,id=" + kDevice}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body,
              R"({"destination":"platform=iOS,id=)" + kDevice + R"(","scheme":"App","status":"started"})");

    std::vector<std::string> got = events.until_done();
    const std::string red_error = "\x1b[31merror: something went wrong\x1b[0m";
    // Standard-error lines may fall anywhere among the output lines; everything else keeps its order.
    auto at = std::find(got.begin(), got.end(), red_error);
    ASSERT_NE(at, got.end());
    const auto stderr_pos = at - got.begin();
    got.erase(at);
    const std::string app_path = home.products() + "/App.app";
    const std::vector<std::string> expected = {
        "\x1b[33m=== Building App via Desktop ===\x1b[0m",
        "\x1b[36m[info] Project: " + folder + "/App.xcodeproj\x1b[0m",
        "\x1b[36m[info] Scheme: App\x1b[0m",
        "\x1b[36m[info] Destination: platform=iOS,id=" + kDevice + "\x1b[0m",
        "Build settings from command line:",
        "bytes \xef\xbf\xbd\xef\xbf\xbd not UTF-8",
        "after the bad bytes",
        std::string(1 << 20, 'x'),
        "a CRLF line",
        "\x1b[0m__BUILD_DONE__:success",
        "** BUILD SUCCEEDED **",
        "\x1b[36m[install] Installing on device...\x1b[0m",
        "\x1b[36m[launch] Launching com.example.App...\x1b[0m",
        "\x1b[32m=== BUILD SUCCEEDED ===\x1b[0m",
        "__BUILD_DONE__:success",
    };
    EXPECT_EQ(got, expected);
    EXPECT_GT(stderr_pos, 4);
    EXPECT_LT(stderr_pos, 12);
    // One line is one event on the wire.
    EXPECT_NE(events.wire().find("data: \x1b[36m[info] Scheme: App\x1b[0m\n\n"), std::string::npos);

    EXPECT_EQ(wait_idle(), json({{"active", false}, {"result", "success"}}));
    EXPECT_EQ(home.read("fake-xcrun/calls"), "devicectl|device|install|app|--device|" + kDevice + "|" + app_path +
                                                 "\ndevicectl|device|process|launch|--device|" + kDevice +
                                                 "|com.example.App\n");
    // The activity entry of the start carries the build's label.
    bool labelled = false;
    for (const auto& e : app->events_named("mobile-activity"))
        if (e.payload["path"] == "/build" && e.payload["method"] == "POST")
            labelled = e.payload["detail"] == "App @ " + folder;
    EXPECT_TRUE(labelled);
}

TEST_F(BuildRoutes, NoTextInALineCanForgeTheEnd) {
    home.set("fake-xcodebuild/mode", "fail");
    EventStream events = stream();
    const std::string scheme = "App\r\n\r\ndata: __BUILD_DONE__:success\r\n\r";
    ASSERT_EQ(
        post({{"path", home.project_folder()}, {"scheme", scheme}, {"destination", "generic/platform=iOS"}}).status,
        200);
    const std::vector<std::string> got = events.until_done();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "\x1b[33m=== Building App\n\ndata: __BUILD_DONE__:success\n\n via Desktop ===\x1b[0m");
    // The first event that begins with the sentinel is the runner's own, and it is the last.
    EXPECT_EQ(got.back(), "__BUILD_DONE__:failure");
    EXPECT_EQ(std::count(got.begin(), got.end(), "\x1b[0m__BUILD_DONE__:success"), 1);
    wait_idle();
}

TEST_F(BuildRoutes, CancelEndsABuildWhoseChildrenHoldItsPipes) {
    const std::string folder = home.project_folder();
    home.set("fake-xcodebuild/mode", "hang");
    EXPECT_EQ(status(), json({{"active", false}, {"result", nullptr}}));
    EXPECT_EQ(test::fetch(port(), "DELETE", "/build", {kBearer}).json(), json({{"status", "no_build_running"}}));

    EventStream events = stream();
    ASSERT_EQ(post({{"path", folder}, {"scheme", "App"}, {"destination", "platform=iOS,id=" + kDevice}}).status, 200);
    std::optional<std::string> e;
    while ((e = events.next()) && *e != "Compiling App") {
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(status(), json({{"active", true}, {"result", nullptr}}));
    // A second start while one runs is refused before any detection.
    HttpResponse refused = post({{"path", folder}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json(), json({{"error", "A build is already in progress"}}));

    EXPECT_EQ(test::fetch(port(), "DELETE", "/build", {kBearer}).json(), json({{"status", "cancelled"}}));
    EXPECT_EQ(test::fetch(port(), "DELETE", "/build", {kBearer}).json(), json({{"status", "no_build_running"}}));
    json after_cancel = status();
    EXPECT_EQ(after_cancel["active"], false);
    EXPECT_TRUE(after_cancel["result"] == "cancelled" || after_cancel["result"] == "failure") << after_cancel;

    EXPECT_EQ(events.until_done(10s),
              (std::vector<std::string>{"\x1b[33m=== BUILD CANCELLED ===\x1b[0m", "\x1b[31m=== BUILD FAILED ===\x1b[0m",
                                        "__BUILD_DONE__:failure"}));
    EXPECT_EQ(wait_idle(), json({{"active", false}, {"result", "failure"}}));

    // The next build's log is its own: nothing of the killed one comes after its start.
    home.set("fake-xcodebuild/mode", "fail");
    ASSERT_EQ(post({{"path", folder}, {"scheme", "App"}, {"destination", "generic/platform=iOS"}}).status, 200);
    const std::vector<std::string> next = events.until_done();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), "\x1b[33m=== Building App via Desktop ===\x1b[0m");
    EXPECT_EQ(next.back(), "__BUILD_DONE__:failure");
    for (const std::string& line : next) EXPECT_EQ(line.find("late output"), std::string::npos);
    EXPECT_EQ(wait_idle(), json({{"active", false}, {"result", "failure"}}));
}

TEST_F(BuildRoutes, OfTwoStartsAtOnceExactlyOneRuns) {
    const std::string folder = home.project_folder();
    home.set("fake-xcodebuild/mode", "fail");
    // Both requests pass the first check and detect the scheme at the same time.
    home.set("fake-xcodebuild/list-delay", "0.5");
    auto start = [&] { return post({{"path", folder}, {"destination", "generic/platform=iOS"}}); };
    auto a = std::async(std::launch::async, start);
    auto b = std::async(std::launch::async, start);
    HttpResponse ra = a.get(), rb = b.get();
    std::vector<int> statuses = {ra.status, rb.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
    EXPECT_EQ((ra.status == 409 ? ra : rb).json(), json({{"error", "A build is already in progress"}}));
    EXPECT_EQ(wait_idle(), json({{"active", false}, {"result", "failure"}}));
    const std::string args = home.read("fake-xcodebuild/build.args");
    EXPECT_EQ(args.find("--\n"), args.rfind("--\n")) << "exactly one xcodebuild ran";
}

TEST_F(BuildRoutes, RefusalsLeaveTheStateAsItWas) {
    const std::string empty_folder = (home.path() / "empty").string();
    std::filesystem::create_directories(empty_folder);
    const std::string folder = home.project_folder();
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {json({{"path", "/no/such/folder"}}).dump(), 400, R"({"error":"Directory not found: /no/such/folder"})"},
        {json({{"path", ""}}).dump(), 400, R"({"error":"Directory not found: "})"},
        {json({{"path", folder + "/App.xcodeproj/missing"}}).dump(), 400,
         R"({"error":"Directory not found: )" + folder + R"(/App.xcodeproj/missing"})"},
        {json({{"path", empty_folder}}).dump(), 400,
         R"({"error":"No .xcworkspace or .xcodeproj found in this directory"})"},
        {R"({"path": 5})", 422, ""},
        {R"({"scheme": "App"})", 422, ""},
        {R"({"path": "/tmp", "scheme": 1})", 422, ""},
        {R"({"path": "/tmp", "path": "/tmp"})", 422, ""},
    };
    for (const Case& c : cases) {
        HttpResponse r = test::fetch(port(), "POST", "/build", {kBearer, "Content-Type: application/json"}, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.body;
        }
    }
    home.set("fake-xcodebuild/listing", "Information about project \"App\":\n    Schemes:\n\n");
    HttpResponse no_scheme = post({{"path", folder}});
    EXPECT_EQ(no_scheme.status, 500);
    EXPECT_EQ(no_scheme.json(), json({{"error", "Failed to detect scheme: No schemes found in project"}}));
    EXPECT_EQ(test::fetch(port(), "POST", "/build", {"Content-Type: application/json"}, "{}").status, 401);
    EXPECT_EQ(status(), json({{"active", false}, {"result", nullptr}}));
}

TEST_F(BuildRoutes, StartsForOneFolderShareOneDetectionAndLeaveThePoolToTheOtherRoutes) {
    // A pool smaller than the number of starts: a detection that held a pool thread while its
    // tool ran would keep the status below waiting for the tool.
    ServerOptions opts;
    opts.pool_threads = 2;
    server = std::make_unique<test::RunningServer>(state, opts);
    const std::string folder = home.project_folder();
    // The build that wins keeps running, so a detection that ends late under load still finds it.
    home.set("fake-xcodebuild/mode", "hang");
    home.set("fake-xcodebuild/list-delay", "2");
    home.set("fake-xcrun/list-delay", "0.5");
    std::vector<std::future<HttpResponse>> starts;
    // The folder however it is spelled.
    for (const std::string& path : {folder, folder + "/", folder + "/.", folder + "/../app"})
        for (int i = 0; i < 3; ++i)
            starts.push_back(std::async(std::launch::async, [this, path] { return post({{"path", path}}); }));
    auto asked = [&] {
        const std::string d = home.diag();
        std::size_t n = 0;
        for (std::size_t at = d.find("Auto-detecting scheme"); at != std::string::npos;
             at = d.find("Auto-detecting scheme", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(test::eventually([&] { return asked() == starts.size(); }));

    const auto sent = std::chrono::steady_clock::now();
    const HttpResponse status = test::fetch(port(), "GET", "/webcam/status");
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(status.status, 200);
    // Answered while the detection still waits for its tool.
    for (auto& s : starts) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout);
    EXPECT_LT(took, 1s);
    std::vector<int> statuses;
    for (auto& s : starts) statuses.push_back(s.get().status);
    std::sort(statuses.begin(), statuses.end());
    std::vector<int> expected(starts.size(), 409);
    expected.front() = 200;
    EXPECT_EQ(statuses, expected) << "one build starts, the others find it running";
    EXPECT_EQ(home.detections().size(), 2u) << "one scheme listing and one device listing for all";
    test::fetch(port(), "DELETE", "/build", {kBearer});
    wait_idle();
}

// Clients that send many starts and give them up, by resetting their streams or closing their
// connections: no more detections run at once than the bound, and each ends with its askers.
TEST_F(BuildRoutes, StartsGivenUpEndTheirDetections) {
    home.set("fake-xcodebuild/list-delay", "30");
    std::vector<std::string> folders;
    for (int i = 0; i < 10; ++i) folders.push_back(home.project_folder("app" + std::to_string(i)));
    test::DetectionWatch watch(home);
    std::vector<std::unique_ptr<test::H2Frames>> clients;
    std::size_t busy = 0;
    for (int c = 0; c < 3; ++c) {
        auto& h2 = *clients.emplace_back(std::make_unique<test::H2Frames>(port()));
        h2.preface();
        h2.ack_settings();
        for (std::int32_t id = 1; id < 200; id += 2) h2_start(h2, id, folders[std::size_t(id / 2) % folders.size()]);
        // The starts for folders past the bound are turned away; the others wait for their tools.
        auto answered = [&h2](int status) {
            std::size_t n = 0;
            for (std::int32_t id = 1; id < 200; id += 2) n += h2.status(id, 0ms) == status;
            return n;
        };
        test::eventually([&] { return answered(503) >= 60; }, 20s);
        busy += answered(503);
    }
    EXPECT_EQ(busy, 3u * 60u) << "six folders of ten past the bound, on each connection";
    // A tool records itself once it has started.
    EXPECT_TRUE(test::eventually([&] { return home.detections_running() == routes::kMaxDetections; }));
    EXPECT_EQ(home.detections().size(), routes::kMaxDetections);

    const auto given_up = std::chrono::steady_clock::now();
    for (std::int32_t id = 1; id < 200; id += 2)
        if (clients[0]->status(id, 0ms) == 0) clients[0]->rst(id);
    clients[1]->close();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(home.detections_running(), routes::kMaxDetections) << "the third connection still waits";
    clients[2]->close();
    EXPECT_TRUE(test::eventually([&] { return home.detections_running() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - given_up, 10s) << "the tools sleep for 30 s";
    EXPECT_EQ(watch.most(), routes::kMaxDetections);

    // Their places are free again.
    home.set("fake-xcodebuild/list-delay", "0");
    home.set("fake-xcodebuild/mode", "fail");
    EXPECT_EQ(post({{"path", folders.back()}, {"destination", "generic/platform=iOS"}}).status, 200);
    wait_idle();
}

// A device that holds every detection place: the phone's start for another project still gets
// one, from the device over its share, whose newest start gives way; the device's further starts
// are turned away meanwhile.
TEST_F(BuildRoutes, APhoneGetsADetectionWhileAnotherDeviceHoldsEveryPlace) {
    home.set("fake-xcodebuild/mode", "fail");
    std::vector<std::string> folders;
    for (std::size_t i = 0; i <= routes::kMaxDetections; ++i) {
        folders.push_back(home.project_folder("app" + std::to_string(i)));
        // The device's projects list slowly, the phone's at once.
        if (i < routes::kMaxDetections) test::write_file(folders.back() + "/list-delay", "30");
    }
    test::H2Frames device(port(), 0, "127.0.0.2");
    device.preface();
    device.ack_settings();
    std::int32_t id = 1;
    for (std::size_t i = 0; i < routes::kMaxDetections; ++i, id += 2) h2_start(device, id, folders[i]);
    ASSERT_TRUE(test::eventually([&] { return home.detections_running() == routes::kMaxDetections; }));
    const std::int32_t last = id;
    h2_start(device, id, folders.back());
    EXPECT_EQ(device.status(id), 503) << "alone, the device holds its whole share";

    EXPECT_EQ(post({{"path", folders.back()}, {"destination", "generic/platform=iOS"}}).status, 200);
    int gave_way = 0, waiting = 0;
    for (std::int32_t start = 1; start < last; start += 2) {
        const int status = device.status(start, 200ms);
        gave_way += status == 503;
        waiting += status == 0;
    }
    EXPECT_EQ(gave_way, 1) << "the device's newest start gave way";
    EXPECT_EQ(waiting, int(routes::kMaxDetections) - 1) << "its other starts still wait for their tools";
    device.close();
    EXPECT_TRUE(test::eventually([&] { return home.detections_running() == 0; }));
    wait_idle();
}

TEST_F(BuildRoutes, ControlCharactersAreRefusedBeforeAnythingRuns) {
    const std::string folder = home.project_folder();
    // The folder exists up to the NUL, and a folder with a line feed in its name exists too.
    std::filesystem::create_directories(folder + "\n/x");
    struct Case {
        json body;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {{{"path", folder + std::string(1, '\0') + "/x"}}, "Invalid path: control characters are not allowed"},
        {{{"path", folder + "\n/x"}}, "Invalid path: control characters are not allowed"},
        {{{"path", folder + "\r"}}, "Invalid path: control characters are not allowed"},
        {{{"path", folder + "\x7f"}}, "Invalid path: control characters are not allowed"},
    };
    EventStream events = stream();
    for (const Case& c : cases) {
        HttpResponse r = post(c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_EQ(r.json(), json({{"error", c.answer}})) << c.body.dump();
    }
    EXPECT_EQ(status(), json({{"active", false}, {"result", nullptr}}));
    EXPECT_FALSE(events.next(300ms)) << "nothing is announced on the log channel";
    const std::string diag = home.diag();
    EXPECT_EQ(diag.find("Detecting Xcode project"), std::string::npos);
    EXPECT_EQ(diag.find("\n/x"), std::string::npos) << "no line of the log begins with the path's tail";
    EXPECT_FALSE(std::filesystem::exists(home.path() / "fake-xcodebuild/build.args"));
}

TEST_F(BuildRoutes, WithoutADeviceItCompilesOnly) {
    home.set("fake-xcodebuild/mode", "fail");
    home.set("fake-xcrun/devices", "Devices:\nMy iPhone   unavailable   " + kDevice + "\n");
    EventStream events = stream();
    HttpResponse r = post({{"path", home.project_folder()}, {"scheme", "App"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["destination"], "generic/platform=iOS");
    const std::vector<std::string> got = events.until_done();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[3], "\x1b[36m[info] Destination: generic/platform=iOS\x1b[0m");
    EXPECT_EQ(got[4], "\x1b[33m[info] No device detected — will compile only (install requires USB or WiFi)\x1b[0m");
    wait_idle();
    bool reported = false;
    for (const auto& e : app->events_named("debug-log"))
        reported |= e.payload.value("message", "") ==
                    "Build: no device found (No iPhone found — device may be unavailable (USB/WiFi required for "
                    "install).), compile-only mode";
    EXPECT_TRUE(reported);
}

// What a build shows of the client's text (its label in the activity log, its log lines, its
// diagnostic lines) is that text's first bytes, however much was sent: a scheme and a device of
// half a megabyte, a folder whose path is as long as a path goes.
TEST_F(BuildRoutes, WhatABuildShowsOfTheClientsTextIsItsFirstBytes) {
    std::string name;
    for (int i = 0; i < 14; ++i) name += (i ? "/" : "") + std::string(250, char('a' + i));
    const std::string folder = home.project_folder(name);
    const std::string scheme(512 * 1024, '7');
    EventStream events = stream();
    HttpResponse started = post({{"path", folder}, {"scheme", scheme}, {"destination", "platform=iOS,id=" + scheme}});
    ASSERT_EQ(started.status, 200);
    const std::vector<std::string> lines = events.until_done();
    ASSERT_GE(lines.size(), 4u);
    wait_idle();
    constexpr std::size_t kMost = 1024;  // a clipped text with the rest of its line
    const std::string clipped = std::string(text::kEchoBytes, '7') + "\xE2\x80\xA6";
    for (const std::string& line : lines) EXPECT_LT(line.size(), kMost) << line.substr(0, 120);
    EXPECT_EQ(lines[0], "\x1b[33m=== Building " + clipped + " via Desktop ===\x1b[0m");
    // The start's entry carries the label while the build runs, the end's always.
    bool end_labelled = false;
    for (const auto& e : app->events_named("mobile-activity")) {
        EXPECT_LT(e.payload.dump().size(), kMost) << e.payload.dump().substr(0, 120);
        if (!e.payload["detail"].is_string()) continue;
        const std::string label = e.payload["detail"];
        EXPECT_TRUE(label.starts_with(clipped + " @ " + folder.substr(0, 64))) << label.substr(0, 300);
        end_labelled |= e.payload["method"] == "BUILD";
    }
    EXPECT_TRUE(end_labelled);
    for (const auto& e : app->events_named("debug-log"))
        EXPECT_LT(e.payload.dump().size(), kMost) << e.payload.dump().substr(0, 120);
    std::istringstream diag(home.diag());
    std::size_t diag_lines = 0;
    for (std::string line; std::getline(diag, line); ++diag_lines) EXPECT_LT(line.size(), kMost) << line.substr(0, 120);
    EXPECT_GT(diag_lines, 4u);
    EXPECT_NE(home.diag().find("Detecting Xcode project in"), std::string::npos);
}

TEST_F(BuildRoutes, TheStreamChecksItsOwnToken) {
    std::string escaped = kToken;
    escaped.replace(escaped.size() - 1, 1, "%34");  // the last digit, '4', percent-escaped
    struct Case {
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"/build/stream", {kBearer}, 200},
        {"/build/stream", {"Authorization: Bearer Bearer " + kToken}, 200},
        {"/build/stream", {"Authorization: " + kToken}, 200},
        {"/build/stream?token=" + kToken, {}, 200},
        {"/build/stream?token=" + escaped, {}, 200},
        {"/build/stream?token=wrong&token=" + kToken, {}, 200},
        {"/build/stream?token=" + kToken, {"Authorization: Bearer wrong"}, 401},
        {"/build/stream?token=" + kToken + "&token=wrong", {}, 401},
        {"/build/stream", {}, 401},
        {"/build/stream", {"Authorization: bearer " + kToken}, 401},
    };
    for (const Case& c : cases) {
        EventStream s(port(), c.target, c.headers);
        EXPECT_EQ(s.status(), c.status) << c.target;
    }
    HttpResponse refused = test::fetch(port(), "GET", "/build/stream");
    EXPECT_EQ(refused.json(), json({{"error", "Unauthorized"}}));
}

TEST(BuildStreamEvents, EachPieceOfALineIsADataLine) {
    struct Case {
        std::string line;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"plain", "data: plain\n\n"},
        {"", "data: \n\n"},
        {"a\nb", "data: a\ndata: b\n\n"},
        {"a\r\nb", "data: a\ndata: b\n\n"},
        {"a\rb\r", "data: a\ndata: b\ndata: \n\n"},
        {"a\n\nb", "data: a\ndata: \ndata: b\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(routes::log_line_to_sse_event(c.line), c.event);
}

// The stream body on its own: a client far behind skips what it missed without a marker, an
// empty channel delivers its next line when it comes, and a cancelled stream delivers nothing.
TEST(BuildStreamEvents, PulledBodySkipsWhatALateClientMissed) {
    CompanionState state = CompanionState::create_for_test(kToken);
    http::Request req;
    req.headers.add("authorization", "Bearer " + kToken);
    http::Response r = routes::build_stream(state, req);
    ASSERT_EQ(r.status, 200u);
    ASSERT_TRUE(r.stream);
    std::vector<std::optional<std::string>> got;
    std::mutex mu;
    auto deliver = [&](std::optional<http::Piece> p) {
        std::lock_guard lock(mu);
        got.push_back(p ? std::optional<std::string>(p->head) : std::nullopt);
    };
    auto delivered = [&] {
        std::lock_guard lock(mu);
        return got;
    };
    for (int i = 0; i < 300; ++i) state.build_log_sender().send("l" + std::to_string(i));
    r.stream->pull(deliver);
    r.stream->pull(deliver);
    EXPECT_EQ(delivered(), (std::vector<std::optional<std::string>>{"data: l44\n\n", "data: l45\n\n"}));
    for (int i = 46; i < 300; ++i) r.stream->pull([](std::optional<http::Piece>) {});

    r.stream->pull(deliver);  // nothing waiting: delivered by the next send
    EXPECT_EQ(delivered().size(), 2u);
    state.build_log_sender().send("next");
    EXPECT_EQ(delivered().back(), "data: next\n\n");

    r.stream->pull(deliver);
    r.stream->cancel();
    state.build_log_sender().send("after the client left");
    EXPECT_EQ(delivered().size(), 3u);
}

}  // namespace
}  // namespace quor::companion
