#pragma once
// Which mechanism does each desktop job on this machine. The macOS program wins when it is on
// the search path (so its exact argument lists stay in use wherever it exists, fakes included);
// otherwise what the Linux desktop offers for the same job; otherwise the macOS program is run
// anyway and its failure answers as it would there.
//
// The application decides once at start-up (init) and prints its choices. Until then (tests
// drive modules without that start-up) each question is answered afresh from the program table
// and the desktop, so a test picks a mechanism by pointing the table at a fake or at nothing.
// A question asked while init's probe for it is under way waits for that probe's answer.
#include <string>

namespace quor::platform {

enum class Clipboard { Pasteboard, Gtk };
enum class Screenshot { Screencapture, Portal, Import, None };
enum class Wake { Caffeinate, XdgScreensaver, None };
enum class Advertiser { DnsSd, Avahi, None };
enum class Camera { AVFoundation, V4L2 };

Clipboard clipboard();
Screenshot screenshot();
Wake wake();
Advertiser advertiser();
Camera camera();

// Detects every choice, keeps them for the rest of the run and prints one "[Platform] ..." line
// each, in the order of the functions above. Answers at once: the clipboard and the display
// wake are chosen from the search path before it returns; the choices that ask the desktop
// (the portal and Avahi over D-Bus, ffmpeg's device list) are probed on threads of their own.
// Later calls do nothing.
void init();

// Whether `program` can be started: a name with a '/' must be an executable file, a bare name
// must be found in PATH.
bool on_search_path(const std::string& program);

// The line init prints for each choice, e.g. "clipboard: GTK".
std::string describe(Clipboard c);
std::string describe(Screenshot s);
std::string describe(Wake w);
std::string describe(Advertiser a);
std::string describe(Camera c);

}  // namespace quor::platform
