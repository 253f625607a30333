// What a voice recording costs between the page's message and the transcriber: the bridge's
// JSON parse of a message whose audioData holds N bytes as integers, then the whole
// transcribe_audio command through the dispatcher (argument reading, the audio file write and a
// transcriber that exits at once), for recordings of 256 KiB, 1 MiB and 4 MiB.
//   bench_audio_args [runs per size, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dispatcher.h"
#include "support/programs.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

using namespace quor;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    test::TempHome home;
    test::TempDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    Core core(std::make_shared<test::RecordingApp>());
    programs().swift = "/bin/true";

    std::mt19937 rng(42);
    std::printf("%10s %12s %14s %14s\n", "bytes", "JSON text", "parse (ms)", "command (ms)");
    for (const size_t size : {256u * 1024, 1024u * 1024, 4096u * 1024}) {
        std::string message = R"({"cmd":"transcribe_audio","args":{"audioData":[)";
        for (size_t i = 0; i < size; ++i) {
            if (i) message += ',';
            message += std::to_string(rng() % 256);
        }
        message += "]}}";

        std::vector<double> parse, command;
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            nlohmann::json msg = nlohmann::json::parse(message);
            parse.push_back(ms_since(t0));

            std::promise<Result<Answer>> answer;
            auto t1 = Clock::now();
            dispatch_command(core, "transcribe_audio", std::move(msg["args"]),
                             [&answer](Result<Answer> r) { answer.set_value(std::move(r)); });
            auto result = answer.get_future().get();
            command.push_back(ms_since(t1));
            if (result.ok() || result.error() != "No speech detected") {
                std::fprintf(stderr, "unexpected answer: %s\n", result.ok() ? "ok" : result.error().c_str());
                return 1;
            }
        }
        std::printf("%10zu %12zu %14.1f %14.1f\n", size, message.size(), median(parse), median(command));
    }
    return 0;
}
