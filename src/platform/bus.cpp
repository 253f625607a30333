#include "platform/bus.h"

#include <gio/gio.h>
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

// A connection of our own, so its signals go to the calling thread's own main context.
Result<Connection> connect(GBusType bus) {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &e);
    if (!address) return err(take_message(e));
    GDBusConnection* c =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &e);
    g_free(address);
    if (!c) return err(take_message(e));
    return Connection(c);
}

Result<Connection> connect_session() {
    if (!session_bus_known()) return err("no session bus");
    return connect(G_BUS_TYPE_SESSION);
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

Result<PortalOutcome> request(GDBusConnection* c, GMainContext* context, const std::string& path) {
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

    while (!response.done) g_main_context_iteration(context, TRUE);
    g_dbus_connection_signal_unsubscribe(c, sub);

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
    auto c = connect_session();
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
    auto c = connect(G_BUS_TYPE_SYSTEM);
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
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Result<PortalOutcome> out = err("");
    if (auto c = connect_session()) out = request(c->get(), context, path);
    else out = err(c.error());
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return out;
}

}  // namespace quor::platform
