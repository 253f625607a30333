// What one device on the network can take of the server is bounded by its share, whoever came
// first: answer bytes and connection places, over HTTP/1.1 and HTTP/2, from one address or
// spread over many. Addresses of 127.0.0.0/8 stand in for the devices; the phone is 127.0.0.1.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flood_support.h"
#include "h2_frames.h"
#include "http_test_support.h"
#include "testlib/eventually.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using test::H2Frames;
using test::make_request;
using test::RunningServer;

const std::string kToken = std::string(64, 'e');

class ServerSharesTest : public test::ServerStateTest {
protected:
    ServerSharesTest() : ServerStateTest(kToken) {}
};

// Devices that ask for big answers and never read them fill the server's answer budget. The
// phone's answer still fits: it cuts answers of the peers over their share, and those peers'
// next big answers are refused.
TEST_F(ServerSharesTest, AnAnswerWithinItsPeersShareCutsAnswersOfPeersOverTheirs) {
    constexpr std::size_t kBig = 2 * 1024 * 1024, kPhone = 256 * 1024, kHeld = 4;
    ServerOptions o;
    o.limits.max_answer_bytes = kHeld * kBig;
    o.limits.answer_grace = 60s;  // the rate has tests of its own
    o.answers = std::make_shared<http::AnswerBudget>(o.limits.max_answer_bytes);
    o.extra_routes = [](http::Router& r) {
        r.add(test::big_route("/big", kBig));
        r.add(test::big_route("/phone", kPhone));
    };
    RunningServer srv(state, o);
    struct Case {
        std::vector<const char*> devices;
        bool h2;
    };
    const Case cases[] = {
        {{"127.0.0.2"}, false},
        {{"127.0.0.2"}, true},
        {{"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, false},
        {{"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, true},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.devices.size()) + (c.h2 ? " device(s), HTTP/2" : " device(s), HTTP/1.1");
        // Over HTTP/1.1 a reader that never reads; over HTTP/2 one that opens no window.
        std::vector<std::unique_ptr<Conn>> readers;
        std::vector<std::unique_ptr<H2Frames>> streams;
        for (std::size_t i = 0; i < kHeld; ++i) {
            const char* device = c.devices[i % c.devices.size()];
            if (c.h2) {
                auto& s = *streams.emplace_back(std::make_unique<H2Frames>(srv.port(), 0, device));
                s.preface({{H2Frames::kInitialWindowSize, 0}});
                s.ack_settings();
                s.get(1, "/big");
            } else {
                readers.push_back(std::make_unique<Conn>(srv.port(), 4096, device));
                readers.back()->send(make_request("GET", "/big"));
            }
        }
        ASSERT_TRUE(test::eventually([&] { return o.answers->held() == kHeld * kBig; })) << name;

        // The phone's answer fits, and while the phone holds it the devices are over their share.
        Conn phone(srv.port(), 4096);
        H2Frames phone2(srv.port());
        if (c.h2) {
            phone2.preface({{H2Frames::kInitialWindowSize, 0}});
            phone2.ack_settings();
            phone2.get(1, "/phone");
        } else {
            phone.send(make_request("GET", "/phone"));
        }
        ASSERT_TRUE(test::eventually([&] { return o.answers->held_by("127.0.0.1") == kPhone; })) << name;
        Conn again(srv.port(), 4096, c.devices.front());
        EXPECT_EQ(again.roundtrip(make_request("GET", "/big")).status, 503) << name << ": over its share";
        if (c.h2) {
            phone2.settings({{H2Frames::kInitialWindowSize, 1 << 20}});
            phone2.window_update(0, 1 << 20);
            const auto body = phone2.body(1);
            EXPECT_EQ(body ? body->size() : 0, kPhone) << name;
        } else {
            const auto r = phone.read();
            EXPECT_EQ(r.status, 200) << name;
            EXPECT_EQ(r.body.size(), kPhone) << name;
        }

        std::size_t cut = 0;
        for (auto& r : readers) cut += r->read(5s).body.size() < kBig;
        for (auto& s : streams) {
            // The reset went out before the phone's answer was made; it may still be on its way.
            for (int i = 0; i < 20 && !s->reset_code(1); ++i) s->next(100ms);
            cut += s->reset_code(1).has_value();
        }
        EXPECT_EQ(cut, 1u) << name << ": one answer gave way, the others stay";
        readers.clear();
        streams.clear();
        EXPECT_TRUE(test::eventually([&] { return o.answers->held() == 0; })) << name;
    }
}

// A flood spread over many addresses, one connection each, that pings and asks nothing, against
// a full server: the pings are no progress, so the flood's connections give way first, the
// phone's download goes out whole and its idle connection stays, and newcomers are served.
TEST_F(ServerSharesTest, AFloodOverManyAddressesThatOnlyPingsCutsNothingOfThePhones) {
    constexpr std::size_t kSize = 1024 * 1024, kRate = 256 * 1024;
    ServerOptions o;
    o.limits.max_connections = 24;
    o.extra_routes = [](http::Router& r) { r.add(test::big_route("/big", kSize)); };
    RunningServer srv(state, o);
    for (const bool h2 : {false, true}) {
        Conn idle(srv.port());
        ASSERT_EQ(idle.roundtrip(make_request("GET", "/auth/token")).status, 200);
        std::atomic<bool> stop{false};
        std::atomic<int> newcomers{0}, served{0};
        std::thread flood([&] {
            std::deque<std::unique_ptr<H2Frames>> open;
            std::vector<std::string> addresses;
            for (int i = 1; i < 250; ++i) addresses.push_back("127.0.1." + std::to_string(i));
            auto next_ping = std::chrono::steady_clock::now();
            for (std::size_t n = 0; !stop; ++n) {
                auto c = std::make_unique<H2Frames>(srv.port(), 0, addresses[n % addresses.size()].c_str());
                c->preface();
                c->ack_settings();
                open.push_back(std::move(c));
                if (open.size() > 64) open.pop_front();
                if (std::chrono::steady_clock::now() >= next_ping) {
                    for (auto& p : open) p->send_frame(H2Frames::PING, 0, 0, std::string(8, 'p'));
                    next_ping += 50ms;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        std::thread checker([&] {
            while (!stop) {
                Conn c(srv.port(), 0, "127.0.0.9");
                ++newcomers;
                served += c.roundtrip(make_request("GET", "/auth/token"), false).status == 200;
                std::this_thread::sleep_for(100ms);
            }
        });
        std::this_thread::sleep_for(500ms);  // the flood fills the server
        const test::Download d = h2 ? test::slow_h2(srv.port(), "/big", "", kSize, kRate)
                                    : test::slow_h1(srv.port(), "/big", "", kSize, kRate);
        stop = true;
        flood.join();
        checker.join();
        const char* name = h2 ? "HTTP/2" : "HTTP/1.1";
        EXPECT_TRUE(d.whole) << name << ": " << d.got << " of " << kSize << " bytes";
        EXPECT_EQ(idle.roundtrip(make_request("GET", "/auth/token")).status, 200) << name << ": the idle one stayed";
        EXPECT_EQ(served.load(), newcomers.load()) << name;
    }
}

}  // namespace
}  // namespace quor::companion
