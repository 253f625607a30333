// The strict JSON body reader: whatever it accepts is a JSON value that survives being written
// out and read again unchanged; whatever it refuses is refused with 400 or 422.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/http/body.h"

using namespace quor::companion::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json value;
    auto refusal = parse_json_body(std::string_view(reinterpret_cast<const char*>(data), size), value);
    if (refusal) {
        if (refusal->status != 400 && refusal->status != 422) std::abort();
        return 0;
    }
    const std::string written = dump_json(value);
    nlohmann::json again;
    if (parse_json_body(written, again) || again != value) std::abort();
    (void)json_u32(value);
    return 0;
}
