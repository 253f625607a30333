#include "support/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "support/runtime_asio.h"

namespace quor::rt {

namespace {

struct Pool {
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
    std::vector<std::thread> threads;

    Pool() {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
        // The pool lives as long as the process; its threads end with it.
        for (auto& t : threads) t.detach();
    }
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: detached threads keep using it until exit
    return *p;
}

}  // namespace

boost::asio::io_context& io() { return pool().ctx; }

void spawn(std::function<void()> fn) { boost::asio::post(pool().ctx, std::move(fn)); }

void spawn_blocking(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace quor::rt
