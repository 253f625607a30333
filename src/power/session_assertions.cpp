// Power assertions on Linux: each one is an inhibitor lock of the login manager (logind), taken
// over the system bus and held as the file descriptor it hands out; closing it releases the lock.
// GLib's D-Bus client is used here and nowhere else outside the window shell.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>
#include <mutex>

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
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return kNoBus;
        }
        GUnixFDList* fds = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", what, "Quorvantis", name.c_str(), "block"), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &error);
        g_object_unref(bus);
        int fd = -1;
        if (reply) {
            gint32 index = -1;
            g_variant_get(reply, "(h)", &index);
            if (fds) fd = g_unix_fd_list_get(fds, index, &error);
            g_variant_unref(reply);
        }
        if (fds) g_object_unref(fds);
        g_clear_error(&error);
        if (fd < 0) return kRefused;

        std::lock_guard lock(mu_);
        id = ++last_id_;
        held_[id] = fd;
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
