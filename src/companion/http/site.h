#pragma once
// What every connection of one server shares: the routes, the state and the limits, with the
// rules the limits state. Below the engine: its stages (engine.h) and the listener include it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "companion/http/answer_budget.h"
#include "companion/http/peer.h"
#include "companion/http/router.h"
#include "companion/http/work_pool.h"
#include "companion/state.h"

namespace quor::companion::http {

// The connection rules, one model for HTTP/1.1 and HTTP/2 alike:
// - A connection with nothing in flight (no request, no open HTTP/2 stream) is idle: it has
//   `header_timeout` to send the next request head, and may be closed to make room.
// - Anything that waits on the peer and makes no progress for `io_timeout` is ended: an answer
//   the peer does not read (or, over HTTP/2, gives no window for), a body that does not come.
//   Over HTTP/2 such a stream is reset, and a connection whose every stream is stalled is
//   closed. Bodies must also keep the minimum rate after their grace period. A streamed answer
//   (camera, build log) may wait on its viewer without end; over HTTP/2 that covers its own
//   stream only, so a write the peer does not take ends the connection once any other stream
//   shares it.
// - Progress is what moves a request or an answer: request bytes read, answer bytes taken,
//   window that lets an answer go. A ping, settings or window for streams with nothing to send
//   are not progress.
// - A connection is busy only while the server owes it work (a handler runs, a stream is held);
//   waiting on its peer, or on a shared run another request holds, it is not.
// - What the server holds is shared among its peers (peer.h), whoever came first: connection
//   places, answer bytes, shared runs (build detections among them) and the requests waiting on
//   them, each divided by one count of the peers that ask (a request in flight or an answer
//   held). A peer is a device as the link shows it: every address one network card holds, of
//   either family, is one peer; off the server's links, an IPv4 address or an IPv6 /64. A peer
//   over its share is refused, waits, or is the first to give way, so a newcomer's fair request
//   fits: a waiting request of the peer most over its share (its newest) is answered 503 when
//   the waiting places are full, and a run of such a peer is cancelled when the runs are.
// - A full server makes room by closing a connection that waits on its peer (engine.h's
//   Registry): of a peer over its share first; otherwise the one whose peer has gone longest
//   without progress. A download that is moving is never closed while its peer is within its
//   share of places. One of a peer over its share is closed like any of that peer's
//   connections that waits on it, the one that moved longest ago first: a device that holds
//   more places than its share keeps no download safe by keeping it moving.
// - Out of reach: devices behind one NAT (or a router) share one peer, as do devices that share
//   an address; a wired device that forges link-layer addresses is as many peers as it forges
//   (a Wi-Fi access point that binds addresses to the associated station stops that). No rule
//   here can tell them apart.
// - A request's place is given back when its handler ends, not when the peer gives up on it
//   (an HTTP/2 reset): the peer can't have more handlers at once than it has places. Work not
//   yet started for a request the peer gave up (reset it, or hung up) is skipped, unless it
//   changes state (router.h). The work pool's queue is bounded; past it a request is answered
//   503, not queued.
// - A request body is gathered within its route's limit; one for a route that takes none is
//   dropped as it arrives.
// - What the server holds of answers not yet sent is bounded, in all, per peer and on each
//   HTTP/2 connection (answer_budget.h): an answer over a budget is refused with 503, one of a
//   peer within its share first cuts answers of peers over theirs, and over HTTP/2 a request
//   waits before its answer is made while its connection holds its budget's worth. An answer
//   must go out at the minimum rate after its grace period, or it is ended: over HTTP/2 its
//   stream is reset, as a stalled one is; over HTTP/1.1 the connection closes.
struct Limits {
    // A request's head must arrive whole within this time (idle keep-alive included).
    std::chrono::milliseconds header_timeout{15000};
    // Longest time without progress while waiting on the peer: between two pieces of a request
    // body, for writing an answer, and over HTTP/2 for window to send it.
    std::chrono::milliseconds io_timeout{30000};
    // Any request head, however it arrives; over HTTP/2 the header list as that protocol counts it.
    std::size_t header_limit = 16 * 1024;
    // After the grace period a body must keep arriving at this many bytes a second on average
    // since it began, so a trickled body can't hold its connection for hours.
    std::chrono::milliseconds body_grace{10000};
    std::size_t min_body_rate = 8 * 1024;
    // Open connections at most; see the eviction rule above. 0 at start_server: connection_cap
    // of the descriptor limit.
    std::size_t max_connections = 0;
    // A newcomer's first bytes take a moment to be read after it is accepted: until then it
    // counts as having moved when it came, so that newcomers accepted together do not push each
    // other out; past that, one that has sent nothing counts as never having moved. Far inside
    // the time a flood takes to refill the server, so that a flood's empty connections stay the
    // first to go: the places are half the descriptor limit, which start_server lifts to the hard
    // one, so 4,096 where that is 8,192 or more (as usual), most of a second's filling even at
    // 5,000 connections a second. Where the hard limit is a few hundred (16 to 128 places), a
    // flood that fast refills the server within this moment, and its newcomers may push out
    // clients that wait.
    std::chrono::milliseconds first_bytes{20};
    // Open streams (camera viewers and build-log readers together) at most, in total and per
    // peer. A stream holds its connection for as long as the client likes, so streams are
    // counted apart from connections, and one more is refused with 503 rather than taking the
    // room ordinary requests need. 0 at start_server: stream_cap of the connection cap, and
    // kStreamsPerClient (at most the total).
    std::size_t max_streams = 0;
    std::size_t max_streams_per_client = 0;
    // Requests in flight on one HTTP/2 connection: its open streams and the handlers still
    // running for streams it reset. Advertised as its concurrent-stream limit; a stream over it
    // is refused. A hundred, as clients assume before they have the connection's settings; within
    // the work pool's queue, so one connection alone never meets a busy pool.
    std::size_t h2_max_streams = 100;
    // Jobs waiting for the work pool at most, all connections together; 0 at start_server:
    // WorkPool::kQueuedPerThread for each of its threads, and at least every place of
    // kConnectionsAtWork HTTP/2 connections.
    std::size_t max_queued_work = 0;
    // Requests waiting on shared runs at most, all peers together; 0 at start_server: as many
    // as the work pool's queue holds, since each stands for work the pool could have been asked.
    std::size_t max_waiting = 0;
    // Answer bytes held and not yet sent, all connections together and on one HTTP/2 connection.
    std::size_t max_answer_bytes = 128 * 1024 * 1024;
    std::size_t max_answer_bytes_per_connection = 8 * 1024 * 1024;
    // An answer this small always fits its budgets: it costs no more than the stream that
    // carries it, and a connection's streams are bounded by its places.
    std::size_t small_answer = 1024;
    // After the grace period an answer must go out at this many bytes a second on average since
    // it began, so a window opened (or a socket read) a byte at a time can't hold an answer for
    // hours.
    std::chrono::milliseconds answer_grace{10000};
    std::size_t min_answer_rate = 8 * 1024;
    // Unsent answer bytes the system takes from a connection beyond what is on its way: a write
    // completes as the peer takes the answer, not megabytes ahead of it, so that its progress
    // shows and a deadline means what it says.
    std::size_t unsent_low_water = 16 * 1024;
    // What one write to an HTTP/2 connection's socket gathers of frames at most, so that one
    // write never waits on the peer for more than this.
    std::size_t h2_write_batch = 64 * 1024;
};

// Half the descriptor limit, within 16..4096: the rest stays for terminals, pipes and files.
std::size_t connection_cap(std::uint64_t descriptor_limit);

// Half the connection cap, so at least half of it always stays for ordinary requests.
std::size_t stream_cap(std::size_t max_connections);
// A phone watches with a few viewers and follows one build log: far inside this.
inline constexpr std::size_t kStreamsPerClient = 16;

// The time by which a transfer that began at `began` and has moved `done` bytes must move more to
// keep `rate` bytes a second on average, counted once `grace` is over: the deadline a minimum rate
// sets for its next bytes. Never, when `rate` is 0.
std::chrono::steady_clock::time_point rate_deadline(std::chrono::steady_clock::time_point began, std::size_t done,
                                                    std::size_t rate, std::chrono::milliseconds grace);

// HTTP/2 connections whose every place may hold a request on the work pool's queue at once.
inline constexpr std::size_t kConnectionsAtWork = 16;

// Fills the caps left at 0 from the descriptor limit and the work pool's threads, and keeps a
// connection's places within the work pool's queue, so one connection alone never meets a busy
// pool.
Limits settle_caps(Limits limits, std::uint64_t descriptor_limit, std::size_t pool_threads);

// What every connection of one server shares.
struct Site {
    CompanionState state;
    Router router;
    std::vector<std::string> host_names;  // names accepted in the Host header besides IP literals
    Limits limits;
    std::shared_ptr<WorkPool> pool;         // runs the Blocking routes and the upload's disk work
    std::shared_ptr<AnswerBudget> answers;  // what every connection holds of its answers, together
    // Who each client is and which peers ask; the answer budget divides by the same table.
    std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>();
};

}  // namespace quor::companion::http
