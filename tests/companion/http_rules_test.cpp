// The pure rules of the companion server: origins, tokens, Host names, the JSON body reader,
// the multipart parser, request framing and route matching.
#include <gtest/gtest.h>

#include "companion/http/access.h"
#include "companion/http/body.h"
#include "companion/http/framing.h"
#include "companion/http/host.h"
#include "companion/http/router.h"

namespace quor::companion::http {
namespace {

// Checks the companion server's request rules by calling the functions directly, with no socket
// and no running server. Most tests are tables: a row holds an input and the expected verdict, one
// loop passes the rows to the rule, and the streamed text names the row that failed. Where a rule
// reads a whole request, the test builds a Request by hand and, if the target matters, runs it
// through set_target, which splits it into path, query and host. The multipart tests push a body
// through the parser in pieces and collect what its callbacks deliver.
TEST(HttpOrigin, OnlyLoopbackWithPortPrivateIpv4AndTheDesktopPage) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://localhost:5173", true},
        {"http://127.0.0.1:3000", true},
        {"http://localhost", false},  // loopback needs its port
        {"http://127.0.0.1", false},
        {"http://192.168.1.20", true},
        {"http://192.168.1.20:8081", true},
        {"http://10.0.0.5:19006", true},
        {"http://172.16.0.1", true},
        {"http://172.31.255.255:80", true},
        {"http://172.15.0.1", false},
        {"http://172.32.0.1", false},
        {"quor://localhost", true},
        {"quor://localhost.evil", false},
        {"http://10.attacker.example", false},
        {"http://192.168.evil.com", false},
        {"http://10.0.0.5.evil.com", false},
        {"http://192.168.1.300", false},
        {"http://192.168.01.2", false},
        {"http://10.0.0.5:99999", false},
        {"http://10.0.0.5:", false},
        {"http://10.0.0.5/path", false},
        {"https://192.168.1.20", false},
        {"http://8.8.8.8", false},
        {"http://localhost:3000.evil.com", false},
        {"", false},
        {"null", false},
    };
    for (const auto& [origin, ok] : cases) EXPECT_EQ(is_allowed_origin(origin), ok) << origin;
}

// An empty optional leaves the header or the query out altogether, which is not the same as an
// empty string: an empty Authorization header still decides and fails, while an absent one lets
// the query token be read.
Request req_with(std::optional<std::string> auth, std::optional<std::string> query) {
    Request r;
    if (auth) r.headers.add("Authorization", *auth);
    r.query = std::move(query);
    return r;
}

TEST(HttpToken, HeaderFirstThenFirstQueryPieceExactBytes) {
    // The last character differs from the rest so that one row can write it as "%62". That piece
    // would decode to this very token, yet it is refused, because the query token is compared
    // without decoding.
    const std::string tok = std::string(63, 'a') + "b";
    struct Case {
        std::optional<std::string> auth, query;
        bool ok;
    };
    // "Bearer " counts only in this case and with one space, but it may be missing or doubled
    // before the token. Among repeated token pieces the first decides, so "token=wrong&token=..."
    // fails even though query_map would keep the last value.
    const std::vector<Case> cases = {
        {"Bearer " + tok, std::nullopt, true},
        {"Bearer Bearer " + tok, std::nullopt, true},
        {tok, std::nullopt, true},
        {"bearer " + tok, std::nullopt, false},
        {"Bearer  " + tok, std::nullopt, false},
        {std::nullopt, "token=" + tok, true},
        {std::nullopt, "a=1&token=" + tok, true},
        {std::nullopt, "token=wrong&token=" + tok, false},
        {std::nullopt, "token=" + tok.substr(0, 63) + "%62", false},
        {std::nullopt, "token=", false},
        {std::nullopt, "xtoken=" + tok, false},
        {"Bearer wrong", "token=" + tok, false},  // a header always decides
        {"", "token=" + tok, false},
        {"Bearer \xC3\xA9", "token=" + tok, true},  // a non-ASCII header counts as absent
        {std::nullopt, std::nullopt, false},
        {"Bearer " + tok + "x", std::nullopt, false},
        {"Bearer " + tok.substr(1), std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_token(req_with(c.auth, c.query), tok), c.ok)
            << c.auth.value_or("<none>") << " | " << c.query.value_or("<none>");
}

TEST(HttpHost, IpLiteralsLocalhostAndOwnNamesOnly) {
    // Names need to be listed here or be localhost, while address literals pass unlisted. A page
    // from a foreign name that resolves to this machine still sends that name as its Host, which
    // is what the rule catches. Names compare without regard to case, and a colon must be followed
    // by a port no higher than 65535.
    const std::vector<std::string> own = {"studio-mac", "studio-mac.local"};
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1:3002", true},
        {"192.168.1.9:3002", true},
        {"192.168.1.9", true},
        {"[::1]:3002", true},
        {"[fe80::1]", true},
        {"localhost:3002", true},
        {"LOCALHOST", true},
        {"studio-mac.local:3002", true},
        {"Studio-Mac", true},
        {"evil.example:3002", false},
        {"rebind.attacker.com", false},
        {"localhost.evil.com", false},
        {"[nothex]:3002", false},
        {"127.0.0.1:x", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:70000", false},
        {"127.0.0.1 evil", false},
        {"evil@127.0.0.1", false},
        {"127%2E0.0.1", false},
        {"", false},
    };
    for (const auto& [host, ok] : cases) {
        // A fresh request for each row, since add appends: a shared one would gather the Host
        // values of the earlier rows.
        Request r;
        r.headers.add("Host", host);
        EXPECT_EQ(is_allowed_host(r, own), ok) << host;
    }
    EXPECT_TRUE(is_allowed_host(Request{}, own)) << "no Host header (HTTP/1.0)";
    // An absolute-form target names the host, whatever the Host header says.
    Request absolute;
    absolute.headers.add("Host", "127.0.0.1");
    set_target(absolute, "http://evil.example/auth/token");
    EXPECT_FALSE(is_allowed_host(absolute, own));
    // The roles are now swapped, an own name in the target and a foreign one in the header.
    // Passing here shows that the target alone decides; the check before it would also hold if
    // either name could cause a refusal.
    set_target(absolute, "http://studio-mac:3002/auth/token");
    absolute.headers.set("Host", "evil.example");
    EXPECT_TRUE(is_allowed_host(absolute, own));
}

TEST(HttpJsonBody, StrictReaderRefusals) {
    struct Case {
        std::string body;
        unsigned status;  // 0: accepted
        std::string text_start;
    };
    // 422 is for well-formed JSON that repeats a key within one object, at whatever depth; 400 is
    // for text that does not parse, including a byte order mark, a raw byte that is not UTF-8 and
    // 200 nested arrays. A top-level array is accepted, so the reader does not ask for an object.
    const std::vector<Case> cases = {
        {R"({"name":"a"})", 0, ""},
        {R"( [1,2] )", 0, ""},
        {R"({"name":"a","name":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
        {R"({"a":{"x":1,"x":2}})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"name":)", 400, "Failed to parse the request body as JSON: "},
        {R"({"name":"a"} x)", 400, "Failed to parse the request body as JSON: "},
        {"", 400, "Failed to parse the request body as JSON: "},
        {"{\"name\":\"\xFF\"}", 400, "Failed to parse the request body as JSON: "},
        {std::string(200, '[') + std::string(200, ']'), 400, "Failed to parse the request body as JSON: recursion"},
        {"\xEF\xBB\xBF{\"name\":\"a\"}", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        nlohmann::json value;
        auto refusal = parse_json_body(c.body, value);
        if (c.status == 0) {
            EXPECT_FALSE(refusal) << c.body;
            // The strict reader may refuse more than the library's own parser, but what it accepts
            // must come out as the same value.
            EXPECT_EQ(value, nlohmann::json::parse(c.body)) << c.body;
            continue;
        }
        // Stops the test here when there is no refusal, because the next lines dereference it.
        ASSERT_TRUE(refusal) << c.body;
        EXPECT_EQ(refusal->status, c.status) << c.body;
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // "starts with" check. Rows can thus leave out the part of the message that describes the
        // parse error in detail.
        EXPECT_EQ(refusal->body.rfind(c.text_start, 0), 0u) << refusal->body;
    }
}

TEST(HttpJsonBody, ContentTypeAndIntegers) {
    std::string ct;
    // Case and parameters do not matter, and a "+json" suffix counts only under application/ with
    // a name before it, which is why "application/+json" fails.
    const std::vector<std::pair<std::string, bool>> types = {
        {"application/json", true},   {"application/json; charset=utf-8", true},
        {"Application/JSON", true},   {"application/vnd.api+json", true},
        {"text/json", false},         {"application/jsonx", false},
        {"application/+json", false}, {"text/plain", false},
    };
    for (const auto& [t, ok] : types) EXPECT_EQ(is_json_content_type(&t), ok) << t;
    EXPECT_FALSE(is_json_content_type(nullptr));

    using nlohmann::json;
    EXPECT_EQ(json_u32(json::parse("30")), 30u);
    // 4294967295 is 2^32 - 1, the largest value that fits; one more must give nothing rather than
    // wrap round to 0.
    EXPECT_EQ(json_u32(json::parse("4294967295")), 4294967295u);
    EXPECT_FALSE(json_u32(json::parse("4294967296")));
    EXPECT_FALSE(json_u32(json::parse("-1")));
    // 30.0 and 3e1 both equal thirty, but the JSON library stores them as floating-point numbers,
    // and the reader takes integers only.
    EXPECT_FALSE(json_u32(json::parse("30.0")));
    EXPECT_FALSE(json_u32(json::parse("3e1")));
    EXPECT_FALSE(json_u32(json::parse("\"30\"")));
    EXPECT_FALSE(json_u32(json::parse("null")));
}

// The two vectors run in step: contents[i] is the body of parts[i].
struct Collected {
    std::vector<MultipartParser::PartInfo> parts;
    std::vector<std::string> contents;
};

// Feeds the body in pieces of `step` bytes.
Collected parse_form(const std::string& boundary, const std::string& body, size_t step, bool* ok) {
    Collected c;
    MultipartParser p(boundary, {[&](const MultipartParser::PartInfo& i) {
                                     c.parts.push_back(i);
                                     // Opens the empty content that belongs to the part just
                                     // pushed. The data callback appends to back(), which needs an
                                     // element to exist, and it appends because one part's content
                                     // may arrive in several pieces.
                                     c.contents.emplace_back();
                                     return true;
                                 },
                                 [&](std::string_view d) {
                                     c.contents.back().append(d);
                                     return true;
                                 },
                                 [&]() { return true; }});
    // substr shortens the last piece to what is left. An empty body is never fed at all, so its
    // verdict comes from finish alone.
    for (size_t i = 0; i < body.size(); i += step) p.feed(std::string_view(body).substr(i, step));
    // The verdict is read only after the parser has been told that the input is over, and it needs
    // both flags: done, and not failed.
    p.finish();
    *ok = p.done() && !p.failed();
    return c;
}

TEST(HttpMultipart, PartsSurviveAnySplitOfTheBody) {
    // The contents hold near misses of the delimiter, which is CRLF followed by "--XyZ".
    // "\r\n--not the boundary" starts like one, and "\r--XyZ-ish" has the boundary after a lone
    // CR; both must stay in the content. The CRLF before a real delimiter is not content, and the
    // preamble and epilogue belong to no part.
    const std::string body =
        "preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"caption\"\r\n\r\n"
        "hello\r\n--not the boundary\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b/IMG 1.jpg\"\r\n"
        "Content-Type: image/jpeg\r\n\r\n"
        "\xFF\xD8\xFF\r\n\r--XyZ-ish\r\n"
        "--XyZ--\r\nepilogue";
    // Step 1 cuts every delimiter and header at each byte, so the parser has to carry a partial
    // match from one feed to the next. 4096 is longer than the body, which then arrives in a
    // single feed.
    for (size_t step : {1u, 2u, 3u, 7u, 64u, 4096u}) {
        bool ok = false;
        auto c = parse_form("XyZ", body, step, &ok);
        EXPECT_TRUE(ok) << step;
        ASSERT_EQ(c.parts.size(), 2u) << step;
        EXPECT_EQ(c.parts[0].name, "caption");
        EXPECT_FALSE(c.parts[0].filename);
        EXPECT_EQ(c.contents[0], "hello\r\n--not the boundary");
        EXPECT_EQ(c.parts[1].name, "file");
        // The escaped quote is undone but the slash stays: the parser reports the name as the
        // client sent it and does not reduce it to a base name. Code that builds a path from it
        // must handle that itself.
        EXPECT_EQ(c.parts[1].filename.value_or(""), "a\"b/IMG 1.jpg");
        EXPECT_EQ(c.contents[1], "\xFF\xD8\xFF\r\n\r--XyZ-ish");
    }
}

TEST(HttpMultipart, BrokenFormsFail) {
    const std::vector<std::string> bodies = {
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc",              // no closing delimiter
        "--XyZ\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nabc\r\n--XyZ--",  // not form-data
        "--XyZ\r\nno colon here\r\n\r\nabc\r\n--XyZ--",
        "--XyZ\r\nContent-Disposition: form-data; name=\"unterminated\r\n\r\nabc\r\n--XyZ--",
        "--XyZjunk\r\n\r\nabc\r\n--XyZ--",
        "",
    };
    for (const auto& b : bodies) {
        // Starts as true, the opposite of the expected result, so the check cannot pass on a value
        // that parse_form never wrote.
        bool ok = true;
        parse_form("XyZ", b, 5, &ok);
        EXPECT_FALSE(ok) << b;
    }
}

TEST(HttpMultipart, BoundaryFromContentType) {
    // Takes the text by value to have a string whose address can be passed on, since
    // multipart_boundary takes a pointer and treats null as no boundary.
    auto b = [](std::string ct) { return multipart_boundary(&ct); };
    EXPECT_EQ(b("multipart/form-data; boundary=abc").value_or(""), "abc");
    EXPECT_EQ(b("Multipart/Form-Data; charset=x; BOUNDARY=\"a b\"").value_or(""), "a b");
    EXPECT_FALSE(b("multipart/form-data"));
    EXPECT_FALSE(b("multipart/form-data; boundary="));
    EXPECT_FALSE(b("application/json; boundary=abc"));
    EXPECT_FALSE(b("multipart/mixed; boundary=abc"));
    // 71 characters is one more than the 70 that the MIME standard allows for a boundary.
    EXPECT_FALSE(b("multipart/form-data; boundary=" + std::string(71, 'a')));
    EXPECT_FALSE(multipart_boundary(nullptr));
}

TEST(HttpFraming, TargetsAndBodyLengthsInDoubt) {
    struct Target {
        std::string target, path, host;
        std::optional<std::string> query;
    };
    const std::vector<Target> targets = {
        {"/files?token=x", "/files", "h", "token=x"},
        {"", "/", "h", std::nullopt},
        {"?a", "/", "h", "a"},
        {"http://127.0.0.1:3002/files?token=x", "/files", "127.0.0.1:3002", "token=x"},
        {"HTTP://[::1]:3002", "/", "[::1]:3002", std::nullopt},
        {"https://phone.local?x=1", "/", "phone.local", "x=1"},
        {"http://a/b/http://c/d", "/b/http://c/d", "a", std::nullopt},
        {"*", "*", "h", std::nullopt},
    };
    for (const auto& t : targets) {
        Request r;
        r.headers.add("Host", "h");
        set_target(r, t.target);
        EXPECT_EQ(r.target, t.target);
        EXPECT_EQ(r.path, t.path) << t.target;
        EXPECT_EQ(r.query, t.query) << t.target;
        EXPECT_EQ(named_host(r), t.host) << t.target;
        EXPECT_EQ(r.headers.all().size(), 1u) << "the Host header stays as it came";
    }

    struct Head {
        std::vector<std::pair<std::string, std::string>> headers;
        // The major version times ten plus the minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
        unsigned version;
        bool refused;
    };
    // Transfer-Encoding is accepted only as a single "chunked", with case and outer spaces
    // ignored, on HTTP/1.1 and without a Content-Length beside it. With both headers, two readers
    // could disagree on where the body ends and so on where the next request begins.
    const std::vector<Head> heads = {
        {{}, 11, false},
        {{{"Content-Length", "5"}}, 11, false},
        {{{"Transfer-Encoding", "chunked"}}, 11, false},
        {{{"Transfer-Encoding", " Chunked "}}, 11, false},
        {{{"Transfer-Encoding", "gzip"}}, 11, true},
        {{{"Transfer-Encoding", "chunked, gzip"}}, 11, true},
        {{{"Transfer-Encoding", "gzip, chunked"}}, 11, true},
        {{{"Transfer-Encoding", "identity"}}, 11, true},
        {{{"Transfer-Encoding", ""}}, 11, true},
        {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 11, true},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 11, true},
        {{{"Transfer-Encoding", "chunked"}}, 10, true},
    };
    for (const auto& h : heads) {
        Request r;
        // framing_refusal also refuses an HTTP/1.1 request that has no Host, so without this line
        // the rows meant to pass would be refused for another reason.
        r.headers.add("Host", "127.0.0.1");
        for (const auto& [k, v] : h.headers) r.headers.add(k, v);
        auto refusal = framing_refusal(r, h.version);
        EXPECT_EQ(bool(refusal), h.refused) << (h.headers.empty() ? "" : h.headers[0].second);
        if (refusal) {
            EXPECT_EQ(refusal->status, 400u);
            // Once the body's length is in doubt, the start of a following request is unknown too,
            // so the connection cannot be used again.
            EXPECT_TRUE(refusal->close);
        }
    }
}

// RFC 9112: exactly one Host, well formed; HTTP/1.0 may leave it out. Which of two a reader
// takes is how a request gets past a check that read the other.
TEST(HttpFraming, TheHostIsNamedOnceAndWellFormed) {
    struct Case {
        std::vector<std::string> hosts;
        std::string target;
        unsigned version;
        bool refused;
    };
    const std::vector<Case> cases = {
        {{"127.0.0.1"}, "/files", 11, false},
        {{"evil.example"}, "/files", 11, false},  // well formed: the Host rule of the layers refuses it
        {{""}, "/files", 11, false},
        {{}, "/files", 10, false},
        {{}, "/files", 11, true},
        {{"127.0.0.1", "evil.example"}, "/files", 11, true},
        {{"evil.example", "127.0.0.1"}, "/files", 11, true},
        {{"127.0.0.1", "127.0.0.1"}, "/files", 11, true},
        {{"127.0.0.1", "evil.example"}, "/files", 10, true},
        {{"127.0.0.1:x"}, "/files", 11, true},
        {{"127.0.0.1 evil.example"}, "/files", 11, true},
        {{"evil.example/127.0.0.1"}, "/files", 11, true},
        {{"user@127.0.0.1"}, "/files", 11, true},
        {{"[::1"}, "/files", 11, true},
        {{"127.0.0.1"}, "http://127.0.0.1:3002/files", 11, false},
        {{}, "http://127.0.0.1:3002/files", 11, true},
        {{"127.0.0.1", "127.0.0.1"}, "http://127.0.0.1:3002/files", 11, true},
        {{"127.0.0.1"}, "http://evil@127.0.0.1/files", 11, true},
    };
    for (const Case& c : cases) {
        Request r;
        for (const std::string& h : c.hosts) r.headers.add("Host", h);
        set_target(r, c.target);
        const EarlyAnswer refusal = framing_refusal(r, c.version);
        std::string what = c.target + " HTTP/" + std::to_string(c.version / 10) + "." + std::to_string(c.version % 10);
        for (const std::string& h : c.hosts) what += ", Host: " + h;
        ASSERT_EQ(bool(refusal), c.refused) << what;
        if (refusal) {
            EXPECT_EQ(refusal->status, 400u) << what;
        }
    }
}

TEST(HttpRouter, ExactPathsHeadFollowsGetAndAllowLists) {
    Router r;
    r.add({"GET", "/files", Access::Protected, Exec::Inline, BodyKind::None,
           [](Request&) { return Response::empty(200); }});
    r.add({"POST", "/build", Access::Protected, Exec::Inline, BodyKind::None,
           [](Request&) { return Response::empty(200); }});
    r.add({"DELETE", "/build", Access::Protected, Exec::Inline, BodyKind::None,
           [](Request&) { return Response::empty(200); }});
    r.add({"GET", "/auth/token", Access::Open, Exec::Inline, BodyKind::None,
           [](Request&) { return Response::empty(200); }});

    EXPECT_TRUE(r.match("GET", "/files").route);
    EXPECT_TRUE(r.match("HEAD", "/files").route);
    // Paths are compared exactly, so a trailing slash or another letter case makes a path unknown
    // rather than a known one without a route.
    EXPECT_FALSE(r.match("GET", "/files/").path_known);
    EXPECT_FALSE(r.match("GET", "/FILES").path_known);
    auto m = r.match("GET", "/build");
    // A known path with no route for the method is kept apart from an unknown path, which lets a
    // caller answer 405 with an Allow list instead of 404.
    EXPECT_TRUE(m.path_known);
    EXPECT_FALSE(m.route);
    // The methods are listed in the order in which their routes were added above.
    EXPECT_EQ(m.allow, "POST,DELETE");
    // The path's access level is reported even though no route matched, so a caller can still
    // apply it to a method the path does not serve.
    EXPECT_EQ(m.path_access, Access::Protected);
    auto t = r.match("POST", "/auth/token");
    // HEAD appears without a route of its own, because a GET route answers it too.
    EXPECT_EQ(t.allow, "GET,HEAD");
    EXPECT_EQ(t.path_access, Access::Open);
}

}  // namespace
}  // namespace quor::companion::http
