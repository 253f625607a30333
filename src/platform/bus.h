#pragma once
// What the platform layer asks over D-Bus: the desktop portal's Screenshot request on the session
// bus, and whether Avahi's daemon runs on the system bus.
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

}  // namespace quor::platform
