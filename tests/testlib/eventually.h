#pragma once
// Polling for a state that no event announces (a process gone, a file a fake writes).
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace quor::test {

// True once `pred` holds; false when it still fails after `limit`, which is generous because a
// loaded machine is slow and only a failing test ever waits that long.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// The process runs: it exists and has not ended (a zombie waiting to be reaped has ended).
inline bool process_running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

}  // namespace quor::test
