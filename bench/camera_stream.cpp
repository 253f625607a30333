// The camera stream at 1280x720 and 15 frames per second, watched over real HTTP on 127.0.0.1.
// Prints the CPU the companion server's process spends with 1 and with 10 viewers, and the delay
// from the moment the capture child has written a frame's last byte to the moment a viewer holds
// the whole part (p50, p99).
//   bench_camera_stream [seconds per run, default 10]
//
// The capture child is this program again (it recognises the capture's arguments): it writes
// frames that ffmpeg encoded beforehand at a steady 15 per second, each stamped with a sequence
// number in a JPEG comment, and logs when each write returned. The viewers are this program
// too, in a process of their own, so the server's process is measured alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "companion/camera/capture.h"
#include "companion/http_test_support.h"
#include "companion/camera/mjpeg_cutter.h"
#include "support/process.h"
#include "support/programs.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

using namespace quor;
using namespace std::chrono_literals;

namespace {

const std::string kToken(64, 'b');
constexpr const char* kFramesVar = "QUOR_BENCH_FRAMES";
constexpr const char* kLogVar = "QUOR_BENCH_WRITES";

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// ---- the capture child ----------------------------------------------------------------------

// A JPEG comment segment right after the start marker: FF FE, its length, "seq:" and 8 digits.
std::string stamped(const std::string& frame, std::uint32_t seq) {
    char text[13];
    std::snprintf(text, sizeof text, "seq:%08u", seq);
    std::string out = frame.substr(0, 2);
    out += "\xFF\xFE";
    out += char(0);
    out += char(2 + 12);
    out.append(text, 12);
    out += frame.substr(2);
    return out;
}

int capture_child() {
    const std::string all = test::read_file(std::getenv(kFramesVar));
    companion::FrameCutter cutter;
    std::vector<std::string> frames;
    for (const auto& f : cutter.feed(all).frames) frames.push_back(*f);
    std::FILE* log = std::fopen(std::getenv(kLogVar), "a");
    if (frames.empty() || !log) return 1;
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t seq = 0;; ++seq) {
        const std::string frame = stamped(frames[seq % frames.size()], seq);
        std::size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::write(1, frame.data() + done, frame.size() - done);
            if (n <= 0) return 0;
            done += std::size_t(n);
        }
        std::fprintf(log, "%u %lld\n", seq, static_cast<long long>(now_ns()));
        std::fflush(log);
        next += std::chrono::microseconds(1'000'000 / 15);
        std::this_thread::sleep_until(next);
    }
}

// ---- the viewers ----------------------------------------------------------------------------

struct Viewer {
    int fd = -1;
    bool past_head = false;
    std::string raw, body;
};

int connect_stream(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string req = test::make_request("GET", "/stream?token=" + kToken);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return -1;
    return fd;
}

// Takes whole parts out of the viewer's bytes; for each, the sequence number in its frame.
void take_parts(Viewer& v, std::vector<std::pair<std::uint32_t, std::int64_t>>& got, std::int64_t at) {
    if (!v.past_head) {
        const std::size_t end = v.raw.find("\r\n\r\n");
        if (end == std::string::npos) return;
        v.raw.erase(0, end + 4);
        v.past_head = true;
    }
    for (;;) {
        const std::size_t eol = v.raw.find("\r\n");
        if (eol == std::string::npos) break;
        const std::size_t size = std::strtoul(v.raw.substr(0, eol).c_str(), nullptr, 16);
        if (v.raw.size() < eol + 2 + size + 2) break;
        v.body.append(v.raw, eol + 2, size);
        v.raw.erase(0, eol + 2 + size + 2);
    }
    for (;;) {
        const std::size_t eoh = v.body.find("\r\n\r\n");
        if (eoh == std::string::npos) return;
        const std::size_t cl = v.body.find("Content-Length: ");
        const std::size_t len = std::strtoul(v.body.c_str() + cl + 16, nullptr, 10);
        if (v.body.size() < eoh + 4 + len + 2) return;
        const std::string_view jpeg(v.body.data() + eoh + 4, len);
        if (jpeg.substr(2, 2) == "\xFF\xFE" && jpeg.substr(6, 4) == "seq:")
            got.emplace_back(std::uint32_t(std::strtoul(std::string(jpeg.substr(10, 8)).c_str(), nullptr, 10)), at);
        v.body.erase(0, eoh + 4 + len + 2);
    }
}

// Watches with `n` connections for `warm` then `span` seconds; writes "seq time" per part
// received during `span`.
int viewers(std::uint16_t port, int n, double warm, double span, const char* out_path) {
    std::vector<Viewer> vs(n);
    for (auto& v : vs)
        if ((v.fd = connect_stream(port)) < 0) return 1;
    std::vector<std::pair<std::uint32_t, std::int64_t>> got, ignored;
    const std::int64_t start = now_ns() + std::int64_t(warm * 1e9), end = start + std::int64_t(span * 1e9);
    std::vector<pollfd> fds;
    for (auto& v : vs) fds.push_back({v.fd, POLLIN, 0});
    char buf[1 << 16];
    while (now_ns() < end) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (r <= 0) return 1;
            const std::int64_t at = now_ns();
            vs[i].raw.append(buf, std::size_t(r));
            take_parts(vs[i], at >= start ? got : ignored, at);
            ignored.clear();
        }
    }
    std::ofstream out(out_path);
    for (auto& [seq, at] : got) out << seq << ' ' << at << '\n';
    return 0;
}

// ---- the server's side ----------------------------------------------------------------------

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::map<std::uint32_t, std::int64_t> read_pairs(const std::filesystem::path& p) {
    std::map<std::uint32_t, std::int64_t> m;
    std::ifstream in(p);
    std::uint32_t seq;
    long long t;
    while (in >> seq >> t) m[seq] = t;
    return m;
}

struct Figures {
    double cpu_percent = 0;
    double p50_ms = 0, p99_ms = 0;
    std::size_t parts = 0;
};

Figures measure(std::uint16_t port, int n, double span, const std::filesystem::path& dir) {
    const double warm = 2.0;
    const auto out = dir / ("viewers-" + std::to_string(n) + ".txt");
    proc::Options o;
    o.argv = {self_path(),          "--viewers",          std::to_string(port), std::to_string(n),
              std::to_string(warm), std::to_string(span), out.string()};
    o.stdout_mode = o.stderr_mode = proc::Options::Out::Null;
    auto child = proc::Child::spawn(o);
    if (!child) return {};
    std::this_thread::sleep_for(std::chrono::duration<double>(warm));
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const double c1 = cpu_seconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    child->wait();

    const auto writes = read_pairs(dir / "writes.txt");
    std::vector<double> delays;
    std::ifstream in(out);
    std::uint32_t seq;
    long long at;
    while (in >> seq >> at)
        if (auto w = writes.find(seq); w != writes.end()) delays.push_back(double(at - w->second) / 1e6);
    std::sort(delays.begin(), delays.end());
    Figures f;
    f.cpu_percent = 100.0 * (c1 - c0) / wall;
    f.parts = delays.size();
    if (!delays.empty()) {
        f.p50_ms = delays[delays.size() / 2];
        f.p99_ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // The capture child: the server runs this program with the capture's arguments.
    if (argc == 17 && std::strcmp(argv[2], "avfoundation") == 0) return capture_child();
    if (argc == 7 && std::strcmp(argv[1], "--viewers") == 0)
        return viewers(std::uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                       argv[6]);

    const double span = argc > 1 ? std::atof(argv[1]) : 10.0;
    test::TempHome home;
    const auto dir = home.path();
    // 45 frames of the moving test picture, encoded once; the capture child repeats them.
    proc::Options enc;
    enc.argv = {"/usr/bin/ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=size=1280x720:rate=15",
                "-frames:v",
                "45",
                "-q:v",
                "5",
                "-f",
                "mjpeg",
                (dir / "frames.mjpeg").string()};
    if (auto r = proc::run(enc); !r || r->status != 0) {
        std::fprintf(stderr, "could not encode the frames with /usr/bin/ffmpeg\n");
        return 1;
    }
    // Read by the capture child, which inherits this environment; set before any thread starts.
    setenv(kFramesVar, (dir / "frames.mjpeg").c_str(), 1);
    setenv(kLogVar, (dir / "writes.txt").c_str(), 1);
    programs().ffmpeg = {self_path()};

    auto state =
        companion::CompanionState::create_for_test(kToken, companion::WebcamSettings{"0", "0", "1280x720", 15});
    // The capture's own diagnostics would interleave with the figures.
    std::fflush(stdout);
    const int saved_out = ::dup(1);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, 1);
    test::RunningServer srv(state);
    if (!companion::ensure_streaming(state)) return 1;
    std::this_thread::sleep_for(1s);

    std::vector<std::pair<int, Figures>> rows;
    for (int n : {1, 10}) rows.emplace_back(n, measure(srv.port(), n, span, dir));
    companion::stop_streaming(state);
    ::dup2(saved_out, 1);

    std::printf("camera stream, 1280x720 at 15 frames/s, %.0f s per run\n", span);
    for (auto& [n, f] : rows)
        std::printf(
            "  %2d viewer%s: server process CPU %5.2f %% of a core; last byte written -> whole part: p50 %.3f ms, "
            "p99 %.3f ms (%zu parts)\n",
            n, n == 1 ? " " : "s", f.cpu_percent, f.p50_ms, f.p99_ms, f.parts);
    std::printf("  10 viewers cost %.2f %% of a core more than 1\n",
                rows[1].second.cpu_percent - rows[0].second.cpu_percent);
    return 0;
}
