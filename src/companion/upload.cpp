/*
 * Takes one image sent as a multipart part and stores it in the received-files folder.
 * upload_rules bundles the callbacks for the upload: check_part judges the sent name, then store
 * compares the leading bytes with the type that name declares and hands over to store_upload. Both
 * steps derive the name through upload_name, so they judge the same type, and that cleaned name
 * ends up in the stored file name.
 */
#include "companion/upload.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "support/paths.h"
#include "support/text.h"

namespace quor::companion::routes {

namespace fs = std::filesystem;
using http::Response;
using nlohmann::json;

namespace {

std::uint64_t unix_millis() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would become a huge number, so a clock before the epoch
    // gives 0.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string upload_name(const std::optional<std::string>& sent) {
    std::string name = text::lossy_utf8(sent.value_or("photo.jpg"));
    // The last component, ignoring empty and "." components as a path reader does.
    std::string last;
    size_t start = 0;
    // The bound includes name.size(), so a trailing slash yields one last empty part; without a
    // further slash, start moves past the end and stops the loop. "a/b/./" gives "a", "b", "." and
    // "", leaving "b".
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? name.size() + 1 : slash + 1;
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last.empty() || last == "..") return "photo.jpg";
    // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
    // negative there and be replaced too.
    for (char& c : last)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return last;
}

std::string declared_type(const std::string& name) {
    // "trip.final.JPG" declares "jpg"; "photo." declares an empty type, which allowed_type
    // refuses.
    size_t dot = name.rfind('.');
    return text::unicode_lower(dot == std::string::npos ? name : name.substr(dot + 1));
}

bool signature_matches(const std::string& type, std::string_view c) {
    auto at = [&](size_t off, std::string_view sig) {
        // The length test comes first because substr throws when the offset lies past the end;
        // content too short simply doesn't match.
        return c.size() >= off + sig.size() && c.substr(off, sig.size()) == sig;
    };
    if (type == "jpg" || type == "jpeg") return at(0, "\xFF\xD8\xFF");
    if (type == "png") return at(0, "\x89PNG");
    // Bytes 4 to 7 hold the RIFF size, which varies from file to file, so they are not compared.
    if (type == "webp") return c.size() >= 12 && at(0, "RIFF") && at(8, "WEBP");
    if (type == "heic") return c.size() >= 12 && (at(4, "ftypheic") || at(4, "ftypmif1"));
    return false;
}

namespace {

bool allowed_type(const std::string& t) {
    return t == "jpg" || t == "jpeg" || t == "png" || t == "heic" || t == "webp";
}

std::string error_text(int e) { return std::system_category().message(e); }

Response store_upload(const CompanionState& state, const std::string& name, http::Spool& content) {
    const fs::path dir = paths::received_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Response::error(500, "Failed to create directory: " + ec.message());
    // The content gets its name in one step, whole. Two uploads of one name in the same
    // millisecond: the later one takes the next free millisecond instead of overwriting.
    std::uint64_t ms = unix_millis();
    fs::path path;
    std::string stored;
    // Only EEXIST leads to another try, with the prefix raised by one: 1700000000000 taken, then
    // 1700000000001. Any other error, or the 1001st name taken, answers 500.
    for (int attempt = 0;; ++attempt, ++ms) {
        stored = std::to_string(ms) + "-" + name;
        path = dir / stored;
        const int e = content.commit(path);
        if (e == 0) break;
        if (e != EEXIST || attempt >= 1000) return Response::error(500, "Failed to save file: " + error_text(e));
    }
    // JSON text must be UTF-8 but a path may hold other bytes, so the lossy form goes into the
    // event and the reply.
    const std::string path_text = text::lossy_utf8(path.native());
    std::cout << "[QuorFiles] Saved: " << path_text << "\n" << std::flush;
    if (const AppHandlePtr& app = state.app()) {
        // The event carries the name without its millisecond prefix, the reply below the stored
        // name with it; the path is the same in both.
        app->emit("file-received", json{{"filename", name}, {"path", path_text}});
        app->notify("Photo Received", name + " from mobile");
    }
    return Response::json(200, json{{"filename", stored}, {"path", path_text}});
}

}  // namespace

std::shared_ptr<http::UploadRules> upload_rules(const CompanionState& state) {
    auto rules = std::make_shared<http::UploadRules>();
    rules->missing = [] { return Response::error(400, "No 'file' field in upload"); };
    rules->too_large = [] { return Response::error(413, "File exceeds 10 MB limit"); };
    rules->read_error = [] {
        return Response::error(400, "Failed to read upload: Error parsing `multipart/form-data` request");
    };
    rules->spool_error = [](int e) { return Response::error(500, "Failed to save file: " + error_text(e)); };
    rules->check_part = [](const http::MultipartParser::PartInfo& part) -> http::EarlyAnswer {
        if (!allowed_type(declared_type(upload_name(part.filename))))
            return Response::error(400, "Only image files (JPEG, PNG, HEIC, WebP) are allowed");
        return std::nullopt;
    };
    rules->spool_dir = [] { return paths::received_dir(); };
    // The captured state is a handle copy, so it keeps the shared state alive as long as these
    // rules exist. A PNG named "a.jpg" passes check_part but is refused here, before commit gives
    // it a name.
    rules->store = [state](const http::Request&, const http::MultipartParser::PartInfo& part, http::Spool& content) {
        const std::string name = upload_name(part.filename);
        if (!signature_matches(declared_type(name), content.head()))
            return Response::error(400, "File content does not match declared image type");
        return store_upload(state, name, content);
    };
    return rules;
}

}  // namespace quor::companion::routes
