// The application: packaged context, window "main", web view, schemes, bridge and menu bar.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "core/dispatcher.h"
#include "shell/bridge.h"
#include "shell/clipboard.h"
#include "shell/embedded.h"
#include "shell/scope.h"
#include "shell/shell.h"
#include "shell/trust.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/text.h"

namespace quor::shell {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// The packaged application context: built once, before the event loop, never changed.
struct Context {
    std::string product_name, version, identifier;
    std::string window_label, title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool resizable = true;
    std::string policy;  // with the script bundle's hash
    std::string bridge_js;
};

Context build_context() {
    const json c = json::parse(generated::kConfigJson);
    Context ctx;
    ctx.product_name = c.at("productName");
    ctx.version = c.at("version");
    ctx.identifier = c.at("identifier");
    const json& w = c.at("window");
    ctx.window_label = w.at("label");
    ctx.title = w.at("title");
    ctx.width = w.at("width");
    ctx.height = w.at("height");
    ctx.min_width = w.at("minWidth");
    ctx.min_height = w.at("minHeight");
    ctx.resizable = w.value("resizable", true);
    ctx.policy = policy_with_script_hash(c.at("security").at("csp"), generated::kScriptHash);
    ctx.bridge_js = generated::kBridgeJs;
    return ctx;
}

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

fs::path xdg_dir(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v) return v;
    return paths::home().value_or("/tmp") / fallback;
}

class Shell;
Shell* g_shell = nullptr;

// Runs fn on the main loop, later; safe from any thread.
void on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

class ShellHandle : public AppHandle {
public:
    explicit ShellHandle(fs::path resources) : resources_(std::move(resources)) {}

    void emit(const std::string& event, const json& payload) override;
    void notify(const std::string& title, const std::string& body) override {
        on_main([title, body] {
            NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            notify_notification_show(n, nullptr);  // no notification service: nothing to show
            g_object_unref(n);
        });
    }
    fs::path resource_dir() const override { return resources_; }
    Result<std::string> read_clipboard() override { return read_desktop_clipboard(); }
    Result<void> write_clipboard(const std::string& text) override { return write_desktop_clipboard(text); }

    void attach(WebKitWebView* view) { view_ = view; }
    void note_call(const PageCall& call) { pending_.note_call(call); }

private:
    fs::path resources_;
    WebKitWebView* view_ = nullptr;
    EventQueue pending_;

    void schedule() {
        // Below the default priority, so input, the page's calls and their answers go first; but
        // above GTK's redraws and the default idle work, so a window that is busy drawing still
        // gets its terminals' output at once and never holds it back for a later frame.
        g_idle_add_full(
            G_PRIORITY_HIGH_IDLE,
            [](gpointer self) -> gboolean {
                static_cast<ShellHandle*>(self)->flush();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // Evaluates the oldest deliveries and comes back for the rest on a later turn of the loop.
    void flush() {
        auto batch = pending_.take();
        if (batch.more) schedule();
        if (view_ && !batch.script.empty())
            webkit_web_view_evaluate_javascript(view_, batch.script.data(), static_cast<gssize>(batch.script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    }
};

void ShellHandle::emit(const std::string& event, const json& payload) {
    // A terminal's output never overtakes itself, and a burst of chunks becomes a few
    // evaluations of bounded size.
    if (pending_.push(event, payload)) schedule();
}

// Hears the signals that ask the application to end (a session's logout, a terminal's Ctrl+C or
// hang-up) and closes it as Quit does. On a thread of its own: the main loop may be waiting for
// the X server while a helper holds it, so the helpers are ended from here, and the main loop
// closes the window once it runs again.
class EndSignals {
public:
    EndSignals() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            GSource* source = g_unix_signal_source_new(sig);
            g_source_set_callback(source, heard, nullptr, nullptr);
            g_source_attach(source, context_);
            g_source_unref(source);
        }
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~EndSignals() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;

    static gboolean heard(gpointer);
};

class Shell : public WindowHost {
public:
    explicit Shell(Context ctx) : ctx_(std::move(ctx)) {}

    const std::string& product_name() const override { return ctx_.product_name; }
    bool has_window(const std::string& label) const override { return window_ && label == ctx_.window_label; }
    Result<void> set_menu_bar(const std::vector<MenuItem>& bar) override;

    int run();
    // Ends the helpers, then the window and with it the application.
    void close();
    const Context& context() const { return ctx_; }
    GtkWindow* window() const { return window_; }
    Core& core() { return *core_; }

private:
    Context ctx_;
    std::shared_ptr<ShellHandle> handle_;
    std::unique_ptr<Core> core_;
    GtkWindow* window_ = nullptr;
    GtkBox* box_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    GtkAccelGroup* accels_ = nullptr;
    WebKitWebView* view_ = nullptr;
    const std::string bridge_key_ = make_bridge_key();  // known to the page's bridge script alone

    void build_window();
    WebKitWebView* build_view();
    GtkWidget* build_menu_item(const MenuItem& item);
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void serve_app(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
};

void finish(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string body,
            const std::string& policy = {}) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // The headers replace what set_content_type recorded, so the type goes in them too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void Shell::serve_app(WebKitURISchemeRequest* request) {
    ServedAsset a = shell::serve_asset(webkit_uri_scheme_request_get_path(request));
    // The type alone, no parameters: WebKit compares it whole when it checks scripts and styles.
    finish(request, 200, a.mime, std::move(a.body), a.is_page ? ctx_.policy : std::string());
}

std::string image_mime(const fs::path& p) {
    const std::string ext = text::ascii_lower(p.extension().string());
    static const std::map<std::string, std::string> types = {
        {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".heic", "image/heic"}, {".bmp", "image/bmp"},   {".svg", "image/svg+xml"}};
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

void Shell::serve_asset(WebKitURISchemeRequest* request) {
    auto path = asset_url_to_path(webkit_uri_scheme_request_get_uri(request));
    std::optional<fs::path> file;
    if (path) file = resolve_in_scope(*path, asset_scope_roots());
    if (!file) return finish(request, 403, "text/plain", "Forbidden");
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in) return finish(request, 404, "text/plain", "Not Found");
    finish(request, 200, image_mime(*file), body.str());
}

// The page's context menu keeps only what edits text or copies; navigation (Back, Forward,
// Stop, Reload would drop the interface while every shell runs on unseen), opening and
// downloading go. Where nothing is left, no menu shows.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    static constexpr WebKitContextMenuAction kKept[] = {
        WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
        WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
        WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    };
    std::vector<WebKitContextMenuItem*> kept;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        if (std::find(std::begin(kKept), std::end(kKept), action) != std::end(kKept))
            kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
    }
    webkit_context_menu_remove_all(menu);
    for (auto* item : kept) {
        webkit_context_menu_append(menu, item);
        g_object_unref(item);
    }
    return kept.empty();  // TRUE: handled, so nothing shows
}

void open_externally(const std::string& url) {
    if (!opener_allows(url)) {
        std::fprintf(stderr, "[opener] refused: %s\n", url.c_str());
        return;
    }
    // The desktop's default handler; never a shell.
    g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

void enable_feature(WebKitSettings* settings, const char* identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(f)) == identifier)
            webkit_settings_set_feature_enabled(settings, f, TRUE);
    }
    webkit_feature_list_unref(features);
}

// The one capture the window grants: the microphone alone, asked for by the application's own
// page. Cameras, screens, locations, notifications and anything from another page are refused.
gboolean decide_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    bool grant = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        grant = webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_video_device(media) &&
                !webkit_user_media_permission_is_for_display_device(media) && is_app_uri(webkit_web_view_get_uri(view));
    }
    if (grant) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    return TRUE;
}

gboolean Shell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    const Navigation verdict = judge_navigation(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, uri,
                                                webkit_navigation_action_is_user_gesture(nav));
    if (verdict == Navigation::Stay) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (verdict == Navigation::OpenOutside) open_externally(uri);
    return TRUE;
}

void Shell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    // Answers travel back on the main thread, whichever thread a command finishes on.
    auto respond = [reply = webkit_script_message_reply_ref(reply),
                    js = JSC_CONTEXT(g_object_ref(js))](Result<Answer> r) {
        auto deliver = [reply, js, text = answer_text(std::move(r))] {
            JSCValue* v = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        if (on_main_thread()) deliver();
        else on_main(deliver);
    };

    if (!jsc_value_is_string(value)) return respond(err("malformed bridge message"));
    gchar* raw = jsc_value_to_string(value);
    json msg = json::parse(raw, nullptr, false);
    g_free(raw);
    // Commands are accepted only from the application's own page, in the main frame.
    if (!bridge_message_trusted(webkit_web_view_get_uri(view_), msg, bridge_key_))
        return respond(err("calls are accepted only from the application page"));
    auto call = read_page_call(std::move(msg));
    if (!call) return respond(err(call.error()));
    handle_->note_call(*call);
    const std::string cmd = std::move(call->cmd);
    json args = std::move(call->args);

    auto builtin_done = [respond](Result<json> r) {
        if (r.ok()) respond(Answer(std::move(r.value())));
        else respond(err(r.error()));
    };
    if (dispatch_builtin(cmd, args, builtin_done)) return;
    if (!dispatch_command(*core_, cmd, std::move(args), respond)) respond(err(command_not_found(cmd)));
}

WebKitWebView* Shell::build_view() {
    const fs::path data = xdg_dir("XDG_DATA_HOME", ".local/share") / ctx_.identifier;
    const fs::path cache = xdg_dir("XDG_CACHE_HOME", ".cache") / ctx_.identifier;
    // A persistent data folder of its own, so the page's storage survives restarts.
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    for (const char* scheme : {"quor", "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(
        web, "quor", [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->serve_app(r); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        web, "asset", [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->serve_asset(r); }, this,
        nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge, with this launch's key, goes only into the main frame of the application's page.
    const std::string app_pages = std::string(kAppOrigin) + "/*";
    const char* const allowed[] = {app_pages.c_str(), nullptr};
    WebKitUserScript* shim = webkit_user_script_new(bridge_script_with_key(ctx_.bridge_js, bridge_key_).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    g_signal_connect(content, "script-message-with-reply-received::quor",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<Shell*>(self)->on_message(value, reply);
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quor", nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                              "default-content-security-policy", ctx_.policy.c_str(), nullptr));
    g_object_unref(content);
    g_object_unref(web);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (std::getenv("QUOR_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // Voice commands record the microphone. Tests without a sound device set QUOR_MOCK_CAPTURE
    // for WebKit's own stand-in capture devices.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (std::getenv("QUOR_MOCK_CAPTURE")) enable_feature(settings, "MockCaptureDevices");
    g_signal_connect(view, "permission-request", G_CALLBACK(decide_permission), nullptr);

    // The page's "Command" shortcuts read the Meta modifier; on this desktop the Command key
    // is Super, which WebKit does not report as Meta by itself.
    auto super_is_meta = +[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
        if (event->state & GDK_SUPER_MASK) event->state = GdkModifierType(event->state | GDK_META_MASK);
        return FALSE;
    };
    g_signal_connect(view, "key-press-event", G_CALLBACK(super_is_meta), nullptr);
    g_signal_connect(view, "key-release-event", G_CALLBACK(super_is_meta), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(trim_context_menu), nullptr);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer self) { return static_cast<Shell*>(self)->decide_policy(d, t); }),
                     this);
    return view;
}

GtkWidget* Shell::build_menu_item(const MenuItem& item) {
    struct Standard {
        const char* label;
        guint key;
        GdkModifierType mods;
        void (*action)(GtkWindow*);
    };
    // Stand-ins for the platform's standard items. Shortcuts use the Super key, never a
    // Ctrl-letter key that a terminal needs.
    static const std::map<std::string, Standard> standards = {
        {"about",
         {"About Quorvantis", 0, GdkModifierType(0),
          [](GtkWindow* w) {
              // Without a logo of its own the dialog shows the icon theme's "missing image".
              GInputStream* in = g_memory_input_stream_new_from_data(
                  generated::kLogoPng, static_cast<gssize>(generated::kLogoPngSize), nullptr);
              GError* error = nullptr;
              GdkPixbuf* logo = gdk_pixbuf_new_from_stream(in, nullptr, &error);
              g_object_unref(in);
              if (error != nullptr) {
                  std::fprintf(stderr, "[Shell] the about box's logo: %s\n", error->message);
                  g_error_free(error);
              }
              gtk_show_about_dialog(w, "program-name", g_shell->context().product_name.c_str(), "version",
                                    g_shell->context().version.c_str(), "logo", logo, nullptr);
              if (logo != nullptr) g_object_unref(logo);
          }}},
        {"services", {"Services", 0, GdkModifierType(0), nullptr}},
        {"hide", {"Hide Quorvantis", GDK_KEY_h, GDK_SUPER_MASK, [](GtkWindow* w) { gtk_window_iconify(w); }}},
        {"hide_others", {"Hide Others", 0, GdkModifierType(0), nullptr}},
        {"show_all", {"Show All", 0, GdkModifierType(0), [](GtkWindow* w) { gtk_window_present(w); }}},
        {"quit", {"Quit Quorvantis", GDK_KEY_q, GDK_SUPER_MASK, [](GtkWindow*) { g_shell->close(); }}},
        {"fullscreen",
         {"Toggle Full Screen", GDK_KEY_f, GdkModifierType(GDK_SUPER_MASK | GDK_CONTROL_MASK),
          [](GtkWindow* w) {
              GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
              if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(w);
              else gtk_window_fullscreen(w);
          }}},
        {"minimize", {"Minimize", GDK_KEY_m, GDK_SUPER_MASK, [](GtkWindow* w) { gtk_window_iconify(w); }}},
        {"close_window", {"Close Window", GDK_KEY_w, GDK_SUPER_MASK, [](GtkWindow* w) { gtk_window_close(w); }}},
    };

    switch (item.kind) {
        case MenuItem::Kind::Separator:
            return gtk_separator_menu_item_new();
        case MenuItem::Kind::Submenu: {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), accels_);
            for (const auto& child : item.children) {
                GtkWidget* w = build_menu_item(child);
                if (!w) return nullptr;
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
            return entry;
        }
        case MenuItem::Kind::Custom: {
            GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(w), "quor-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(
                w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                    g_shell->core().on_menu_event(static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quor-id")));
                }),
                nullptr);
            return w;
        }
        case MenuItem::Kind::Standard: {
            auto it = standards.find(item.id);
            if (it == standards.end()) return nullptr;
            const Standard& s = it->second;
            GtkWidget* w = gtk_menu_item_new_with_label(s.label);
            if (!s.action) {
                gtk_widget_set_sensitive(w, FALSE);  // nothing on this desktop stands for it
            } else {
                g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer action) {
                                     reinterpret_cast<void (*)(GtkWindow*)>(action)(g_shell->window());
                                 }),
                                 reinterpret_cast<gpointer>(s.action));
            }
            if (s.key) gtk_widget_add_accelerator(w, "activate", accels_, s.key, s.mods, GTK_ACCEL_VISIBLE);
            return w;
        }
    }
    return nullptr;
}

Result<void> Shell::set_menu_bar(const std::vector<MenuItem>& bar) {
    GtkWidget* menubar = gtk_menu_bar_new();
    for (const auto& item : bar) {
        GtkWidget* w = build_menu_item(item);
        if (!w) {
            gtk_widget_destroy(menubar);
            return err("failed to build the menu bar");
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menubar), w);
    }
    if (menubar_) gtk_widget_destroy(menubar_);
    menubar_ = menubar;
    gtk_box_pack_start(box_, menubar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(box_, menubar_, 0);
    gtk_widget_show_all(menubar_);
    return {};
}

void Shell::build_window() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, ctx_.title.c_str());
    gtk_window_set_default_size(window_, ctx_.width, ctx_.height);
    GdkGeometry hints{};
    hints.min_width = ctx_.min_width;
    hints.min_height = ctx_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, ctx_.resizable);
    gtk_window_set_role(window_, ctx_.window_label.c_str());

    GBytes* icon_bytes = g_bytes_new_static(generated::kIconRgba, 32 * 32 * 4);
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    g_bytes_unref(icon_bytes);

    accels_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accels_);
    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));

    view_ = build_view();
    handle_->attach(view_);
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);

    // Whoever asks it to close (the window manager, Close Window): helpers first, as on Quit.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         g_shell->close();
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g_shell->window_ = nullptr;
                         g_shell->core().on_window_event(WindowEvent::Destroyed);
                         gtk_main_quit();
                     }),
                     nullptr);
    webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/index.html").c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

int Shell::run() {
    // However the process ends: after the main loop, or ended by GDK when the display goes away
    // (at logout) without the window being closed.
    std::atexit(proc::end_children);
    fs::path resources = program_dir();
    if (const char* r = std::getenv("QUOR_RESOURCE_DIR"); r && *r) resources = r;
    handle_ = std::make_shared<ShellHandle>(resources);
    core_ = std::make_unique<Core>(handle_);
    build_window();
    g_idle_add(
        [](gpointer self) -> gboolean {
            auto* shell = static_cast<Shell*>(self);
            if (auto r = shell->core().setup(*shell); !r) {
                std::fprintf(stderr, "setup failed: %s\n", r.error().c_str());
                std::abort();
            }
            return G_SOURCE_REMOVE;
        },
        this);
    const EndSignals signals;
    gtk_main();
    return 0;
}

// Helpers still at work (a tool lookup in a slow login shell, a capture, an advertisement) end
// with the application, and before its window: tearing the window down asks the X server, which
// a helper may hold for itself (import, waiting for its click) until it ends. Terminal shells
// were let go: the end of the process hangs up their terminals, and the tmux sessions behind
// them live on.
void Shell::close() {
    proc::end_children();
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean EndSignals::heard(gpointer) {
    proc::end_children();
    on_main([] { g_shell->close(); });
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run() {
    // A child that exits early must not take the application down with it.
    signal(SIGPIPE, SIG_IGN);

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Quorvantis needs a display (DISPLAY or WAYLAND_DISPLAY) to open its window\n");
        return 1;
    }

    // The packaged context is built on a thread with an 8 MiB stack and joined.
    struct Job {
        std::optional<Context> ctx;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->ctx = build_context();
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "failed to spawn the context thread: %s\n", std::strerror(rc));
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!job.ctx) {
        std::fprintf(stderr, "failed to build the application context: %s\n", job.error.c_str());
        std::exit(101);
    }

    g_set_prgname(job.ctx->identifier.c_str());
    g_set_application_name(job.ctx->product_name.c_str());
    notify_init(job.ctx->product_name.c_str());

    static Shell shell(std::move(*job.ctx));
    g_shell = &shell;
    return shell.run();
}

GtkWindow* main_window() { return g_shell ? g_shell->window() : nullptr; }

}  // namespace quor::shell
