#pragma once
// The hops between a connection's strand and work that runs elsewhere: a Blocking job on the
// WorkPool, and the reply of an Async route from whichever thread gives it. For the engine's
// own files only: it brings in Asio.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "companion/http/router.h"
#include "companion/http/work_pool.h"
#include "support/text.h"

namespace quor::companion::http {

// The answer to a request whose client gave it up; nobody reads it, the request log shows it.
inline Response cancelled() { return Response::error(499, "Cancelled"); }

// The answer to work that threw: its message, clipped, as it may quote what the client sent (a
// file system error names its path).
inline Response thrown(const std::exception& e) { return Response::error(500, text::clip(e.what())); }

// Runs fn on the pool and resumes the awaiting coroutine on its own executor with the result.
// The job gives up everything it holds before it hands the result back, so the coroutine (and
// with it the connection) is never destroyed on a pool thread. Work whose request was cancelled
// before it started does not run, and a full pool queues nothing: either gives the awaiting
// coroutine a refusal at once. A refusal (499 cancelled, 503 busy, or 500 for work that threw)
// answers the request, so T must be able to carry one: a Response, or an EarlyAnswer whose
// nullopt is the work's own success.
template <class T>
requires std::is_constructible_v<T, Response>
auto on_pool(WorkPool& pool, std::function<T()> fn, std::stop_token cancel = {}) {
    auto init = [&pool, cancel](auto handler, std::function<T()> work) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        auto finish = [](std::shared_ptr<H> h, T result) {
            auto ex = boost::asio::get_associated_executor(*h);
            boost::asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable { (*h)(std::move(r)); });
        };
        std::function<void()> job = [h, work = std::move(work), cancel, finish]() mutable {
            std::optional<T> result;
            try {
                if (cancel.stop_requested()) result.emplace(T(cancelled()));
                else result.emplace(work());
            } catch (const std::exception& e) {
                result.emplace(T(thrown(e)));
            } catch (...) {
                result.emplace(T(Response::error(500, "Internal error")));
            }
            work = nullptr;
            finish(std::move(h), std::move(*result));
        };
        if (!pool.post(std::move(job), cancel)) finish(std::move(h), T(server_busy()));
    };
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(init, boost::asio::use_awaitable,
                                                                                      std::move(fn));
}

// The answer of an Async route: completes the awaiting coroutine once, on its executor, from
// whichever thread replies. A reply dropped unanswered answers 500, or, once the client gave
// the request up, as cancelled: a handler that learns so just drops its reply.
template <class Handler>
class ReplyState {
public:
    ReplyState(Handler h, std::stop_token cancel) : handler_(std::move(h)), cancel_(std::move(cancel)) {}
    // Runs wherever the last copy of the reply goes, a destructor of the caller's among them:
    // nothing may escape it. Out of memory the request is not answered; its connection's own
    // deadlines end it.
    ~ReplyState() {
        try {
            complete(cancel_.stop_requested() ? cancelled() : Response::error(500, "The route gave no answer"));
        } catch (...) {
        }
    }
    void complete(Response r) {
        if (done_.exchange(true)) return;
        auto ex = boost::asio::get_associated_executor(handler_);
        boost::asio::post(ex, [h = std::move(handler_), r = std::move(r)]() mutable { h(std::move(r)); });
    }

private:
    Handler handler_;
    std::stop_token cancel_;
    std::atomic<bool> done_{false};
};

inline boost::asio::awaitable<Response> run_async(const AsyncHandler& handler, Request& req) {
    auto init = [&](auto h) {
        auto state = std::make_shared<ReplyState<decltype(h)>>(std::move(h), req.cancel);
        try {
            handler(req, [state](Response r) { state->complete(std::move(r)); });
        } catch (const std::exception& e) {
            state->complete(thrown(e));
        }
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Response)>(
        init, boost::asio::use_awaitable);
}

}  // namespace quor::companion::http
