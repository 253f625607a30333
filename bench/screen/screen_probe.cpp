// Eyes and fingers for the terminal benchmark: presses keys through the X test extension and
// watches a region of the screen for a colour, timing from the key to the first capture that
// shows it. Reads commands on stdin, one a line, and answers each with one line:
//   region X Y W H         the part of the screen to watch            -> ok
//   colour R G B           the colour to look for (each channel +-8) -> ok
//   present                whether the region shows it now            -> 1 | 0
//   key KEYS               presses a key ("Return", "a", "ctrl+c")    -> ok
//   time KEYS TIMEOUT_MS [STALL_MS [NUDGE]]
//                          presses the key, waits for the colour to be gone (when it shows),
//                          then for it to show; a screen unchanged for STALL_MS gets the key
//                          NUDGE ("x")                                -> milliseconds presses | timeout
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
    Display* dpy = nullptr;
    int x = 0, y = 0, w = 1, h = 1;
    int r = 0, g = 0, b = 0;

    unsigned long long last_sum = 0;  // of the last capture, to tell a screen that stopped changing

    bool shows() {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
        if (!img) return false;
        bool found = false;
        unsigned long long sum = 1469598103934665603ull;
        // Every other pixel: a mark is several cells of solid colour.
        for (int py = 0; py < h; py += 2)
            for (int px = 0; px < w; px += 2) {
                const unsigned long p = XGetPixel(img, px, py);
                sum = (sum ^ p) * 1099511628211ull;
                const int pr = (p >> 16) & 0xff, pg = (p >> 8) & 0xff, pb = p & 0xff;
                found = found || (std::abs(pr - r) <= 8 && std::abs(pg - g) <= 8 && std::abs(pb - b) <= 8);
            }
        XDestroyImage(img);
        last_sum = sum;
        return found;
    }

    void press(const std::string& keys) {
        std::string key = keys;
        bool ctrl = false;
        if (key.rfind("ctrl+", 0) == 0) {
            ctrl = true;
            key = key.substr(5);
        }
        const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(key.c_str()));
        if (ctrl) XTestFakeKeyEvent(dpy, control, True, 0);
        XTestFakeKeyEvent(dpy, code, True, 0);
        XTestFakeKeyEvent(dpy, code, False, 0);
        if (ctrl) XTestFakeKeyEvent(dpy, control, False, 0);
        XFlush(dpy);
    }

    // A web view that stopped drawing mid-way (WebKitGTK under Xvfb can stop running the page
    // until the next typed key) gets the key `nudge` after `stall_ms` without any change on
    // screen; the answer counts them, and the time includes the wait.
    std::string time(const std::string& keys, long timeout_ms, long stall_ms, const std::string& nudge) {
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::milliseconds(timeout_ms);
        press(keys);
        bool gone = !shows();
        int nudges = 0;
        auto changed = Clock::now();
        unsigned long long seen = last_sum;
        while (Clock::now() < end) {
            if (last_sum != seen) {
                seen = last_sum;
                changed = Clock::now();
            } else if (stall_ms > 0 && Clock::now() - changed > std::chrono::milliseconds(stall_ms)) {
                press(nudge);
                ++nudges;
                changed = Clock::now();
            }
            // A breath between captures: the X server is single-threaded, and a probe that
            // never lets go of it starves the very window it watches.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const bool now = shows();
            if (!gone) {
                gone = !now;
                continue;
            }
            if (now) {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                std::ostringstream out;
                out.precision(1);
                out << std::fixed << ms << ' ' << nudges;
                return out.str();
            }
        }
        return "timeout";
    }
};

}  // namespace

int main() {
    Probe p;
    p.dpy = XOpenDisplay(nullptr);
    if (!p.dpy) {
        std::fprintf(stderr, "screen_probe: no display\n");
        return 1;
    }
    int event, error, major, minor;
    if (!XTestQueryExtension(p.dpy, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "screen_probe: the display has no XTEST extension\n");
        return 1;
    }
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string answer = "ok";
        if (cmd == "region") {
            in >> p.x >> p.y >> p.w >> p.h;
        } else if (cmd == "colour") {
            in >> p.r >> p.g >> p.b;
        } else if (cmd == "present") {
            answer = p.shows() ? "1" : "0";
        } else if (cmd == "key") {
            std::string keys;
            in >> keys;
            p.press(keys);
        } else if (cmd == "time") {
            std::string keys;
            long timeout = 10000, stall = 0;
            std::string nudge = "x";
            in >> keys >> timeout >> stall >> nudge;
            answer = p.time(keys, timeout, stall, nudge);
        } else {
            answer = "unknown command";
        }
        std::cout << answer << std::endl;
    }
    XCloseDisplay(p.dpy);
    return 0;
}
