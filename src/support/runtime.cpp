#include "support/runtime.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "support/runtime_asio.h"

namespace quor::rt {

namespace {

// Runs fn; a failure is logged instead of ending the process, and with it the terminals'
// window. True when fn returned.
bool guarded(const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        std::cerr << "[Runtime] A task failed: " << e.what() << "\n" << std::flush;
    } catch (...) {
        std::cerr << "[Runtime] A task failed\n" << std::flush;
    }
    return false;
}

struct Pool {
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
    std::vector<std::thread> threads;

    // After a failed task the loop runs on.
    void serve() {
        while (!guarded([this] { ctx.run(); })) {
        }
    }

    Pool() {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { serve(); });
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

void spawn_blocking(std::function<void()> fn) {
    std::thread([fn = std::move(fn)] { guarded(fn); }).detach();
}

}  // namespace quor::rt
