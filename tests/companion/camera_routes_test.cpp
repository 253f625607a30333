// The camera routes over real HTTP on 127.0.0.1, capturing through the fake ffmpeg (the real
// ffmpeg behind it encodes a moving test picture).

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "companion/camera/routes.h"
#include "companion/camera/capture.h"
#include "fake_ffmpeg.h"
#include "http_test_support.h"
#include "testlib/eventually.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::fetch;
using test::RunningServer;

const std::string kToken = std::string(40, 'a') + std::string(24, 'b');
// Must stay below kToken: globals in one source file are initialised from top to bottom, and this
// one copies the token's text.
const std::string kBearer = "Authorization: Bearer " + kToken;

// A viewer of GET /stream: reads the head, then undoes the chunked framing and checks every
// multipart part byte for byte as it takes it.
class Viewer {
public:
    // Connects, sends the request and returns once the head has been read, so a constructed viewer
    // already has its answer. A receive_buffer above 0 is used to make a viewer whose connection
    // fills up early.
    Viewer(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers = {},
           int receive_buffer = 0)
        : conn_(port, receive_buffer) {
        // When sending fails, status stays 0, which matches no expected status, so the test's own
        // check reports it.
        if (!conn_.send(test::make_request("GET", target, headers))) return;
        // Reading stops after the head, because a stream's body has no end to wait for; the body
        // is left for part().
        const test::HttpResponse r = conn_.read(20s, /*head=*/true);
        status = r.status;
        head = r.head;
    }

    // The whole head's header lines, in order, names lower-cased.
    std::vector<std::pair<std::string, std::string>> header_lines() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(head);
        std::string line;
        std::getline(in, line);  // the status line
        while (std::getline(in, line)) {
            // getline splits at the line feed and leaves the carriage return on the line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            // Every line after the status line must have the form "name: value"; colon + 2 steps
            // over the colon and one blank.
            out.emplace_back(name, line.substr(colon + 2));
        }
        return out;
    }

    // The next part's JPEG; nullopt when none came in time or the connection ended.
    std::optional<std::string> part(std::chrono::milliseconds timeout = 30s) {
        static const std::string kHead = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
        // One deadline covers the whole call. Each round waits only for what is left of it, so
        // many small chunks cannot stretch the time.
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // body_ begins at a part's first byte, as a finished part is erased together with its
            // line end. The first blank line found is therefore the end of a part header and not
            // bytes inside a JPEG. Looking here before reading also returns a part that came in
            // along with the one before it.
            const std::size_t eoh = body_.find("\r\n\r\n");
            if (eoh != std::string::npos) {
                EXPECT_EQ(body_.substr(0, kHead.size()), kHead) << "part header";
                const std::string digits = body_.substr(kHead.size(), eoh - kHead.size());
                // The length must be plain decimal without leading zeros: "0" and "5000" pass,
                // "05000" does not.
                EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                            (digits == "0" || digits[0] != '0'))
                    << digits;
                const std::size_t len = std::stoul(digits);
                // Chunks need not match parts, so this waits for the blank line (4), the picture
                // and the closing line end (2). With a length of 5000 the fixed header text takes
                // 51 bytes and the digits 4, so eoh is 55, the picture starts at 59 and 5061 bytes
                // are needed.
                if (body_.size() >= eoh + 4 + len + 2) {
                    std::string jpeg = body_.substr(eoh + 4, len);
                    EXPECT_EQ(body_.substr(eoh + 4 + len, 2), "\r\n") << "part end";
                    body_.erase(0, eoh + 4 + len + 2);
                    return jpeg;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // The cast drops fractions, so less than a millisecond left counts as none. Bytes of
            // an unfinished part stay in body_, and the next call carries on from them.
            if (left <= 0ms) return std::nullopt;
            std::optional<std::string> piece = conn_.chunk(left);
            if (!piece) return std::nullopt;
            body_ += *piece;
        }
    }

    // True when the server ended the connection within the time (what arrives is kept).
    bool ended_within(std::chrono::milliseconds t) { return conn_.ended_within(t); }

    int status = 0;
    std::string head;

private:
    test::Conn conn_;
    std::string body_;
};

// Checks the markers only: a JPEG starts with FF D8 and ends with FF D9. Having more than 4 bytes
// means the two markers cannot overlap and leaves something between them.
bool is_jpeg(const std::string& b) {
    return b.size() > 4 && b.compare(0, 2, "\xFF\xD8") == 0 && b.compare(b.size() - 2, 2, "\xFF\xD9") == 0;
}

class CameraRoutesTest : public test::CameraTest {
protected:
    CameraRoutesTest() : CameraTest(kToken) {}

    std::string stream_target() const { return "/stream?token=" + kToken; }
    // A stream holds one receiver on the frame channel while it is being served, so this count
    // shows when a viewer was added or released.
    std::size_t viewers() const { return state.frame_sender().receiver_count(); }
};

TEST_F(CameraRoutesTest, ThreeViewersGetTheSameValidParts) {
    // Declared before the viewers, so it is destroyed after them and their connections close while
    // the server still runs.
    RunningServer srv(state);
    std::vector<std::unique_ptr<Viewer>> vs;
    for (int i = 0; i < 3; ++i) vs.push_back(std::make_unique<Viewer>(srv.port(), stream_target()));
    for (auto& v : vs) {
        ASSERT_EQ(v->status, 200);
        const auto lines = v->header_lines();
        // Stops the test here when headers are missing, since the next lines index the first
        // three.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0],
                  (std::pair<std::string, std::string>{"content-type", "multipart/x-mixed-replace; boundary=--frame"}));
        EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"cache-control", "no-cache, no-store"}));
        EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{"connection", "keep-alive"}));
    }
    ASSERT_TRUE(eventually([&] { return viewers() == 3; }));
    // The viewers subscribed in turn, so the last one's first frame reached all three; from it
    // on, all see the same frames in the same order, byte for byte.
    std::vector<std::string> last_seen;
    // Eight parts from the viewer that joined last are the reference for the other two.
    for (int k = 0; k < 8; ++k) {
        auto p = vs[2]->part();
        ASSERT_TRUE(p) << "part " << k;
        ASSERT_TRUE(is_jpeg(*p));
        last_seen.push_back(*p);
    }
    // The viewers are lined up by comparing picture bytes, which works only when neighbouring
    // frames differ.
    EXPECT_NE(last_seen[0], last_seen[1]) << "the test picture moves, so equal parts are one frame";
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> seen;
        // Reads and discards parts until one equals the reference's first, keeping just the latest
        // in seen. A viewer that joined three frames earlier drops three and matches on the
        // fourth. After 60 parts without a match the loop gives up, and the comparison below
        // fails.
        for (int k = 0; k < 60 && (seen.empty() || seen.front() != last_seen.front()); ++k) {
            auto p = vs[i]->part();
            ASSERT_TRUE(p) << "viewer " << i;
            seen = {*p};
        }
        // The matching part is already in seen, so seven more are read to make up the eight.
        while (seen.size() < last_seen.size()) {
            auto p = vs[i]->part();
            ASSERT_TRUE(p) << "viewer " << i;
            seen.push_back(*p);
        }
        EXPECT_EQ(seen, last_seen) << "viewer " << i;
    }
    EXPECT_EQ(fake.captures(), 1) << "the viewers share one capture";
}

TEST_F(CameraRoutesTest, StartTwiceRunsOneChildAndStopAnswersAfterItExited) {
    RunningServer srv(state);
    for (int i = 0; i < 2; ++i) {
        auto r = fetch(srv.port(), "POST", "/webcam/start", {kBearer});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"status":"started"})");
    }
    // The child is remembered before the stop, as the test needs its process number afterwards to
    // see that it is gone.
    const int pid = state.lock()->ffmpeg_child->pid();
    ASSERT_TRUE(eventually([&] { return fake.calls().size() >= 1; }));
    EXPECT_EQ(fake.captures(), 1);
    // This route is asked without a token and the whole text is compared, so an added member would
    // fail here.
    EXPECT_EQ(
        fetch(srv.port(), "GET", "/webcam/status").body,
        R"({"running":true,"settings":{"audio_device":"0","framerate":15,"resolution":"640x480","video_device":"0"}})");

    auto r = fetch(srv.port(), "POST", "/webcam/stop", {kBearer});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"stopped"})");
    EXPECT_NE(::kill(pid, 0), 0) << "the child was gone before the answer";
    EXPECT_EQ(json::parse(fetch(srv.port(), "GET", "/webcam/status").body)["running"], false);
    EXPECT_EQ(fetch(srv.port(), "POST", "/webcam/stop", {kBearer}).body, R"({"status":"stopped"})");
    EXPECT_EQ(fetch(srv.port(), "POST", "/webcam/start").status, 401);
}

TEST_F(CameraRoutesTest, StopKeepsViewersConnectedAndAStartResumesTheirParts) {
    RunningServer srv(state);
    // No start request comes first: the GET itself starts the capture. That is the first of the
    // two captures counted at the end.
    Viewer v(srv.port(), stream_target());
    ASSERT_EQ(v.status, 200);
    ASSERT_TRUE(v.part());
    ASSERT_EQ(fetch(srv.port(), "POST", "/webcam/stop", {kBearer}).status, 200);
    // Frames the child wrote before it was killed may still come; then the stream falls quiet.
    int late = 0;
    while (v.part(1500ms)) ASSERT_LT(++late, 30) << "parts keep coming after the stop";
    // part() returns nullopt both for a quiet stream and for a closed connection, so the end of
    // the loop above does not say which it was; this check tells them apart.
    EXPECT_FALSE(v.ended_within(500ms)) << "the viewer stays connected";
    // The receiver is still registered, which is how frames from a later capture can reach this
    // same connection.
    EXPECT_EQ(viewers(), 1u);

    ASSERT_EQ(fetch(srv.port(), "POST", "/webcam/start", {kBearer}).status, 200);
    auto p = v.part();
    ASSERT_TRUE(p) << "the old connection gets the new capture's frames";
    EXPECT_TRUE(is_jpeg(*p));
    EXPECT_EQ(fake.captures(), 2);
}

TEST_F(CameraRoutesTest, AMissingProgramGivesBothFailureAnswers) {
    // Set before the server starts, so no request can run with the working program.
    programs().ffmpeg = {home.path().string()};  // a folder: it exists but cannot run
    RunningServer srv(state);
    auto start = fetch(srv.port(), "POST", "/webcam/start", {kBearer});
    EXPECT_EQ(start.status, 500);
    EXPECT_EQ(start.body, R"({"error":"Failed to spawn ffmpeg: Permission denied","status":"error"})");
    // Both routes report the same spawn failure in different bodies: the start adds a status
    // member, the stream puts its own words in front and has only the error.
    auto stream = fetch(srv.port(), "GET", stream_target());
    EXPECT_EQ(stream.status, 500);
    EXPECT_EQ(stream.body, R"({"error":"Failed to start capture: Failed to spawn ffmpeg: Permission denied"})");
    auto devices = fetch(srv.port(), "GET", "/webcam/devices", {kBearer});
    EXPECT_EQ(devices.status, 500);
    EXPECT_EQ(devices.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(devices.body, "Failed to run ffmpeg: Permission denied");
    // The failed stream request must not leave its receiver behind.
    EXPECT_EQ(viewers(), 0u);
}

// Escapes every byte, also those that need none, so the query holds no plain character of the
// token: "a" is 0x61 and becomes "%61". The loop variable is unsigned because a negative char
// would give a negative index into hex.
std::string percent_escaped(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) out += std::string("%") + hex[c >> 4] + hex[c & 15];
    return out;
}

TEST_F(CameraRoutesTest, StreamTokenFromTheHeaderElseTheQuery) {
    RunningServer srv(state);
    // As long as the real token, so it is refused for its content and not for its length.
    const std::string wrong(64, 'f');
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    // A readable Authorization header decides alone, even when its token is wrong or empty; the
    // query counts only when the header is absent or ignored. The order of the rows matters,
    // because the four refused ones at the top are those that can show that a refusal starts no
    // capture.
    const std::vector<Case> cases = {
        {"nothing offered", "/stream", {}, 401},
        {"a wrong query token", "/stream?token=" + wrong, {}, 401},
        {"the header decides even when wrong", stream_target(), {"Authorization: Bearer " + wrong}, 401},
        {"an empty header token decides too", stream_target(), {"Authorization: Bearer "}, 401},
        {"the token without its prefix", "/stream", {"Authorization: " + kToken}, 200},
        {"every leading prefix is removed", "/stream", {"Authorization: Bearer Bearer " + kToken}, 200},
        {"a header with a byte above 0x7E is ignored", stream_target(), {"Authorization: Bearer \xC3\xA9"}, 200},
        {"the last of repeated query keys counts", "/stream?token=" + wrong + "&token=" + kToken, {}, 200},
        {"... in either order", "/stream?token=" + kToken + "&token=" + wrong, {}, 401},
        {"percent escapes are decoded first", "/stream?x=1&token=" + percent_escaped(kToken), {}, 200},
        {"a longer token is not a match", "/stream?token=" + kToken + "0", {}, 401},
    };
    // From the first accepted row on, a capture is running and streaming stays true, so later
    // refusals can no longer be checked this way.
    bool started = false;
    for (const auto& c : cases) {
        Viewer v(srv.port(), c.target, c.headers);
        EXPECT_EQ(v.status, c.status) << c.name;
        started = started || c.status == 200;
        if (!started) {
            EXPECT_FALSE(state.lock()->streaming) << "a refused request starts nothing: " << c.name;
        }
    }
}

TEST_F(CameraRoutesTest, ASlowViewerLagsWithoutHoldingBackTheOthersOrBeingDropped) {
    // Large frames, so the stalled viewer's socket buffers fill and the server's write to it
    // waits, far longer than the write time-out.
    state.lock()->capture_settings.resolution = "1920x1080";
    ServerOptions o;
    // Much shorter than the time the slow viewer stalls, so a server that applied this limit to a
    // waiting stream write would drop it and fail the test.
    o.limits.io_timeout = 300ms;
    RunningServer srv(state, o);
    Viewer fast(srv.port(), stream_target());
    // A small receive buffer fills after little data, so the server's writes to this viewer soon
    // have to wait.
    Viewer slow(srv.port(), stream_target(), {}, /*receive_buffer=*/4096);
    ASSERT_EQ(fast.status, 200);
    ASSERT_EQ(slow.status, 200);
    // One whole part proves that the slow viewer was subscribed and being served before it stalls.
    ASSERT_TRUE(slow.part());
    // The slow viewer stops reading. The fast one keeps getting every frame, well past what the
    // channel and the socket buffers hold, so nothing waited for the slow one.
    std::map<std::string, int> order;  // frame -> its place in the fast viewer's stream
    std::string last;
    for (int k = 0; k < 150; ++k) {
        auto p = fast.part();
        ASSERT_TRUE(p) << "part " << k;
        // emplace keeps the first place when the same bytes come twice.
        order.emplace(*p, k);
        last = *p;
    }
    // Reading again, the slow viewer gets whole parts, skips frames it lost and catches up.
    int previous = -1, skipped = 0;
    bool caught_up = false;
    // The limit of 300 parts ends the test with a failure when the last frame the fast viewer saw
    // does not turn up.
    for (int read = 0; read < 300 && !caught_up; ++read) {
        auto p = slow.part();
        ASSERT_TRUE(p) << "the slow viewer is still connected";
        ASSERT_TRUE(is_jpeg(*p));
        auto at = order.find(*p);
        if (at == order.end()) continue;  // from before the fast viewer's first part
        // Counts the places jumped over: going from 10 to 14 adds 14 - 10 - 1 = 3. The first frame
        // found has nothing to compare with, so previous starts at -1 and no gap is counted for
        // it.
        if (previous >= 0 && at->second > previous + 1) skipped += at->second - previous - 1;
        previous = at->second;
        caught_up = *p == last;
    }
    EXPECT_TRUE(caught_up);
    EXPECT_GT(skipped, 0) << "it lagged: the frames it fell behind by were dropped for it alone";
}

TEST_F(CameraRoutesTest, AViewerThatLeavesIsReleasedAlsoWhileNothingIsCaptured) {
    RunningServer srv(state);
    {
        // The viewer lives in its own block, so its connection closes at the closing brace, before
        // the count is checked.
        Viewer v(srv.port(), stream_target());
        ASSERT_TRUE(v.part());
        EXPECT_EQ(viewers(), 1u);
    }
    EXPECT_TRUE(eventually([&] { return viewers() == 0; })) << "left while frames flow";

    {
        Viewer v(srv.port(), stream_target());
        ASSERT_TRUE(v.part());
        // After the stop no new frames are sent, so a failing write cannot tell the server that
        // this viewer has left; the release has to come about without one.
        ASSERT_EQ(fetch(srv.port(), "POST", "/webcam/stop", {kBearer}).status, 200);
        EXPECT_EQ(viewers(), 1u);
    }
    EXPECT_TRUE(eventually([&] { return viewers() == 0; })) << "and left while the capture was stopped";
}

TEST_F(CameraRoutesTest, DevicesInRouteOrder) {
    RunningServer srv(state);
    auto r = fetch(srv.port(), "GET", "/webcam/devices", {kBearer});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The text is compared unparsed, since parsing would lose the order: this route puts
    // videoDevices first, while the webcam_devices command puts audioDevices first.
    EXPECT_EQ(
        r.body,
        R"({"videoDevices":[{"index":"0","name":"Built-in Camera"},{"index":"1","name":"Capture screen 0"}],)"
        R"("audioDevices":[{"index":"0","name":"Built-in Microphone"},{"index":"1","name":"USB Audio [Studio]"}]})");
    fake.set_listing("");
    EXPECT_EQ(fetch(srv.port(), "GET", "/webcam/devices", {kBearer}).body, R"({"videoDevices":[],"audioDevices":[]})");
    EXPECT_EQ(fetch(srv.port(), "GET", "/webcam/devices").status, 401);
}

TEST_F(CameraRoutesTest, StatusAndFullStatus) {
    RunningServer srv(state);
    auto open = fetch(srv.port(), "GET", "/webcam/status");
    EXPECT_EQ(open.status, 200);
    // The open status must not contain the token anywhere; the full one, which does, asks for it
    // first.
    EXPECT_EQ(open.body.find(kToken), std::string::npos);
    EXPECT_EQ(fetch(srv.port(), "GET", "/webcam/status/full").status, 401);
    auto full = fetch(srv.port(), "GET", "/webcam/status/full", {kBearer});
    ASSERT_EQ(full.status, 200);
    const json j = json::parse(full.body);
    const std::string url = j["streamURL"];
    EXPECT_EQ(j["mjpegURL"], url);
    EXPECT_EQ(url.substr(url.find(':', 7)), ":" + std::to_string(srv.port()) + "/stream?token=" + kToken)
        << "the bound port, not the first one tried";
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_EQ(j["token"], kToken);
    // Asking for the status starts no capture.
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(full.body.substr(0, 12), R"({"mjpegURL":)");
    EXPECT_NE(full.body.find(R"("running":false,"settings":{"audio_device":"0","framerate":15,)"), std::string::npos);
}

// Each row is sent as the body of POST /webcam/configure, starting from the same settings.
TEST_F(CameraRoutesTest, ConfigureTable) {
    RunningServer srv(state);
    const WebcamSettings start{"0", "0", "640x480", 15};
    struct Case {
        const char* name;
        std::string body;
        // 400 stands for text that is not JSON and for values the handler refuses; 422 stands for
        // valid JSON whose types or shape do not fit.
        int status;
        // An empty string leaves a refusal's body unchecked, as in the 422 rows and the one that
        // is not JSON.
        std::string error;     // the handler's own 400 text
        WebcamSettings after;  // in memory, afterwards
        bool saved;            // settings.json now holds `after`
    };
    const std::string video_msg = "Invalid video device index (must be numeric)";
    const std::string res_msg = "Invalid resolution. Must be one of: 640x480, 1280x720, 1920x1080";
    const std::string fps_msg = "Invalid framerate. Must be one of: 15, 24, 30, 60";
    // An array fills the fields by position: video, audio, resolution, frame rate, so
    // ["2",null,"1280x720",30] gives "2", keeps audio at "0" and sets the other two. Null keeps a
    // value and unknown keys are ignored. A digit outside ASCII, here U+0661, is no device number.
    // 30.0 is refused for its fraction part although its value is whole, and 4294967296 is 2 to
    // the power of 32, one more than 32 unsigned bits can hold.
    const std::vector<Case> cases = {
        {"empty object", "{}", 200, "", start, true},
        {"all null", R"({"videoDevice":null,"audioDevice":null,"resolution":null,"framerate":null})", 200, "", start,
         true},
        {"snake_case keys are other keys", R"({"video_device":"5","frame_rate":60})", 200, "", start, true},
        {"a partial change", R"({"framerate":60})", 200, "", {"0", "0", "640x480", 60}, true},
        {"everything, leading zeros kept",
         R"({"videoDevice":"007","audioDevice":"1","resolution":"1920x1080","framerate":24})",
         200,
         "",
         {"007", "1", "1920x1080", 24},
         true},
        {"an array of four", R"(["2",null,"1280x720",30])", 200, "", {"2", "0", "1280x720", 30}, true},
        {"empty device", R"({"videoDevice":""})", 400, video_msg, start, false},
        {"device with a blank", R"({"videoDevice":" 1"})", 400, video_msg, start, false},
        {"device with a sign", R"({"videoDevice":"+1"})", 400, video_msg, start, false},
        {"device with a letter", R"({"videoDevice":"1a"})", 400, video_msg, start, false},
        {"device in other digits", "{\"videoDevice\":\"\u0661\"}", 400, video_msg, start, false},
        {"both devices bad: video reported", R"({"videoDevice":"x","audioDevice":"y"})", 400, video_msg, start, false},
        {"bad audio device", R"({"audioDevice":"-"})", 400, "Invalid audio device index (must be numeric)", start,
         false},
        {"upper-case X", R"({"resolution":"1280X720"})", 400, res_msg, start, false},
        {"trailing blank", R"({"resolution":"1280x720 "})", 400, res_msg, start, false},
        {"a valid device stays applied before a bad resolution",
         R"({"videoDevice":"1","resolution":"800x600"})",
         400,
         res_msg,
         {"1", "0", "640x480", 15},
         false},
        {"frame rate 0", R"({"framerate":0})", 400, fps_msg, start, false},
        {"frame rate 25", R"({"framerate":25})", 400, fps_msg, start, false},
        {"frame rate 120", R"({"framerate":120})", 400, fps_msg, start, false},
        {"device as a number", R"({"videoDevice":0})", 422, "", start, false},
        {"frame rate as a string", R"({"framerate":"30"})", 422, "", start, false},
        {"frame rate with a fraction", R"({"framerate":30.0})", 422, "", start, false},
        {"frame rate too large", R"({"framerate":4294967296})", 422, "", start, false},
        {"an array of three", R"(["1","1","640x480"])", 422, "", start, false},
        {"a string", R"("1")", 422, "", start, false},
        {"a repeated key", R"({"framerate":15,"framerate":60})", 422, "", start, false},
        {"not JSON", "{", 400, "", start, false},
    };
    const fs::path file = home.path() / ".pelko-webcam" / "settings.json";
    for (const auto& c : cases) {
        // Each row starts from the same settings and without a file, so what is found afterwards
        // was done by this row's request alone.
        state.lock()->capture_settings = start;
        fs::remove(file);
        auto r = fetch(srv.port(), "POST", "/webcam/configure", {kBearer, "Content-Type: application/json"}, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 200) {
            // dump() writes members in alphabetical order, so comparing text also pins settings
            // before status.
            EXPECT_EQ(r.body, json({{"settings", settings_json(c.after)}, {"status", "ok"}}).dump()) << c.name;
        }
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.name;
        }
        // Checked for refused rows too: a refusal may leave an earlier valid field applied in
        // memory, but it writes no file.
        EXPECT_EQ(state.lock()->capture_settings, c.after) << c.name;
        EXPECT_EQ(fs::exists(file), c.saved) << c.name;
        if (c.saved) {
            // The file must match the serialiser's text byte for byte, not just parse to the same
            // values.
            EXPECT_EQ(test::read_file(file), *settings_file_text(c.after)) << c.name;
        }
    }
    // The body is valid, so only the content type can be the reason for the 415.
    auto wrong_type = fetch(srv.port(), "POST", "/webcam/configure", {kBearer, "Content-Type: text/plain"}, "{}");
    EXPECT_EQ(wrong_type.status, 415);
    EXPECT_EQ(fetch(srv.port(), "POST", "/webcam/configure", {"Content-Type: application/json"}, "{}").status, 401);
}

TEST_F(CameraRoutesTest, ConfigureStillAnswersOkWhenTheSettingsCannotBeSaved) {
    // The plain file makes saving fail. Unlike the webcam_configure command, which answers with
    // the save error, this route still reports success.
    test::write_file(home.path() / ".pelko-webcam", "a file where the folder should be");
    RunningServer srv(state);
    auto r = fetch(srv.port(), "POST", "/webcam/configure", {kBearer, "Content-Type: application/json"},
                   R"({"framerate":60})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["status"], "ok");
    EXPECT_EQ(state.lock()->capture_settings.framerate, 60u) << "applied in memory";
}

TEST_F(CameraRoutesTest, ConfigureLeavesARunningCaptureAlone) {
    RunningServer srv(state);
    ASSERT_EQ(fetch(srv.port(), "POST", "/webcam/start", {kBearer}).status, 200);
    const int pid = state.lock()->ffmpeg_child->pid();
    auto r = fetch(srv.port(), "POST", "/webcam/configure", {kBearer, "Content-Type: application/json"},
                   R"({"resolution":"1280x720"})");
    EXPECT_EQ(r.status, 200);
    // The guard is held to the end of the test. Being declared after srv, it is released before
    // the server is taken down.
    auto g = state.lock();
    EXPECT_TRUE(g->streaming);
    // The same process number means the child was neither replaced nor restarted for the new
    // resolution.
    EXPECT_EQ(g->ffmpeg_child->pid(), pid);
}

}  // namespace
}  // namespace quor::companion
