// The terminal benchmark's baseline: one xterm.js in a bare WebKitGTK window on a login shell's
// pseudo-terminal, with nothing of the application around it. The shell's output is read on the
// main loop, up to 64 KiB a wake, and handed to the page as it comes, one evaluation per read;
// the page acknowledges each write once processed, and reading pauses at the application's own
// watermarks, so both hold the same amount of output in flight.
//
//   bench_bare_terminal PAGE XTERM_DIR ROWS COLS [dom|webgl|canvas]
//     PAGE       bench/screen/bare_terminal.html
//     XTERM_DIR  ui/node_modules/@xterm
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Runs a login shell on a pseudo-terminal and shows it in a single web view, as a reference for
// terminal speed. main assembles the page from its template, forks the shell, connects the page's
// messages and starts the GTK loop. From then on on_output passes shell output to the page, while
// "input" messages carry keystrokes back and "ack" messages lower the count of unprocessed text.
// That count decides whether the descriptor is watched at all. Everything shares the global g,
// without locks because the callbacks run on the main loop.
constexpr std::size_t kMaxRead = 64 * 1024;
// The plain flow control of a simple embedding: a fixed window, read on at half of it.
constexpr long long kHighWatermark = 128 * 1024;
// The gap between the marks avoids switching at every message: reading stops at 131,072 units and
// resumes at 65,536 or fewer.
constexpr long long kLowWatermark = 64 * 1024;

// watch is the id of the installed GLib source, with 0 meaning that reading is paused or has not
// begun. carry holds the bytes of a character split between two reads, and unacked counts UTF-16
// units.
struct Bare {
    WebKitWebView* view = nullptr;
    int master = -1;
    guint watch = 0;
    std::string carry;
    long long unacked = 0;
    bool loaded = false;
};
Bare g;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bare_terminal: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the first occurrence only, and leaves the text as it is when the marker is absent.
void replace(std::string& s, const std::string& marker, const std::string& with) {
    const auto at = s.find(marker);
    if (at != std::string::npos) s.replace(at, marker.size(), with);
}

// Bytes at the end that start a character not yet complete.
std::size_t incomplete_tail(const std::string& s) {
    // A UTF-8 character has at most 4 bytes, so an unfinished one occupies at most the last 3.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const unsigned char c = s[s.size() - back];
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // For text ending in E2 82, the lead byte E2 is found at back = 2 and needs 3 bytes, so 2
        // are held over. With E2 82 AC the character is complete and the result is 0.
        return need > back ? back : 0;
    }
    return 0;
}

std::size_t utf16_units(const std::string& s) {
    std::size_t n = 0;
    // Continuation bytes add nothing, and a lead byte from F0 up adds 2 for a surrogate pair: a
    // 3-byte euro sign counts 1, a 4-byte emoji 2.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
    return n;
}

void watch_output();

gboolean on_output(gint fd, GIOCondition, gpointer) {
    std::string data = std::move(g.carry);
    g.carry.clear();
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
            // Leaves the loop so that a flood of output cannot hold up the main loop. The test
            // follows the append, so a pass may exceed the cap by less than one buffer.
            if (data.size() >= kMaxRead) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Drained for now; GLib calls again when more arrives.
        if (n < 0 && errno == EAGAIN) break;
        gtk_main_quit();  // the shell ended
        g.watch = 0;
        return G_SOURCE_REMOVE;
    }
    const std::size_t tail = incomplete_tail(data);
    // Held over until its remaining bytes come, since the repair below would turn each half into
    // replacement characters.
    g.carry = data.substr(data.size() - tail);
    data.resize(data.size() - tail);
    if (data.empty()) return G_SOURCE_CONTINUE;
    // dump() throws on invalid UTF-8, and a shell can print arbitrary bytes, so bad sequences are
    // replaced first.
    gchar* valid = g_utf8_make_valid(data.data(), static_cast<gssize>(data.size()));
    const std::string text = valid;
    g_free(valid);
    g.unacked += static_cast<long long>(utf16_units(text));
    // The JSON string serves as a JavaScript literal, with quotes and control characters escaped:
    // a"b becomes w("a\"b").
    const std::string script = "w(" + nlohmann::json(text).dump() + ")";
    webkit_web_view_evaluate_javascript(g.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    if (g.unacked >= kHighWatermark) {
        // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared for watch_output to
        // install a new one. Meanwhile the terminal's buffer fills and the shell's writes block.
        g.watch = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void watch_output() {
    // Called after page load and on acknowledgements, often while a source is already active; the
    // test prevents a second one on the same descriptor.
    if (!g.watch) g.watch = g_unix_fd_add(g.master, G_IO_IN, on_output, nullptr);
}

std::string message_text(JSCValue* value) {
    gchar* s = jsc_value_to_string(value);
    std::string out = s;
    g_free(s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PAGE XTERM_DIR ROWS COLS [dom|webgl|canvas]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    const std::string xterm = argv[2];
    const int rows = std::atoi(argv[3]), cols = std::atoi(argv[4]);
    const std::string renderer = argc > 5 ? argv[5] : "dom";

    std::string page = slurp(argv[1]);
    replace(page, "/*XTERM_CSS*/", slurp(xterm + "/xterm/css/xterm.css"));
    std::string scripts = slurp(xterm + "/xterm/lib/xterm.js");
    if (renderer == "webgl") scripts += "\n" + slurp(xterm + "/addon-webgl/lib/addon-webgl.js");
    if (renderer == "canvas") scripts += "\n" + slurp(xterm + "/addon-canvas/lib/addon-canvas.js");
    replace(page, "/*XTERM_JS*/", scripts);
    replace(page, "/*CONFIG*/", nlohmann::json{{"rows", rows}, {"cols", cols}, {"renderer", renderer}}.dump());

    winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
    // The size is set before the shell starts, so its first query already sees ROWS and COLS.
    // Early output waits in the kernel until the page has loaded.
    const pid_t pid = forkpty(&g.master, nullptr, nullptr, &ws);
    if (pid < 0) {
        std::perror("forkpty");
        return 1;
    }
    if (pid == 0) {
        setenv("TERM", "xterm-256color", 1);
        const char* shell = std::getenv("SHELL");
        if (!shell || !*shell) shell = "/bin/bash";
        execl(shell, shell, "-l", static_cast<char*>(nullptr));
        _exit(127);
    }
    // on_output reads until EAGAIN; on a blocking descriptor its last read would freeze the
    // window.
    fcntl(g.master, F_SETFL, fcntl(g.master, F_GETFL) | O_NONBLOCK);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ack",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                         // The message is the number of units processed. With 140,000 outstanding,
                         // an acknowledgement of 80,000 leaves 60,000, which is below the low mark
                         // and restarts reading.
                         g.unacked -= std::atoll(message_text(webkit_javascript_result_get_js_value(r)).c_str());
                         if (g.unacked < 0) g.unacked = 0;
                         if (g.unacked <= kLowWatermark) watch_output();
                     }),
                     nullptr);
    g_signal_connect(content, "script-message-received::input",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                         const std::string data = message_text(webkit_javascript_result_get_js_value(r));
                         // A write may accept only part of a long paste, so off advances by what
                         // was taken.
                         for (std::size_t off = 0; off < data.size();) {
                             const ssize_t n = ::write(g.master, data.data() + off, data.size() - off);
                             if (n > 0) off += static_cast<std::size_t>(n);
                             else if (n < 0 && errno != EINTR && errno != EAGAIN) break;
                         }
                     }),
                     nullptr);
    // The names must match the part after "::" in the signals above, which are connected first so
    // that no message arrives without a handler.
    webkit_user_content_manager_register_script_message_handler(content, "ack");
    webkit_user_content_manager_register_script_message_handler(content, "input");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare-terminal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g.view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(g.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         // Output is held back until now because the script calls w, which the
                         // page has to define first.
                         if (e == WEBKIT_LOAD_FINISHED) watch_output();
                     }),
                     nullptr);
    webkit_web_view_load_html(g.view, page.c_str(), "file:///");
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(g.view));
    gtk_main();
    return 0;
}
