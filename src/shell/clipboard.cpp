#include "shell/clipboard.h"

#include <gtk/gtk.h>

#include <functional>
#include <future>

namespace quor::shell {

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void later_on_main(std::function<void()> fn) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

Result<std::string> read_desktop_clipboard() {
    if (on_main_thread()) {
        // Waits in a nested loop; the commands read from a task, so this is only a fallback.
        gchar* text = gtk_clipboard_wait_for_text(clipboard());
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }
    // The owner may be another program: GTK asks it and answers later on the main loop.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    later_on_main([answer] {
        gtk_clipboard_request_text(
            clipboard(),
            [](GtkClipboard*, const gchar* text, gpointer p) {
                auto* a = static_cast<std::shared_ptr<std::promise<std::string>>*>(p);
                (*a)->set_value(text ? text : "");  // nothing on the clipboard reads as empty text
                delete a;
            },
            new std::shared_ptr<std::promise<std::string>>(answer));
    });
    return future.get();
}

Result<void> write_desktop_clipboard(const std::string& text) {
    auto set = [text] { gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size())); };
    if (on_main_thread()) {
        set();
        return {};
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    later_on_main([set, done] {
        set();
        done->set_value();
    });
    future.get();
    return {};
}

}  // namespace quor::shell
