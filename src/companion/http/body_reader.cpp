#include "companion/http/body_reader.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "support/text.h"
#include "companion/http/work_pool_asio.h"

namespace quor::companion::http {

awaitable<BodyRead> next_piece(Exchange& x, std::size_t limit, std::string_view& out) {
    out = {};
    const Limits& lim = x.site().limits;
    if (!x.body_started) x.body_started = Clock::now();
    while (!x.source.done()) {
        auto deadline = Clock::now() + lim.io_timeout;
        bool rate_bound = false;
        const auto by_rate = rate_deadline(*x.body_started, x.body_total, lim.min_body_rate, lim.body_grace);
        if (by_rate <= Clock::now()) {
            x.body_pending = true;
            co_return BodyRead::TooSlow;
        }
        if (by_rate < deadline) deadline = by_rate, rate_bound = true;
        const auto got = co_await x.source.read_some(x.piece, deadline);
        if (got.size > limit - x.body_total) {
            out = std::string_view(x.piece.data(), limit - x.body_total);
            x.body_total = limit;
            x.body_pending = true;
            co_return BodyRead::TooLarge;
        }
        x.body_total += got.size;
        if (got.status != BodySource::Status::Ok) {
            x.body_pending = true;
            const bool too_slow = got.status == BodySource::Status::TimedOut && rate_bound;
            co_return too_slow ? BodyRead::TooSlow : BodyRead::Failed;
        }
        if (got.size > 0) {
            out = std::string_view(x.piece.data(), got.size);
            co_return BodyRead::Piece;
        }
    }
    x.body_pending = false;
    co_return BodyRead::End;
}

// Reads a JSON body into req.json and req.body, or answers with the refusal.
awaitable<EarlyAnswer> read_json(Exchange& x, Request& req, std::size_t limit) {
    if (!is_json_content_type(req.headers.first("content-type")))
        co_return Response::text(415, std::string(kJsonContentTypeText));
    if (const auto length = x.source.declared_length(); length && *length > limit)
        co_return Response::text(413, std::string(kBodyTooLargeText));
    std::string body;
    for (;;) {
        std::string_view piece;
        const BodyRead r = co_await next_piece(x, limit, piece);
        if (r == BodyRead::End) break;
        if (r == BodyRead::TooLarge) co_return Response::text(413, std::string(kBodyTooLargeText));
        if (r != BodyRead::Piece)
            co_return Response::text(400, "Failed to buffer the request body: the body could not be read");
        body.append(piece);
    }
    if (auto refusal = parse_json_body(body, req.json)) co_return refusal;
    req.body = std::move(body);
    co_return std::nullopt;
}

// Content gathered in memory goes to the spool in pieces of this size, on the pool.
constexpr std::size_t kSpoolBatch = 64 * 1024;

namespace {

// Hands `pending` to the spool (made on first use), on the pool. The answer when that failed:
// the route's for a write error, or the pool's refusal (busy, or the request given up).
awaitable<EarlyAnswer> spool_batch(WorkPool& pool, std::shared_ptr<Spool>& spool, std::string& pending,
                                   const UploadRules& rules, std::stop_token cancel) {
    auto batch = std::make_shared<std::string>(std::move(pending));
    pending.clear();
    // Written by the job, read here once the job has handed its answer back.
    auto made = std::make_shared<std::shared_ptr<Spool>>(spool);
    std::function<EarlyAnswer()> job = [made, batch, &rules]() -> EarlyAnswer {
        if (!*made) *made = std::make_shared<Spool>(rules.spool_dir());
        if (const int e = (*made)->write(*batch)) return rules.spool_error(e);
        return std::nullopt;
    };
    EarlyAnswer refusal = co_await on_pool(pool, std::move(job), cancel);
    spool = std::move(*made);
    co_return refusal;
}

}  // namespace

awaitable<Response> read_upload(Exchange& x, Request& req, const UploadRules& rules) {
    auto boundary = multipart_boundary(req.headers.first("content-type"));
    if (!boundary) co_return Response::text(400, std::string(kBoundaryText));

    enum class Phase { Seeking, Collecting, Complete, Refused } phase = Phase::Seeking;
    EarlyAnswer refusal;
    MultipartParser::PartInfo part;
    std::string pending;     // content not yet handed to the spool
    bool next_part = false;  // a part began after the file part; it is never read
    MultipartParser mp(*boundary, {
                                      [&](const MultipartParser::PartInfo& info) {
                                          if (phase == Phase::Complete) {
                                              next_part = true;
                                              return false;
                                          }
                                          if (phase != Phase::Seeking || info.name != rules.field) return true;
                                          if ((refusal = rules.check_part(info))) {
                                              phase = Phase::Refused;
                                              return false;
                                          }
                                          part = info;
                                          phase = Phase::Collecting;
                                          return true;
                                      },
                                      [&](std::string_view data) {
                                          if (phase == Phase::Collecting) pending.append(data);
                                          return true;
                                      },
                                      [&]() {
                                          if (phase == Phase::Collecting) phase = Phase::Complete;
                                          return true;
                                      },
                                  });
    WorkPool& pool = *x.site().pool;
    std::shared_ptr<Spool> spool;
    auto flush = [&](std::stop_token cancel) { return spool_batch(pool, spool, pending, rules, cancel); };

    // Reads until the "file" part has ended and the form's closing delimiter (or another part)
    // has come, so the answer never waits for body bytes a client announced but never sends.
    BodyRead r = BodyRead::Piece;
    bool finished = false;  // the form was read as far as the answer needs
    while (!finished) {
        std::string_view piece;
        r = co_await next_piece(x, rules.limit, piece);
        mp.feed(piece);
        if (r == BodyRead::End) mp.finish();
        if (phase == Phase::Refused) co_return std::move(*refusal);
        if (pending.size() >= kSpoolBatch || (phase == Phase::Complete && !pending.empty())) {
            if (EarlyAnswer failed = co_await flush(x.cancel)) {
                x.body_pending = !x.source.done();
                co_return std::move(*failed);
            }
        }
        if (phase == Phase::Complete && (mp.done() || next_part || mp.failed() || r == BodyRead::End)) finished = true;
        else if (mp.failed() || r != BodyRead::Piece) break;
    }
    x.body_pending = !x.source.done();
    // A client cut off, too slow or too large after its part was whole gets nothing stored:
    // it would never see the answer, and would send the same photo again.
    if (phase == Phase::Complete && !finished && r != BodyRead::TooLarge) phase = Phase::Collecting;
    switch (phase) {
        case Phase::Refused:
            co_return std::move(*refusal);
        case Phase::Seeking:
            co_return rules.missing();
        case Phase::Collecting:
            if (r == BodyRead::TooLarge) co_return rules.too_large();
            co_return rules.read_error();
        case Phase::Complete:
            break;
    }
    if (!spool) {
        if (EarlyAnswer failed = co_await flush({})) co_return std::move(*failed);
    }
    // The body is whole: the file is stored whatever the client does now (router.h).
    auto store = rules.store;
    std::function<Response()> work = [store, req, part, spool]() { return store(req, part, *spool); };
    co_return co_await on_pool(pool, std::move(work));
}

}  // namespace quor::companion::http
