// Power assertions on Linux: each one is an inhibitor lock of the login manager (logind), taken
// over the system bus and held as the file descriptor it hands out; closing it releases the lock.
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/bus.h"
#include "power/assertions.h"

namespace quor::power {

namespace {

// The login manager's inhibitor kind for an assertion type.
const char* inhibit_what(const std::string& type) {
    if (type == "PreventUserIdleDisplaySleep") return "idle";
    if (type == "PreventSystemSleep") return "sleep";
    return nullptr;
}

class LogindAssertions : public PowerAssertions {
public:
    ReturnCode create_with_name(const std::string& type, std::uint32_t level, const std::string& name,
                                AssertionId& id) override {
        const char* what = inhibit_what(type);
        if (!what || level != kAssertionLevelOn) return kUnsupported;
        const platform::InhibitorLock lock = platform::inhibit(what, "Quorvantis", name);
        if (!lock.bus) return kNoBus;
        if (lock.fd < 0) return kRefused;

        std::lock_guard held(mu_);
        id = ++last_id_;
        held_[id] = lock.fd;
        return 0;
    }

    ReturnCode release(AssertionId id) override {
        std::lock_guard lock(mu_);
        auto it = held_.find(id);
        if (it == held_.end()) return kUnknownId;
        ::close(it->second);
        held_.erase(it);
        return 0;
    }

private:
    std::mutex mu_;
    AssertionId last_id_ = 0;
    std::map<AssertionId, int> held_;
};

}  // namespace

PowerAssertions& system_power_assertions() {
    static LogindAssertions* assertions = new LogindAssertions();  // held locks live as long as the process
    return *assertions;
}

}  // namespace quor::power
