#include "platform/platform.h"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/bus.h"
#include "support/process.h"
#include "support/programs.h"

namespace quor::platform {

namespace {

// One choice, made once by init and kept for the life of the process. Until init has made it
// (tests drive modules without that start-up), each question is answered afresh; while init's
// probe is under way, a question waits for its answer.
template <class T>
class Choice {
public:
    explicit Choice(T (*detect)()) : detect_(detect) {}

    T get() {
        std::unique_lock lock(mu_);
        made_.wait(lock, [&] { return value_ || !probing_; });
        if (value_) return *value_;
        lock.unlock();
        return detect_();
    }
    T detect() const { return detect_(); }
    // Before the probe starts, so that nobody asks afresh meanwhile.
    void start_probe() {
        std::lock_guard lock(mu_);
        probing_ = true;
    }
    void publish(T v) {
        {
            std::lock_guard lock(mu_);
            value_ = v;
        }
        made_.notify_all();
    }

private:
    T (*detect_)();
    std::mutex mu_;
    std::condition_variable made_;
    std::optional<T> value_;
    bool probing_ = false;
};

Clipboard detect_clipboard() {
    const Programs& p = programs();
    return on_search_path(p.pbcopy) && on_search_path(p.pbpaste) ? Clipboard::Pasteboard : Clipboard::Gtk;
}

Screenshot detect_screenshot() {
    const Programs& p = programs();
    if (on_search_path(p.screencapture)) return Screenshot::Screencapture;
    if (portal_answers()) return Screenshot::Portal;
    const char* display = std::getenv("DISPLAY");
    if (display && *display && on_search_path(p.import)) return Screenshot::Import;
    return Screenshot::None;
}

Wake detect_wake() {
    const Programs& p = programs();
    if (on_search_path(p.caffeinate)) return Wake::Caffeinate;
    if (on_search_path(p.xdg_screensaver)) return Wake::XdgScreensaver;
    return Wake::None;
}

Advertiser detect_advertiser() {
    const Programs& p = programs();
    if (on_search_path(p.dns_sd)) return Advertiser::DnsSd;
    // Avahi's publisher only registers with a running daemon; without one it would end at once,
    // and the health monitor would restart it for nothing every cycle.
    if (on_search_path(p.avahi_publish) && avahi_answers()) return Advertiser::Avahi;
    return Advertiser::None;
}

// ffmpeg names its capture inputs in its device list; the answer of one executable never
// changes, so each is asked once.
Camera detect_camera() {
    struct Known {
        std::mutex mu;
        std::map<std::string, Camera> cameras;
    };
    static Known& known = *new Known();  // never destroyed: a probe may still run while the process exits
    const std::string ffmpeg = find_ffmpeg();
    std::lock_guard lock(known.mu);
    if (auto it = known.cameras.find(ffmpeg); it != known.cameras.end()) return it->second;
    proc::Options o;
    o.argv = {ffmpeg, "-hide_banner", "-devices"};
    auto r = proc::run(o, std::nullopt, std::chrono::seconds(10));
    Camera c = Camera::AVFoundation;  // no ffmpeg at all: its own failure is the answer
    if (r && r->out.find("avfoundation") == std::string::npos && r->out.find("v4l2") != std::string::npos)
        c = Camera::V4L2;
    known.cameras[ffmpeg] = c;
    return c;
}

void print(const std::string& line) {
    const std::string text = "[Platform] " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The "[Platform] ..." lines, in one order whichever probe answers first: each is printed once
// it and every line before it are known.
class Lines {
public:
    void set(std::size_t i, std::string line) {
        std::lock_guard lock(mu_);
        lines_[i] = std::move(line);
        for (; next_ < lines_.size() && lines_[next_]; ++next_) print(*lines_[next_]);
    }

private:
    std::mutex mu_;
    std::array<std::optional<std::string>, 5> lines_;
    std::size_t next_ = 0;
};

// Never destroyed: a probe may still answer while the process exits.
Choice<Clipboard>& g_clipboard = *new Choice<Clipboard>(detect_clipboard);
Choice<Screenshot>& g_screenshot = *new Choice<Screenshot>(detect_screenshot);
Choice<Wake>& g_wake = *new Choice<Wake>(detect_wake);
Choice<Advertiser>& g_advertiser = *new Choice<Advertiser>(detect_advertiser);
Choice<Camera>& g_camera = *new Choice<Camera>(detect_camera);
Lines& g_lines = *new Lines();

// Its line goes out before anyone hears the choice.
template <class T>
void decide(Choice<T>& choice, std::size_t line) {
    const T v = choice.detect();
    g_lines.set(line, describe(v));
    choice.publish(v);
}

// Decided on a thread of its own: the desktop portal and Avahi are asked over D-Bus, and ffmpeg
// is run, none of which may hold up the caller (the window's main loop, at start-up). Each of
// those has a deadline, so the thread ends by itself; it is let go, and touches nothing that the
// process's exit destroys. Where no thread can be started, the caller decides, so that nobody
// waits for a probe that never runs.
template <class T>
void probe(Choice<T>& choice, std::size_t line) {
    choice.start_probe();
    try {
        std::thread([&choice, line] { decide(choice, line); }).detach();
    } catch (const std::system_error&) {
        decide(choice, line);
    }
}

}  // namespace

Clipboard clipboard() { return g_clipboard.get(); }
Screenshot screenshot() { return g_screenshot.get(); }
Wake wake() { return g_wake.get(); }
Advertiser advertiser() { return g_advertiser.get(); }
Camera camera() { return g_camera.get(); }

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Asked on the main loop (writing the clipboard), and answered from the search path alone.
        decide(g_clipboard, 0);
        decide(g_wake, 2);
        probe(g_screenshot, 1);
        probe(g_advertiser, 3);
        probe(g_camera, 4);
    });
}

bool on_search_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string found;
    return proc::find_program(program, path ? path : "", found) == 0;
}

std::string describe(Clipboard c) {
    return std::string("clipboard: ") + (c == Clipboard::Pasteboard ? "pbcopy/pbpaste" : "GTK");
}

std::string describe(Screenshot s) {
    switch (s) {
        case Screenshot::Screencapture:
            return "screenshot: screencapture";
        case Screenshot::Portal:
            return "screenshot: desktop portal";
        case Screenshot::Import:
            return "screenshot: ImageMagick import (X11)";
        case Screenshot::None:
            break;
    }
    return "screenshot: none (screencapture is not installed)";
}

std::string describe(Wake w) {
    switch (w) {
        case Wake::Caffeinate:
            return "display wake: caffeinate";
        case Wake::XdgScreensaver:
            return "display wake: xdg-screensaver";
        case Wake::None:
            break;
    }
    return "display wake: none (caffeinate is not installed)";
}

std::string describe(Advertiser a) {
    switch (a) {
        case Advertiser::DnsSd:
            return "advertisement: dns-sd";
        case Advertiser::Avahi:
            return "advertisement: Avahi (avahi-publish-service)";
        case Advertiser::None:
            break;
    }
    return "advertisement: none (dns-sd is not installed, and avahi-daemon does not answer on the system bus)";
}

std::string describe(Camera c) {
    return std::string("camera: ") + (c == Camera::V4L2 ? "Video4Linux (ffmpeg -f v4l2)" : "ffmpeg avfoundation");
}

}  // namespace quor::platform
