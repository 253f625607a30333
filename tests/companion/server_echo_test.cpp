// What an error answer and a diagnostic line echo of the request, over real HTTP on 127.0.0.1:
// the old text for a short input, a short prefix for a huge one.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/build/text.h"
#include "http_test_support.h"
#include "support/text.h"

namespace quor::companion {
namespace {

using nlohmann::json;
using test::HttpResponse;

const std::string kToken = std::string(32, 'e') + std::string(32, '5');
const std::string kBearer = "Authorization: Bearer " + kToken;
const std::string kMark = "\xE2\x80\xA6";  // …

// The text a file system error gives for `path`, as a route that lets it escape would answer.
std::string canonical_error(const std::string& path) {
    try {
        (void)std::filesystem::canonical(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Routes that let a file system error naming the client's path escape, one per way a handler runs.
void throwing_routes(http::Router& r) {
    using namespace http;
    auto fail = [](Request& req) -> Response {
        (void)std::filesystem::canonical(req.json.at("path").get<std::string>());
        return Response::text(200, "exists");
    };
    r.add({"POST", "/throws/inline", Access::Protected, Exec::Inline, BodyKind::Json, fail});
    r.add({"POST", "/throws/pool", Access::Protected, Exec::Blocking, BodyKind::Json, fail});
    r.add({"POST", "/throws/async", Access::Protected, BodyKind::Json,
           [fail](Request& req, Reply reply) { reply(fail(req)); }});
}

class ServerEchoTest : public test::ServerStateTest {
protected:
    ServerEchoTest() : ServerStateTest(kToken) {
        build::set_diag_sink([this](const std::string& line) {
            std::lock_guard lock(mu_);
            diag_.push_back(line);
        });
    }
    ~ServerEchoTest() override { build::set_diag_sink({}); }

    std::vector<std::string> diag() {
        std::lock_guard lock(mu_);
        return diag_;
    }

    std::unique_ptr<test::RunningServer> server = [this] {
        ServerOptions o;
        o.extra_routes = throwing_routes;
        return std::make_unique<test::RunningServer>(state, o);
    }();

private:
    std::mutex mu_;
    std::vector<std::string> diag_;
};

TEST_F(ServerEchoTest, ErrorTextsEchoAShortPrefixOfWhatWasSent) {
    struct Case {
        std::string what, target;
        std::function<std::string(const std::string&)> body;  // the request body around the input
        unsigned status;
        bool json_error;                                      // the text is {"error": text}; else the whole body
        std::function<std::string(const std::string&)> text;  // what a short input is answered
    };
    const std::string parse_failed = "Failed to parse the request body as JSON: ";
    // Where the JSON reader says it stopped: after the input and one more character.
    auto column = [](std::size_t before, const std::string& x) { return std::to_string(before + x.size() + 1); };
    auto missing_path = [](const std::string& x) { return json({{"path", "/no/such/" + x}}).dump(); };
    auto missing_path_error = [](const std::string& x) { return canonical_error("/no/such/" + x); };
    const std::vector<Case> cases = {
        {"a build folder that is not there", "/build",
         [](const std::string& x) {
             return json({{"path", "/no/such/" + x}, {"scheme", x}, {"destination", x}}).dump();
         },
         400, true, [](const std::string& x) { return "Directory not found: /no/such/" + x; }},
        {"a control character in a string value", "/folders",
         [](const std::string& x) { return R"({"name":")" + x + "\x01\"}"; }, 400, false,
         [&](const std::string& x) {
             return parse_failed + "parse error at line 1, column " + column(9, x) +
                    ": syntax error while parsing value - invalid string: control character U+0001 (SOH) must be "
                    "escaped to \\u0001; last read: '\"" +
                    x + "<U+0001>'";
         }},
        {"a control character in a key, where the reader says what it expected", "/folders",
         [](const std::string& x) { return R"({")" + x + "\x01\":1}"; }, 400, false,
         [&](const std::string& x) {
             return parse_failed + "parse error at line 1, column " + column(2, x) +
                    ": syntax error while parsing object key - invalid string: control character U+0001 (SOH) must "
                    "be escaped to \\u0001; last read: '\"" +
                    x + "<U+0001>'; expected string literal";
         }},
        {"a key given twice", "/folders", [](const std::string& x) { return R"({")" + x + R"(":1,")" + x + R"(":2})"; },
         422, false,
         [](const std::string& x) {
             return "Failed to deserialize the JSON body into the target type: duplicate field `" + x + "`";
         }},
        {"a number too large", "/webcam/configure",
         [](const std::string& x) { return R"({"framerate":1)" + x + "e999}"; }, 400, false,
         [&](const std::string& x) { return parse_failed + "number overflow parsing '1" + x + "e999'"; }},
        {"an error thrown on the event loop", "/throws/inline", missing_path, 500, true, missing_path_error},
        {"an error thrown on the pool", "/throws/pool", missing_path, 500, true, missing_path_error},
        {"an error thrown by a route that answers later", "/throws/async", missing_path, 500, true, missing_path_error},
    };
    auto ask = [&](const Case& c, const std::string& x) {
        return test::fetch(server->port(), "POST", c.target, {kBearer, "Content-Type: application/json"}, c.body(x));
    };
    auto text_of = [](const Case& c, const HttpResponse& r) {
        const json j = r.json();
        if (!c.json_error) return r.body;
        return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
    };
    // Digits, so that the number case stays a number; three times the huge one stays within the
    // body limit.
    const std::string short_input = "2024";
    const std::string huge_input(600 * 1024, '7');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResponse small = ask(c, short_input);
        EXPECT_EQ(small.status, c.status);
        EXPECT_EQ(text_of(c, small), c.text(short_input));

        const HttpResponse big = ask(c, huge_input);
        EXPECT_EQ(big.status, c.status);
        EXPECT_LT(big.body.size(), 1024u);
        const std::string said = text_of(c, big);
        EXPECT_NE(said.find(huge_input.substr(0, 64)), std::string::npos) << "the input's beginning is shown";
        EXPECT_EQ(said.find(std::string(text::kEchoBytes + 1, '7')), std::string::npos) << "and no more of it";
        EXPECT_NE(said.find(kMark), std::string::npos) << "the cut is marked: " << said;
    }
    // The build's diagnostic lines clip what they show of the request the same way, the refusal of
    // a path with a control character too.
    const HttpResponse control =
        test::fetch(server->port(), "POST", "/build", {kBearer, "Content-Type: application/json"},
                    json({{"path", huge_input + "\n"}}).dump());
    EXPECT_EQ(control.json(), json({{"error", "Invalid path: control characters are not allowed"}}));
    const std::vector<std::string> lines = diag();
    std::size_t not_found = 0, control_lines = 0;
    for (const std::string& line : lines) {
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 120);
        if (line.starts_with("[build] ERROR: Directory not found: ")) ++not_found;
        if (line.starts_with("[build] ERROR: Control character in the path")) ++control_lines;
    }
    EXPECT_EQ(not_found, 2u);
    EXPECT_EQ(control_lines, 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[build] ERROR: Directory not found: /no/such/2024\n"), lines.end())
        << "a short path is shown whole";
}

}  // namespace
}  // namespace quor::companion
