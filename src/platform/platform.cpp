#include "platform/platform.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/bus.h"
#include "support/process.h"
#include "support/programs.h"

namespace quor::platform {

namespace {

struct Choices {
    Clipboard clipboard;
    Screenshot screenshot;
    Wake wake;
    Advertiser advertiser;
    Camera camera;
};

std::once_flag g_init;
// Set once by init and kept for the life of the process; a task may ask while setup runs.
std::atomic<const Choices*> g_choices{nullptr};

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
    static std::mutex mu;
    static std::map<std::string, Camera> known;
    const std::string ffmpeg = find_ffmpeg();
    std::lock_guard lock(mu);
    if (auto it = known.find(ffmpeg); it != known.end()) return it->second;
    proc::Options o;
    o.argv = {ffmpeg, "-hide_banner", "-devices"};
    auto r = proc::run(o, std::nullopt, std::chrono::seconds(10));
    Camera c = Camera::AVFoundation;  // no ffmpeg at all: its own failure is the answer
    if (r && r->out.find("avfoundation") == std::string::npos && r->out.find("v4l2") != std::string::npos)
        c = Camera::V4L2;
    known[ffmpeg] = c;
    return c;
}

template <class T>
T chosen(T Choices::*member, T (*detect)()) {
    const Choices* c = g_choices.load(std::memory_order_acquire);
    return c ? c->*member : detect();
}

void print(const std::string& line) {
    const std::string text = "[Platform] " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Clipboard clipboard() { return chosen(&Choices::clipboard, detect_clipboard); }
Screenshot screenshot() { return chosen(&Choices::screenshot, detect_screenshot); }
Wake wake() { return chosen(&Choices::wake, detect_wake); }
Advertiser advertiser() { return chosen(&Choices::advertiser, detect_advertiser); }
Camera camera() { return chosen(&Choices::camera, detect_camera); }

void init() {
    std::call_once(g_init, [] {
        const Choices c{detect_clipboard(), detect_screenshot(), detect_wake(), detect_advertiser(), detect_camera()};
        g_choices.store(new Choices(c), std::memory_order_release);
        print(describe(c.clipboard));
        print(describe(c.screenshot));
        print(describe(c.wake));
        print(describe(c.advertiser));
        print(describe(c.camera));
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
