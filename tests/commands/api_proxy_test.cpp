/*
 * Runs api_proxy against a local fake HTTP service and checks both ends of the exchange: what the
 * caller gets back and what the service recorded. In the status test the request body scripts its
 * own reply through by_path, so one handler serves the whole table. Calls that must be refused
 * early are proved by the service's record staying empty. decode_body is also tested directly, on
 * raw bytes and a content type.
 */
#include "commands/api_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testlib/fake_service.h"

namespace quor::commands {
namespace {

using test::FakeService;
using test::HttpReply;
using test::HttpRequest;
using ::testing::HasSubstr;

// Answers by path: "/status/N" with status N and the body of the request's member "reply".
HttpReply by_path(const HttpRequest& req) {
    HttpReply r;
    // The digits after the last slash become the status, so "/status/503" answers 503; stoi throws
    // if none follow it.
    r.status = std::stoi(req.target.substr(req.target.rfind('/') + 1));
    // With exceptions off, an unreadable body parses to a discarded value, for which is_object is
    // false, so the reply body stays empty.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("reply")) r.body = body["reply"].get<std::string>();
    if (body.is_object() && body.contains("type"))
        r.headers.emplace_back("Content-Type", body["type"].get<std::string>());
    return r;
}

// The body sent also scripts the reply. The text is the expected result: the decoded reply when ok
// is true, the error message otherwise.
struct StatusCase {
    int status;
    TextMap body;
    bool ok;
    std::string text;
};

TEST(ApiProxy, StatusDecidesBetweenBodyAndError) {
    FakeService service(by_path);
    // For 401 and 429 a fixed message replaces the service's words, while 503 passes its body on
    // as the error. In the last case the bytes c3 a9 are declared ISO-8859-1, so each is read as a
    // character of its own and becomes two bytes of UTF-8: c3 83 and c2 a9.
    const std::vector<StatusCase> cases = {
        {200, {{"reply", R"({"command":"ls -la"})"}}, true, R"({"command":"ls -la"})"},
        {204, {}, true, ""},
        {302, {{"reply", "moved"}}, true, "moved"},  // no redirect is followed
        {401, {{"reply", "token expired"}}, false, "Unauthorized"},
        {429, {{"reply", "slow down"}}, false, "Rate limit exceeded. Try again later."},
        {500, {}, false, ""},
        {503, {{"reply", "down for maintenance"}}, false, "down for maintenance"},
        {200, {{"reply", "caf\xc3\xa9"}, {"type", "text/plain; charset=ISO-8859-1"}}, true, "caf\xc3\x83\xc2\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto r = api_proxy(service.origin(), "/status/" + std::to_string(c.status), c.body, "tok");
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(r.ok() ? *r : r.error(), c.text);
    }
}

TEST(ApiProxy, SendsOneJsonPostWithTheTokenOnlyWhenThereIsOne) {
    FakeService service([](const HttpRequest&) { return HttpReply{200, {}, "ok"}; });
    const TextMap body = {{"text", "list files \"here\"\n"}, {"lang", "en"}};
    ASSERT_TRUE(api_proxy(service.origin(), "/api/translate", body, "abc\t 123").ok());
    ASSERT_TRUE(api_proxy(service.origin(), "/api/creative", {}, "").ok());
    ASSERT_TRUE(api_proxy(service.origin(), "/", {{"big", std::string(100000, 'x')}}, "").ok());

    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/translate");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
    // The tab and the space inside the token must arrive unchanged; a tab is the one control
    // character shown to be accepted.
    EXPECT_EQ(reqs[0].headers.at("x-app-token"), "abc\t 123");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json(body));
    EXPECT_EQ(reqs[1].target, "/api/creative");
    EXPECT_EQ(reqs[1].headers.count("x-app-token"), 0u);
    // An empty map must still go out as a JSON object, not as null or as no body.
    EXPECT_EQ(reqs[1].body, "{}");
    // The ten extra bytes are two braces, the quoted key of five, a colon and the value's two
    // quotes, so the size proves compact JSON with nothing cut off.
    EXPECT_EQ(reqs[2].body.size(), 100000u + 10u);
}

TEST(ApiProxy, RefusesHeaderInjectionAndHostChangingPathsBeforeAnyRequest) {
    FakeService service([](const HttpRequest&) { return HttpReply{200, {}, "ok"}; });
    const std::string host = service.origin().substr(7);  // "127.0.0.1:port"
    // The explicit length of 3 keeps the zero byte and the "b" after it; built from the literal
    // alone, the string would end at "a" and be an acceptable token.
    for (const std::string& token :
         std::vector<std::string>{"a\r\nX-Evil: 1", "a\nb", "a\rb", std::string("a\0b", 3), "\x7f", "caf\xc3\xa9"}) {
        auto r = api_proxy(service.origin(), "/api/translate", {}, token);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error(), HasSubstr("Invalid token"));
    }
    // Joined straight onto an origin, "@host/x" would turn the origin's own host into user
    // information, and ".evil.com/x" would lengthen the host name. A path therefore has to start
    // with exactly one slash.
    for (const std::string& path :
         std::vector<std::string>{"", "api/translate", "@" + host + "/x", "//" + host + "/x", "?q=1", ".evil.com/x"}) {
        SCOPED_TRACE(path);
        auto r = api_proxy(service.origin(), path, {}, "tok");
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error(), HasSubstr("Invalid path"));
    }
    // Bytes that can't stand in a URL are the client's to refuse.
    for (const std::string& path : std::vector<std::string>{"/x\r\nX-Evil: 1", "/a b"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(api_proxy(service.origin(), path, {}, "tok").ok());
    }
    // Checked once after all three loops, so it covers the refusals made by the HTTP client as
    // well.
    EXPECT_TRUE(service.requests().empty());
}

TEST(ApiProxy, TransportFailuresAndAMissingAddressAreErrors) {
    auto r = api_proxy(FakeService::unreachable_origin(), "/api/translate", {}, "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("127.0.0.1"));

    auto unset = api_proxy("", "/api/translate", {}, "tok");
    ASSERT_FALSE(unset.ok());
    EXPECT_THAT(unset.error(), HasSubstr("not set in this build"));
    // The overload without an origin uses the built-in address. It is called only when that is
    // empty, since otherwise the test would send a request to the real service.
    if (web_service_base_url().empty()) {
        auto built = api_proxy("/api/translate", {}, "tok");
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error(), unset.error());
    }
}

// A missing or unknown character set falls back to UTF-8, where a bad byte becomes U+FFFD (ef bf
// bd). In the lone 0x81 case Shift_JIS expects a second byte, so the cut-off character also gives
// one U+FFFD. The parameter name and the set name match in either letter case, and the value may
// be quoted.
TEST(ApiProxy, BodiesAreDecodedInTheirDeclaredCharacterSet) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
        {"\xcf\xf0\xe8", "text/plain;charset=\"windows-1251\"", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {"\x82\xa0", "text/plain; Charset=Shift_JIS", "\xe3\x81\x82"},
        {"ok\xff", "application/json", "ok\xef\xbf\xbd"},
        {"ok\xff", "application/json; charset=utf-8", "ok\xef\xbf\xbd"},
        {"ok\xff", "text/plain; charset=no-such-set", "ok\xef\xbf\xbd"},
        {"a\x81", "text/plain; charset=shift_jis", "a\xef\xbf\xbd"},
        {"", "", ""},
    };
    for (const auto& [bytes, type, text] : cases) EXPECT_EQ(decode_body(bytes, type), text) << type;
}

}  // namespace
}  // namespace quor::commands
