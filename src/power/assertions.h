#pragma once
// Named power assertions: while one is held, the kind of sleep its type names does not happen.
// An assertion is held until it is released or the process ends.
#include <cstdint>
#include <string>

namespace quor::power {

using AssertionId = std::uint32_t;
// 0 on success. Failure codes have their top bit set, so they read as negative numbers.
using ReturnCode = std::int32_t;

constexpr std::uint32_t kAssertionLevelOn = 255;

class PowerAssertions {
public:
    virtual ~PowerAssertions() = default;
    // Takes an assertion of `type` ("PreventUserIdleDisplaySleep", "PreventSystemSleep") at
    // `level`, naming the reason; on success `id` names it for release.
    virtual ReturnCode create_with_name(const std::string& type, std::uint32_t level, const std::string& name,
                                        AssertionId& id) = 0;
    virtual ReturnCode release(AssertionId id) = 0;
};

// This machine's assertions: inhibitor locks of the login manager over the system bus.
PowerAssertions& system_power_assertions();

// Failure codes of system_power_assertions().
constexpr ReturnCode kNoBus = static_cast<ReturnCode>(0xE0000001u);        // no system bus to ask
constexpr ReturnCode kRefused = static_cast<ReturnCode>(0xE0000002u);      // no login manager, or it said no
constexpr ReturnCode kUnsupported = static_cast<ReturnCode>(0xE0000003u);  // a type or level it can't hold
constexpr ReturnCode kUnknownId = static_cast<ReturnCode>(0xE0000004u);    // release of an id not held

}  // namespace quor::power
