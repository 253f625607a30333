// The frame cutter: however ffmpeg's output is split into reads, it cuts the same frames as
// when it arrives in one piece, each from a start marker to the first end marker after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "companion/camera/mjpeg_cutter.h"

using quor::companion::FrameCutter;

namespace {

std::vector<std::string> cut(std::string_view input, std::size_t step, std::uint8_t jitter) {
    FrameCutter cutter;
    std::vector<std::string> frames;
    std::size_t i = 0;
    while (i < input.size()) {
        // Reads of varying size: `step`, now and then cut short.
        std::size_t n = step;
        if (jitter && (i / step) % (jitter % 7 + 2) == 0) n = 1 + (i + jitter) % step;
        for (const auto& f : cutter.feed(input.substr(i, n)).frames) frames.push_back(*f);
        i += n;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = 1 + data[0] % 64;
    const std::uint8_t jitter = data[1];
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::vector<std::string> whole = cut(input, input.size() + 1, 0);
    if (cut(input, step, jitter) != whole) std::abort();
    for (const std::string& f : whole) {
        if (f.size() < 4 || f.compare(0, 2, "\xFF\xD8") != 0 || f.compare(f.size() - 2, 2, "\xFF\xD9") != 0)
            std::abort();
        const std::size_t end = f.find("\xFF\xD9", 2);
        if (end != f.size() - 2) std::abort();  // cut at the first end marker after the start
    }
    return 0;
}
