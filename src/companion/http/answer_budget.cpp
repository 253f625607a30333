#include "companion/http/answer_budget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <thread>

#include "support/runtime.h"

namespace quor::companion::http {

namespace {

using Clock = std::chrono::steady_clock;

// Large answers come from the heap once the allocator has raised its threshold for mapping them
// on their own, and their pages stay with the process when they are freed.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;
constexpr std::chrono::seconds kTrimEvery{1};

}  // namespace

std::size_t AnswerBudget::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

bool AnswerBudget::take(const std::string* body) {
    std::lock_guard lock(mu_);
    auto it = holders_.find(body);
    if (it == holders_.end()) {
        const std::size_t size = body->size();
        if (size > kSmallAnswer && held_ > 0 && held_ + size > limit_) return false;
        held_ += size;
        it = holders_.emplace(body, 0).first;
    }
    ++it->second;
    return true;
}

void AnswerBudget::give(const std::string* body) {
    {
        std::lock_guard lock(mu_);
        auto it = holders_.find(body);
        if (--it->second > 0) return;
        holders_.erase(it);
        held_ -= body->size();
        if (!trim_) return;
        let_go_ += body->size();
        if (trimming_ || let_go_ < kTrimAfter) return;
        trimming_ = true;
        let_go_ = 0;
    }
    trim_later();
}

void AnswerBudget::trim_later() {
    rt::spawn_blocking([self = shared_from_this()] {
        Clock::time_point at;
        {
            std::lock_guard lock(self->mu_);
            at = self->next_trim_;
        }
        std::this_thread::sleep_until(at);
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
        std::lock_guard lock(self->mu_);
        self->next_trim_ = Clock::now() + kTrimEvery;
        self->trimming_ = false;
    });
}

AnswerHold hold_answer(std::shared_ptr<const std::string> body, AnswerBudget& server, AnswerBudget* connection) {
    struct Held {
        Held(std::shared_ptr<const std::string> b, std::shared_ptr<AnswerBudget> s, std::shared_ptr<AnswerBudget> c)
            : body(std::move(b)), server(std::move(s)), connection(std::move(c)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            if (connection) connection->give(body.get());
            server->give(body.get());
        }
        const std::shared_ptr<const std::string> body;
        const std::shared_ptr<AnswerBudget> server, connection;
    };
    if (!server.take(body.get())) return nullptr;
    if (connection && !connection->take(body.get())) {
        server.give(body.get());
        return nullptr;
    }
    return std::make_shared<Held>(std::move(body), server.shared_from_this(),
                                  connection ? connection->shared_from_this() : nullptr);
}

}  // namespace quor::companion::http
