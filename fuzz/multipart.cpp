// The multipart reader: the same body gives the same parts and contents however it is split
// into pieces on its way in, and the boundary reader never accepts an unusable boundary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "companion/http/body.h"

using namespace quor::companion::http;

namespace {

struct Seen {
    std::vector<std::string> names, files, contents;
    int ends = 0;
    bool done = false, failed = false;
    bool operator==(const Seen&) const = default;
};

Seen read(const std::string& boundary, std::string_view body, std::size_t step) {
    Seen s;
    MultipartParser p(boundary, {[&](const MultipartParser::PartInfo& i) {
                                     s.names.push_back(i.name);
                                     s.files.push_back(i.filename.value_or("<none>"));
                                     s.contents.emplace_back();
                                     return true;
                                 },
                                 [&](std::string_view d) {
                                     if (s.contents.empty()) std::abort();  // data outside a part
                                     s.contents.back().append(d);
                                     return true;
                                 },
                                 [&]() {
                                     ++s.ends;
                                     return true;
                                 }});
    for (std::size_t i = 0; i < body.size(); i += step) p.feed(body.substr(i, step));
    p.finish();
    s.done = p.done();
    s.failed = p.failed();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 97;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    // A boundary taken from the content type in the first line, or the usual one.
    std::string content_type = "multipart/form-data; boundary=XbOuNdArY";
    if (auto nl = body.find('\n'); nl != std::string_view::npos && nl < 200) {
        content_type = std::string(body.substr(0, nl));
        body.remove_prefix(nl + 1);
    }
    auto boundary = multipart_boundary(&content_type);
    if (!boundary) return 0;
    if (boundary->empty() || boundary->size() > 70) std::abort();

    const Seen whole = read(*boundary, body, body.size() + 1);
    const Seen pieces = read(*boundary, body, step);
    if (!(whole == pieces)) std::abort();
    if (whole.done && whole.failed) std::abort();
    return 0;
}
