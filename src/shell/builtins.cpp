// The shell's own commands for the page: version, dialogs, notifications, the opener, the window
// drag region and the name of the GL it draws with. Every other shell capability is simply not
// offered to the page.
#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "shell/scope.h"
#include "shell/shell.h"

namespace quor::shell {

GtkWindow* main_window();

using nlohmann::json;
using Done = std::function<void(Result<json>)>;

namespace {

std::string str_arg(const json& args, const char* key, const std::string& fallback = {}) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

struct DialogCall {
    Done done;
    bool multiple;
};

void open_dialog(const json& args, Done done) {
    const bool directory = bool_arg(args, "directory");
    const bool multiple = bool_arg(args, "multiple");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        str_arg(args, "title", directory ? "Open Folder" : "Open File").c_str(), main_window(),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
        for (const auto& f : *it) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, str_arg(f, "name", "Files").c_str());
            if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
                for (const auto& e : *ex)
                    if (e.is_string())
                        gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
        }
    }
    auto* call = new DialogCall{std::move(done), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                         auto* c = static_cast<DialogCall*>(p);
                         json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             json list = json::array();
                             for (GSList* f = files; f; f = f->next) {
                                 list.push_back(static_cast<char*>(f->data));
                                 g_free(f->data);
                             }
                             g_slist_free(files);
                             if (c->multiple) answer = list;
                             else if (!list.empty()) answer = list[0];
                         }
                         c->done(answer);
                         delete c;
                         g_object_unref(d);
                     }),
                     call);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message_dialog(const json& args, Done done) {
    const std::string kind = str_arg(args, "kind", "info");
    const std::string buttons = str_arg(args, "buttons", "ok");
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
    const GtkButtonsType bt = buttons == "yes_no"      ? GTK_BUTTONS_YES_NO
                              : buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL
                                                       : GTK_BUTTONS_OK;
    // The message is plain text: no markup from the page is interpreted.
    GtkWidget* dialog =
        gtk_message_dialog_new(main_window(), GTK_DIALOG_MODAL, type, bt, "%s", str_arg(args, "message").c_str());
    if (auto title = str_arg(args, "title"); !title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* pending = new Done(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         auto* cb = static_cast<Done*>(p);
                         (*cb)(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                         delete cb;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show(dialog);
}

void start_dragging() {
    GtkWindow* w = main_window();
    GdkDisplay* display = gdk_display_get_default();
    if (!w || !display) return;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // The page asks after its mousedown; a quick click may be over by then, and a move started
    // without the button held would glue the window to the pointer until the next click.
    GdkModifierType buttons{};
    gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(w)), nullptr, &buttons);
    if (!(buttons & GDK_BUTTON1_MASK)) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
}

// The driver's name for the GL the window would draw with ("llvmpipe (LLVM 15.0.6, 256 bits)" for
// a software rasteriser), or null without one. The web view's WebGL names every GL "Apple GPU", so
// the page asks here to tell a graphics card from the processor. Asked of a window of its own that
// is never shown: a GL context made for the application's window turns all its painting over to GL
// for good, and with a software rasteriser every frame then costs the main thread a copy of the
// whole window, which holds back the keys that wait behind it.
json gl_renderer() {
    GdkWindowAttr attributes{};
    attributes.width = attributes.height = 1;
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.window_type = GDK_WINDOW_TOPLEVEL;
    GdkWindow* probe = gdk_window_new(nullptr, &attributes, 0);
    GError* error = nullptr;
    GdkGLContext* context = gdk_window_create_gl_context(probe, &error);
    if (context && !gdk_gl_context_realize(context, &error)) g_clear_object(&context);
    json answer = nullptr;
    if (context) {
        gdk_gl_context_make_current(context);
        if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) answer = name;
        gdk_gl_context_clear_current();
        g_object_unref(context);
    } else {
        g_printerr("[Shell] no GL for the window: %s\n", error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    gdk_window_destroy(probe);
    return answer;
}

}  // namespace

bool dispatch_builtin(const std::string& cmd, const json& args, Done done) {
    if (cmd.rfind("shell:", 0) != 0) return false;
    const std::string name = cmd.substr(6);
    if (name == "app_version") {
        done(json(QUOR_VERSION));
    } else if (name == "gl_renderer") {
        done(gl_renderer());
    } else if (name == "open_dialog") {
        open_dialog(args, std::move(done));
    } else if (name == "message") {
        message_dialog(args, std::move(done));
    } else if (name == "start_dragging") {
        start_dragging();
        done(json(nullptr));
    } else if (name == "toggle_maximize") {
        if (GtkWindow* w = main_window()) {
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
        }
        done(json(nullptr));
    } else if (name == "open_url") {
        const std::string url = str_arg(args, "url");
        if (!opener_allows(url)) return done(err("Not allowed to open url " + url)), true;
        GError* error = nullptr;
        // The desktop's default handler; never through a shell.
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            return done(err("Failed to open url: " + message)), true;
        }
        done(json(nullptr));
    } else if (name == "notify") {
        NotifyNotification* n =
            notify_notification_new(str_arg(args, "title").c_str(), str_arg(args, "body").c_str(), nullptr);
        GError* error = nullptr;
        const bool shown = notify_notification_show(n, &error);
        g_object_unref(n);
        if (!shown) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            return done(err("Failed to show notification: " + message)), true;
        }
        done(json(nullptr));
    } else {
        return false;
    }
    return true;
}

}  // namespace quor::shell
