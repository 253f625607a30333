#include "platform/bus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace quor::platform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

std::string take_message(GError* e) {
    std::string m = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return m;
}

// Asking GIO for the session bus without an address would start one (X11 autolaunch).
bool session_bus_known() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// How long connecting may take, its handshake included. A bus answers that within milliseconds
// when it answers at all; one that has hung would otherwise hold the question for good.
constexpr guint kConnectMs = 3000;

// A main context of the calling thread's own for one question: the bus's answers, its signals
// and the deadline are dispatched there, and the thread waits on it alone.
class OwnContext {
public:
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

// A connection of our own, made on the calling thread's own context (so its signals come there),
// given up at the deadline.
Result<Connection> connect(GBusType bus, const OwnContext& context) {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &e);
    if (!address) return err(take_message(e));
    GCancellable* cancel = g_cancellable_new();
    GAsyncResult* made = nullptr;
    g_dbus_connection_new_for_address(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* r, gpointer out) {
            *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(r));
        },
        &made);
    g_free(address);
    GSource* deadline = g_timeout_source_new(kConnectMs);
    g_source_set_callback(
        deadline,
        [](gpointer c) -> gboolean {
            g_cancellable_cancel(G_CANCELLABLE(c));
            return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(deadline, context.get());
    while (!made) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);

    GDBusConnection* c = g_dbus_connection_new_for_address_finish(made, &e);
    g_object_unref(made);
    const bool late = g_cancellable_is_cancelled(cancel);
    g_object_unref(cancel);
    if (c) return Connection(c);
    std::string why = take_message(e);
    if (late)
        why = std::string("the ") + (bus == G_BUS_TYPE_SYSTEM ? "system" : "session") + " bus did not answer within " +
              std::to_string(kConnectMs / 1000) + " s";
    return err(why);
}

Result<Connection> connect_session(const OwnContext& context) {
    if (!session_bus_known()) return err("no session bus");
    return connect(G_BUS_TYPE_SESSION, context);
}

struct Response {
    bool done = false;
    guint32 code = 2;
    std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* r = static_cast<Response*>(data);
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &r->code, &results);
    const gchar* uri = nullptr;
    if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) r->uri = uri;
    if (results) g_variant_unref(results);
    r->done = true;
}

guint subscribe(GDBusConnection* c, const std::string& handle, Response* r) {
    return g_dbus_connection_signal_subscribe(c, kPortal, "org.freedesktop.portal.Request", "Response", handle.c_str(),
                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, r, nullptr);
}

// Where the portal will announce the answer to a request made with `token`.
std::string request_path(GDBusConnection* c, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(c) + 1;  // without the ':'
    for (char& ch : sender)
        if (ch == '.') ch = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

Result<PortalOutcome> request(GDBusConnection* c, const OwnContext& context, const std::string& path) {
    static std::atomic<unsigned> counter{0};
    const std::string token = "quor" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    Response response;
    // Subscribed before asking, so an answer that comes at once is not missed.
    std::string handle = request_path(c, token);
    guint sub = subscribe(c, handle, &response);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, kPortal, kPortalPath, kScreenshot, "Screenshot",
                                                  g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(c, sub);
        return err(take_message(e));
    }
    const gchar* given = nullptr;
    g_variant_get(reply, "(&o)", &given);
    if (given && handle != given) {  // an older portal names the request its own way
        g_dbus_connection_signal_unsubscribe(c, sub);
        handle = given;
        sub = subscribe(c, handle, &response);
    }
    g_variant_unref(reply);

    // However long the user takes; but a bus that went away will never bring the answer.
    while (!response.done && !g_dbus_connection_is_closed(c)) g_main_context_iteration(context.get(), TRUE);
    g_dbus_connection_signal_unsubscribe(c, sub);
    if (!response.done) return err("the session bus closed before the portal answered");

    if (response.code != 0 || response.uri.empty()) return PortalOutcome::Cancelled;
    GFile* from = g_file_new_for_uri(response.uri.c_str());
    GFile* to = g_file_new_for_path(path.c_str());
    const gboolean moved = g_file_move(from, to, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &e);
    g_object_unref(from);
    g_object_unref(to);
    if (!moved) return err(take_message(e));
    return PortalOutcome::Taken;
}

}  // namespace

bool portal_answers() {
    const OwnContext context;
    auto c = connect_session(context);
    if (!c) return false;
    // Reading the interface's version starts the portal if needed and fails where no backend
    // offers screenshots.
    GVariant* v = g_dbus_connection_call_sync(c->get(), kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kScreenshot, "version"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (!v) return false;
    g_variant_unref(v);
    return true;
}

bool avahi_answers() {
    const OwnContext context;
    auto c = connect(G_BUS_TYPE_SYSTEM, context);
    if (!c) return false;
    // The daemon's own call answers only when it runs (or is started for the call).
    GVariant* v = g_dbus_connection_call_sync(c->get(), "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server",
                                              "GetVersionString", nullptr, G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (!v) return false;
    g_variant_unref(v);
    return true;
}

Result<PortalOutcome> portal_screenshot(const std::string& path) {
    const OwnContext context;
    auto c = connect_session(context);
    if (!c) return err(c.error());
    return request(c->get(), context, path);
}

InhibitorLock inhibit(const std::string& what, const std::string& who, const std::string& why) {
    const OwnContext context;
    auto c = connect(G_BUS_TYPE_SYSTEM, context);
    if (!c) return {};
    InhibitorLock lock{true, -1};
    // The login manager may first have to be started for the call: D-Bus's own time limit.
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        c->get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what.c_str(), who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &error);
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        if (fds) lock.fd = g_unix_fd_list_get(fds, index, &error);
        g_variant_unref(reply);
    }
    if (fds) g_object_unref(fds);
    g_clear_error(&error);
    return lock;
}

}  // namespace quor::platform
