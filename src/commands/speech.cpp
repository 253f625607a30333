/*
 * Turns recorded audio into text by passing it as a file to an external program and reading what
 * that prints. transcribe_audio writes the audio, then runs the compiled transcriber if
 * trusted_program accepts it, or else `swift` on the source; judge makes a transcript or an error
 * of either run. ensure_transcriber_compiled hands compile_transcriber to another thread. The two
 * sides meet only in the file system, where files are put in place by rename, so a transcription
 * can go on while a compile is under way.
 */
#include "commands/speech.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "support/process.h"
#include "support/programs.h"
#include "support/text.h"

namespace quor::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAudio = "quorvantis-voice.m4a";
constexpr const char* kScript = "quorvantis-transcribe.swift";
constexpr const char* kTranscriber = "quorvantis-transcriber";

std::string system_error_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Writes through a fresh file beside `path` that is then renamed over it: a reader never sees
// half a file, and a link planted at `path` is replaced rather than followed.
Result<void> write_replacing(const fs::path& path, std::string_view bytes) {
    // The temporary file lies in the same folder as `path`, because rename replaces a file in one
    // step only within one file system. mkostemp overwrites the six X's in this string, so the
    // later calls see the real name.
    std::string temp = path.string() + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return err(system_error_text(errno));
    auto fail = [&](int e) -> Result<void> {
        ::unlink(temp.c_str());
        return err(system_error_text(e));
    };
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        // A signal that arrives before any byte is written is no failure, so the same write is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error number is saved first, because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return fail(e);
        }
        // A write may take less than it was given: if 4096 of 10000 bytes go out, the next round
        // starts at 4096 with 5904 left.
        off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, and such a file must not replace the
    // old one.
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

Result<std::string> judge(const proc::Output& out) {
    // The signal is checked as well as the status, so a program that was killed counts as failed
    // whatever it had printed.
    if (out.status == 0 && out.signal == 0) {
        std::string said(text::trim(text::lossy_utf8(out.out)));
        // A successful run that printed nothing but white space is an error, so callers never get
        // an empty transcript.
        if (said.empty()) return err("No speech detected");
        return said;
    }
    std::string why(text::trim(text::lossy_utf8(out.err)));
    if (why.empty()) return err("Transcription failed");
    return err(std::move(why));
}

}  // namespace

Result<fs::path> private_folder(const fs::path& base) {
    const fs::path dir = base / ("quorvantis-" + std::to_string(::geteuid()));
    // A folder left by an earlier call is accepted here, but another user could have made it
    // first, hence the checks that follow.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(system_error_text(errno));
    struct stat st {};
    // lstat looks at the name itself, so a link placed there is seen as a link and fails the
    // folder test.
    if (::lstat(dir.c_str(), &st) != 0) return err(system_error_text(errno));
    // The mask 077 covers every group and other bit: mode 0700 passes, while 0750 leaves 050 and
    // is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return err(dir.string() + " is not a private folder of this user");
    return dir;
}

Result<fs::path> transcriber_folder() {
    // A folder shared with other users would let any of them plant a transcriber for us to run.
    for (const char* var : {"TMPDIR", "XDG_RUNTIME_DIR"})
        if (const char* v = std::getenv(var); v && *v) return fs::path(v);
    return private_folder("/tmp");
}

bool trusted_program(const fs::path& program) {
    struct stat st {};
    // A missing program also gives false, which is how transcribe_audio comes to use the source
    // instead.
    if (::lstat(program.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<std::string> transcribe_audio(const std::vector<std::uint8_t>& audio) {
    auto folder = transcriber_folder();
    if (!folder) return err("Failed to write audio: " + folder.error());
    const fs::path audio_path = *folder / kAudio;
    const std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
    if (auto w = write_replacing(audio_path, bytes); !w) return err("Failed to write audio: " + w.error());

    proc::Options o;
    const fs::path transcriber = *folder / kTranscriber;
    if (trusted_program(transcriber)) {
        o.argv = {transcriber.string(), audio_path.string()};
        auto r = proc::run(o);
        if (!r) return err("Failed to run transcriber: " + r.error());
        return judge(*r);
    }
    const fs::path script = *folder / kScript;
    // Writing the script each time keeps it in step with the source built into this program.
    if (auto w = write_replacing(script, TRANSCRIBER_SOURCE); !w) return err("Failed to write script: " + w.error());
    o.argv = {programs().swift, script.string(), audio_path.string()};
    auto r = proc::run(o);
    if (!r) return err("Failed to run transcription: " + r.error());
    return judge(*r);
}

bool ensure_transcriber_compiled(const rt::Starter& start) {
    auto folder = transcriber_folder();
    if (!folder || trusted_program(*folder / kTranscriber)) return false;
    // The folder is captured by value because the work may run after this function has returned.
    start([f = *folder] { compile_transcriber(f); });
    return true;
}

void compile_transcriber(const fs::path& folder) {
    const fs::path script = folder / kScript;
    (void)write_replacing(script, TRANSCRIBER_SOURCE);  // a stale script still compiles

    // swiftc writes into a private folder of its own; only a finished program is moved to where
    // transcriptions look for it.
    std::string build = (folder / "quorvantis-build-XXXXXX").string();
    // mkdtemp gives each compile a folder with a name of its own, so two at once don't write to
    // the same output. It lies inside `folder`, which keeps the final rename within one file
    // system.
    if (!::mkdtemp(build.data())) return;
    const fs::path out = fs::path(build) / kTranscriber;
    proc::Options o;
    o.argv = {programs().swiftc, "-O", "-o", out.string(), script.string(), "-framework", "Speech"};
    o.stdout_mode = proc::Options::Out::Null;
    o.stderr_mode = proc::Options::Out::Null;
    auto r = proc::run(o);
    // The output must pass the same test that transcribe_audio applies later. Under a umask of
    // 002, for example, it could be writable by the group and would not be moved.
    if (r && r->status == 0 && r->signal == 0 && trusted_program(out))
        (void)::rename(out.c_str(), (folder / kTranscriber).c_str());
    // This also runs after a success, when the program has already been moved out and only
    // leftovers remain.
    std::error_code ignored;
    fs::remove_all(build, ignored);
}

}  // namespace quor::commands
