// The bytes a client sends after accept, through the connection engine as the server runs it:
// told apart as HTTP/2 (the preface) or HTTP/1.1, then framed, decoded and served through the
// layers to routes of every kind (inline, JSON body, async, streamed, multipart upload). The
// client's half of a socket pair sends the input, then reads everything until the server ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "companion/http/access.h"
#include "companion/http/engine.h"
#include "companion/state.h"

namespace net = boost::asio;
using namespace quor::companion;
using namespace quor::companion::http;

namespace {

// Shared by the site's state and the routes below, so an input that carries 64 times 'a' can get
// as far as the handlers behind the token.
const std::string kToken(64, 'a');

// Three pieces, then the end of the body.
struct Pieces : StreamBody {
    int left = 3;
    // Answers inside the call itself, without waiting. With `left` at 3, the first three calls
    // deliver a piece each and the fourth delivers nullopt.
    void pull(Deliver deliver) override {
        if (left-- > 0) deliver(Piece{"data: ", std::make_shared<const std::string>("line"), "\n\n"});
        else deliver(std::nullopt);
    }
};

Router make_router() {
    Router r;
    r.add({"GET", "/auth/token", Access::Open, Exec::Inline, BodyKind::None, [](Request&) {
               return Response::json(200, {{"token", kToken}});
           }});
    r.add({"POST", "/folders", Access::Protected, Exec::Inline, BodyKind::Json, [](Request& req) {
               return Response::json(200, {{"size", req.body.size()}});
           }});
    // Replies before the handler returns, so the engine meets an async route whose answer is
    // already there when the call comes back.
    r.add({"GET", "/wait", Access::Open, BodyKind::None,
           AsyncHandler([](Request&, Reply reply) { reply(Response::text(200, "later")); })});
    // The handler compares the token itself and attaches a body only after that. Every answer gets
    // a new Pieces, because its count is used up by one reading.
    r.add({"GET", "/build/stream", Access::Stream, Exec::Inline, BodyKind::None, [](Request& req) {
               auto offered = stream_token(req);
               if (!offered || !same_token(*offered, kToken)) return Response::error(401, "Unauthorized");
               Response res;
               res.headers.set("Content-Type", "text/event-stream");
               res.stream = std::make_shared<Pieces>();
               return res;
           }});
    Route upload("POST", "/files/upload", Access::Upload, Exec::Blocking, BodyKind::Multipart);
    auto rules = std::make_shared<UploadRules>();
    rules->limit = 64 * 1024;
    rules->missing = [] { return Response::error(400, "missing"); };
    rules->too_large = [] { return Response::error(413, "too large"); };
    rules->read_error = [] { return Response::error(400, "read"); };
    rules->spool_error = [](int) { return Response::error(500, "spool"); };
    rules->check_part = [](const MultipartParser::PartInfo&) { return EarlyAnswer(); };
    rules->spool_dir = [] { return std::filesystem::temp_directory_path(); };
    rules->store = [](const Request&, const MultipartParser::PartInfo&, Spool& content) {
        return Response::json(200, {{"size", content.size()}});
    };
    upload.upload = rules;
    r.add(std::move(upload));
    return r;
}

// What outlives a single input: the io_context, the site and the registry of connections. `site`
// has to be set before `registry`, which takes its peers from it, and both are built from the same
// limits.
struct Fixture {
    net::io_context io;
    std::shared_ptr<const Site> site;
    std::shared_ptr<Registry> registry;
    Fixture() {
        Limits limits;
        // At a second or less, these let a stalled connection time out well within the 20 s the
        // loop below allows before it aborts.
        limits.header_timeout = std::chrono::seconds(1);
        limits.io_timeout = std::chrono::seconds(1);
        limits.body_grace = std::chrono::milliseconds(500);
        limits.max_connections = 16;
        limits.max_streams = 8;
        limits.max_streams_per_client = 4;
        site = std::make_shared<const Site>(Site{CompanionState::create_for_test(kToken),
                                                 make_router(),
                                                 {"studio"},
                                                 limits,
                                                 std::make_shared<WorkPool>(1),
                                                 std::make_shared<AnswerBudget>(limits.max_answer_bytes)});
        registry = std::make_shared<Registry>(limits.max_connections, limits.max_streams, limits.max_streams_per_client,
                                              limits.first_bytes, site->peers);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* f = new Fixture;  // lives for the whole run: pool jobs may still post to it
    int sv[2];
    // Both ends are non-blocking because client and server share this thread: a full buffer makes
    // send return -1 and an empty one ends the recv loop, where a blocking call would hang.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return 0;
    // Nothing reads while the input is being sent, so a large buffer is asked for; whatever still
    // doesn't fit is cut off by the break below.
    const int big = 1 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ::shutdown(sv[1], SHUT_WR);

    auto strand = net::make_strand(f->io);
    tcp::socket s(strand);
    beast::error_code ec;
    // The descriptor is a Unix stream socket labelled as TCP to suit the socket type; reads and
    // writes work alike on both. Once this succeeds `s` owns sv[0], which is why only sv[1] is
    // closed at the end.
    s.assign(tcp::v4(), sv[0], ec);
    if (ec) {
        ::close(sv[0]);
        ::close(sv[1]);
        return 0;
    }
    bool done = false;
    // The handler writes to `done` on this stack frame, so the function must not return before it
    // has run. A coroutine that ends by an exception counts as ended too.
    net::co_spawn(strand, serve_connection(std::make_shared<Connection>(std::move(s), "", "", f->site, f->registry)),
                  [&done](std::exception_ptr) { done = true; });
    char sink[65536];
    // The context is reused from input to input, and once it has run out of work it stays stopped
    // and would return at once without this.
    f->io.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
        // Serving and reading take turns: at most one handler, or 2 ms of waiting, then everything
        // the server has written is drained so that its writes don't stall on a full buffer.
        f->io.run_one_for(std::chrono::milliseconds(2));
        while (::recv(sv[1], sink, sizeof sink, 0) > 0) {
        }
    }
    if (!done) std::abort();  // a connection whose client has gone must end
    // What the connection's requests still have queued finishes here.
    f->io.restart();
    // Runs only what is ready, without waiting; a pool job that finishes later posts into the next
    // input's run.
    f->io.poll();
    ::close(sv[1]);
    return 0;
}
