#pragma once
// What the platform layer asks over D-Bus: the desktop portal's Screenshot request on the session
// bus; whether Avahi's daemon runs, and the login manager's inhibitor locks, on the system bus.
// Connecting to a bus is given up after 3 s, and every call has a time limit (D-Bus's own 25 s
// where the service may first have to be started); only the portal's answer, which waits for the
// user, has none.
#include <string>

#include "support/result.h"

namespace quor::platform {

// Whether a desktop portal is running, or can be started, on the session bus. Without a
// session bus address nothing is asked (and no bus is started for the question).
bool portal_answers();

// Whether avahi-daemon answers on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the usual one).
bool avahi_answers();

enum class PortalOutcome { Taken, Cancelled };

// Asks the portal for an interactive screenshot and waits, however long the user takes, for the
// answer; a taken picture is moved to `path`. An error text when the bus or the portal fails.
Result<PortalOutcome> portal_screenshot(const std::string& path);

// One of the login manager's inhibitor locks, held for as long as `fd` stays open.
struct InhibitorLock {
    bool bus = false;  // whether the system bus answered
    int fd = -1;       // -1 when the lock was not taken (no bus, no login manager, or it said no)
};

// Takes the lock of kind `what` ("idle", "sleep") for `who`, blocking it for `why`.
InhibitorLock inhibit(const std::string& what, const std::string& who, const std::string& why);

}  // namespace quor::platform
