/*
 * Holds one process-wide path behind an atomic pointer; the stored string is never changed or
 * freed, so pointers from tmux_path stay valid.
 */
#include "pty/tmux_path.h"

#include <atomic>

namespace quor::pty {

namespace {
std::atomic<const std::string*> g_path{nullptr};
}

bool set_tmux_path(std::string path) {
    auto* fresh = new std::string(std::move(path));
    const std::string* expected = nullptr;
    if (g_path.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    // Another path was stored first, and this copy was never published.
    delete fresh;
    return false;
}

const std::string* tmux_path() { return g_path.load(std::memory_order_acquire); }

std::string tmux_path_or_default() {
    const std::string* p = tmux_path();
    return p ? *p : std::string("tmux");
}

}  // namespace quor::pty
