/*
 * Checks how the companion finds its own addresses and keeps its Bonjour advertisement running,
 * from plain parsing and argument building up to real child processes. The process tests point the
 * shared program table at fake tools in a private folder, and the fakes log their runs to files
 * that the tests read back. An advertiser runs beside the test, so its log is polled until the run
 * shows up before anything relies on it. The table has to be changed before the call that starts a
 * program. The last tests run the health monitor on a thread of its own against a killed
 * advertiser.
 */
#include "companion/network.h"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/programs.h"
#include "testlib/eventually.h"
#include "testlib/fake_programs.h"
#include "testlib/recording_app.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

using quor::test::read_file;
using quor::test::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// One recorded run of a fake: its "key=value" lines up to "end".
struct Call {
    int pid = 0;
    // Where the fake found its standard output going, such as "/dev/null".
    std::string stdout_target;
    std::vector<std::string> args;
};

// A run is added only at its "end" line, so one still being written is not seen yet and a test
// that polls the count gets complete records. The lines "pid=12", "arg=-R" and "end" give one call
// with pid 12 and the single argument "-R".
std::vector<Call> read_calls(const fs::path& file) {
    std::vector<Call> calls;
    std::istringstream in(read_file(file));
    Call cur;
    for (std::string line; std::getline(in, line);) {
        if (line == "end") {
            calls.push_back(std::move(cur));
            // Starts the next record empty, so that no arguments carry over from the run just
            // stored.
            cur = {};
        } else if (line.rfind("pid=", 0) == 0) {
            cur.pid = std::stoi(line.substr(4));
        } else if (line.rfind("stdout=", 0) == 0) {
            cur.stdout_target = line.substr(7);
        } else if (line.rfind("arg=", 0) == 0) {
            cur.args.push_back(line.substr(4));
        }
    }
    return calls;
}

// Signal 0 only asks whether the process can be signalled. A child that has ended but has not been
// waited for still counts as alive, so false for a child of ours means that it was reaped too.
bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

// The fake dns-sd, pkill and zerotier-cli, linked into a private folder where they record
// their runs; the program table points at the links for the life of the test.
class FakeTools {
public:
    FakeTools() {
        fakes_.link(programs().dns_sd, "dns-sd");
        fakes_.link(programs().pkill, "pkill");
        fakes_.link(programs().zerotier_cli, "zerotier-cli");
        // The dns-sd form throughout: Avahi's tool is only tried where dns-sd is absent.
        programs().avahi_publish = (fakes_.path() / "absent").string();
    }

    const fs::path& dir() const { return fakes_.path(); }
    std::vector<Call> dns_sd_calls() const { return read_calls(dir() / "dns-sd.calls"); }
    std::vector<Call> pkill_calls() const { return read_calls(dir() / "pkill.calls"); }
    // Replaces the answer the fake zerotier-cli gives from now on. The temporary stream closes at
    // the end of the statement, so the text is in the file before the next run reads it.
    void zerotier_answers(const std::string& json) const { std::ofstream(dir() / "zerotier.json") << json; }

private:
    test::FakePrograms fakes_;
};

// ---- addresses ----

TEST(Network, ZeroTierNetworksTable) {
    struct Case {
        const char* name;
        const char* json;
        std::vector<ZeroTierIp> want;
    };
    const Case cases[] = {
        {"OK network with v6 and v4 beside a non-OK one",
         R"([{"status":"OK","name":"home","nwid":"abc","assignedAddresses":["fd00::1/88","10.147.17.5/24"]},
             {"status":"ACCESS_DENIED","name":"work","assignedAddresses":["10.1.1.1/24"]}])",
         {{"10.147.17.5", "home"}}},
        {"item without slash taken whole, leading slash and number skipped",
         R"([{"status":"OK","name":"n","assignedAddresses":["10.0.0.1","/24",42,"10.0.0.2/16"]}])",
         {{"10.0.0.1", "n"}, {"10.0.0.2", "n"}}},
        {"empty name kept",
         R"([{"status":"OK","name":"","nwid":"id1","assignedAddresses":["1.2.3.4/8"]}])",
         {{"1.2.3.4", ""}}},
        {"null name is unknown without falling back",
         R"([{"status":"OK","name":null,"nwid":"id1","assignedAddresses":["1.2.3.4/8"]}])",
         {{"1.2.3.4", "unknown"}}},
        {"no name falls back to nwid",
         R"([{"status":"OK","nwid":"8056c2e21c000001","assignedAddresses":["1.2.3.4"]}])",
         {{"1.2.3.4", "8056c2e21c000001"}}},
        {"neither name nor nwid", R"([{"status":"OK","assignedAddresses":["1.2.3.4"]}])", {{"1.2.3.4", "unknown"}}},
        {"status compared exactly", R"([{"status":"ok","name":"n","assignedAddresses":["1.2.3.4"]}])", {}},
        {"addresses not an array", R"([{"status":"OK","name":"n","assignedAddresses":"1.2.3.4"}])", {}},
        {"non-object elements skipped",
         R"([1,"x",null,{"status":"OK","name":"n","assignedAddresses":["5.6.7.8"]}])",
         {{"5.6.7.8", "n"}}},
        {"duplicates kept in order",
         R"([{"status":"OK","name":"a","assignedAddresses":["1.1.1.1"]},
                                        {"status":"OK","name":"b","assignedAddresses":["1.1.1.1"]}])",
         {{"1.1.1.1", "a"}, {"1.1.1.1", "b"}}},
    };
    for (const auto& c : cases) {
        auto got = parse_zerotier_networks(c.json);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // Input that is not a JSON array gives no value at all, which differs from the empty list of a
    // good array with nothing usable in it. "{}" is valid JSON and is still refused.
    for (const char* bad : {"", "{}", "\"x\"", "[1,", "200 listnetworks []"})
        EXPECT_FALSE(parse_zerotier_networks(bad)) << bad;
}

TEST(Network, InterfacePicks) {
    auto v4 = [](std::string n, std::string a, bool lo = false) { return InterfaceAddress{n, true, lo, a}; };
    // The address is left empty, so an IPv6 entry picked by mistake would show up as an empty
    // string.
    auto v6 = [](std::string n) { return InterfaceAddress{n, false, false, ""}; };

    EXPECT_EQ(pick_local_ip({}), "127.0.0.1");
    EXPECT_EQ(pick_local_ip({v4("lo", "127.0.0.1", true), v6("en0")}), "127.0.0.1");
    // The first IPv4 address that is not loopback wins, in list order: en0 is taken and en1 is not
    // looked at.
    EXPECT_EQ(pick_local_ip({v4("lo", "127.0.0.1", true), v6("en0"), v4("en0", "192.168.1.20"), v4("en1", "10.0.0.2")}),
              "192.168.1.20");

    // The names must begin with "feth" or "zt" in just that case, so "fet0" and "ZT0" drop out, as
    // does the IPv6 entry of feth1234. Both addresses of zt3jn stay, in order, with the interface
    // name standing in for the network name.
    const std::vector<InterfaceAddress> list = {
        v4("en0", "192.168.1.20"), v4("feth1234", "10.9.9.9"), v6("feth1234"),         v4("fet0", "10.8.8.8"),
        v4("ZT0", "10.7.7.7"),     v4("zt3jn", "10.6.6.6"),    v4("zt3jn", "10.6.6.7")};
    EXPECT_EQ(pick_zerotier_interfaces(list),
              (std::vector<ZeroTierIp>{{"10.9.9.9", "feth1234"}, {"10.6.6.6", "zt3jn"}, {"10.6.6.7", "zt3jn"}}));
    EXPECT_TRUE(pick_zerotier_interfaces({v4("en0", "1.2.3.4"), v4("lo", "127.0.0.1", true)}).empty());

    // This machine's real list goes through the same rules.
    EXPECT_EQ(get_local_ip(), pick_local_ip(read_interfaces()));
}

TEST(Network, ZeroTierIpsFromTheClientElseFromTheInterfaces) {
    FakeTools tools;
    // Not installed / failing: the interface fallback.
    EXPECT_EQ(get_zerotier_ips(), get_zerotier_from_interfaces());
    // The fake was run once, with these arguments, so the fallback came after a real attempt and
    // not instead of one.
    EXPECT_EQ(read_file(tools.dir() / "zerotier-cli.calls"), "-j listnetworks\n");

    tools.zerotier_answers(R"([{"status":"OK","name":"lab","assignedAddresses":["10.147.20.1/24"]}])");
    EXPECT_EQ(get_zerotier_ips(), (std::vector<ZeroTierIp>{{"10.147.20.1", "lab"}}));

    // The answer parses but yields no address, and that also leads to the interfaces. Only a
    // client answer with at least one usable address is taken as it is.
    tools.zerotier_answers(R"([{"status":"REQUESTING_CONFIGURATION","name":"lab","assignedAddresses":[]}])");
    EXPECT_EQ(get_zerotier_ips(), get_zerotier_from_interfaces());

    // Here the program cannot even be started, which must end in the same fallback. The comparison
    // is with the interface reader's own result because that depends on the machine.
    programs().zerotier_cli = (tools.dir() / "absent").string();
    EXPECT_EQ(get_zerotier_ips(), get_zerotier_from_interfaces());
    EXPECT_EQ(zerotier_json({"1.2.3.4", "n"}).dump(), R"({"ip":"1.2.3.4","network":"n"})");
}

// ---- advertisement ----

TEST(Network, BonjourArgumentVector) {
    // The service name is a single argument in spite of its spaces. Without ZeroTier addresses the
    // ztIPs item is left out altogether, not sent empty.
    EXPECT_EQ(bonjour_args(3004, "192.168.1.20", "tok", {}, "my mac.example.com"),
              (std::vector<std::string>{"-R", "my mac.example.com Quorvantis", "_quor-cam._tcp", "local", "3004",
                                        "ip=192.168.1.20", "apiPort=3004", "token=tok"}));
    // Only the addresses go into ztIPs, joined by commas; the network names are dropped.
    EXPECT_EQ(bonjour_args(3002, "10.0.0.2", "tok", {{"10.147.17.5", "home"}, {"10.9.9.9", "feth1"}}, "h"),
              (std::vector<std::string>{"-R", "h Quorvantis", "_quor-cam._tcp", "local", "3002", "ip=10.0.0.2",
                                        "apiPort=3002", "token=tok", "ztIPs=10.147.17.5,10.9.9.9"}));
}

TEST(Network, StartBonjourRunsDnsSdWithItsArgumentsAndOutputToNullAndKillsItOnDrop) {
    FakeTools tools;
    const std::string token(64, 'a');
    testing::internal::CaptureStdout();
    auto child = start_bonjour(3003, "192.168.7.7", token, {{"10.1.1.1", "z"}, {"10.2.2.2", "y"}});
    ASSERT_TRUE(child);
    // The child is running before its log is complete, so the first record has to be waited for.
    ASSERT_TRUE(eventually([&] { return tools.dns_sd_calls().size() == 1; }));
    const std::string out = testing::internal::GetCapturedStdout();

    const auto call = tools.dns_sd_calls()[0];
    // Equal pids show that the child held here is the advertiser itself and not a shell around it,
    // so killing it ends the advertisement.
    EXPECT_EQ(call.pid, child->pid());
    EXPECT_EQ(call.args, bonjour_args(3003, "192.168.7.7", token, {{"10.1.1.1", "z"}, {"10.2.2.2", "y"}}, host_name()));
    // Eight entries are always there, from "-R" to the token, and ztIPs makes the ninth.
    EXPECT_EQ(call.args.size(), 9u);
    EXPECT_EQ(call.stdout_target, "/dev/null");
    EXPECT_EQ(out, "[Bonjour] Advertising _quor-cam._tcp as \"" + host_name() + " Quorvantis\" on 192.168.7.7:3003\n");
    // The token is part of the advertisement but must stay out of the log line.
    EXPECT_EQ(out.find(token), std::string::npos);

    // Copied first, because the child object is gone after the reset.
    const int pid = child->pid();
    EXPECT_TRUE(process_alive(pid));
    // The check below does not poll, so dropping the child has to kill it and wait for its end
    // before returning.
    child.reset();
    EXPECT_FALSE(process_alive(pid));
}

TEST(Network, StartBonjourWithoutTheProgramSaysSoAndReturnsNothing) {
    FakeTools tools;
    programs().dns_sd = (tools.dir() / "absent").string();
    testing::internal::CaptureStderr();
    auto child = start_bonjour(3002, "127.0.0.1", "tok", {});
    // The failed start is reported by the caller with the system's text for a missing file, and
    // the result is empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Bonjour] Could not advertise: No such file or directory\n");
    EXPECT_FALSE(child);
}

TEST(Network, AvahiGetsTheSameNameTypePortAndTxtItems) {
    EXPECT_EQ(avahi_args(bonjour_args(3004, "192.168.1.20", "tok", {{"10.1.1.1", "z"}}, "my host.lan")),
              (std::vector<std::string>{"my host.lan Quorvantis", "_quor-cam._tcp", "3004", "ip=192.168.1.20",
                                        "apiPort=3004", "token=tok", "ztIPs=10.1.1.1"}));
    // Avahi's list is the dns-sd one without "-R" and "local", so the eight entries built without
    // ZeroTier addresses become six.
    EXPECT_EQ(avahi_args(bonjour_args(3002, "10.0.0.2", "t", {}, "h")).size(), 6u);
}

TEST(Network, CleanupStaleBonjourRunsPkillForTheServiceType) {
    FakeTools tools;
    cleanup_stale_bonjour();
    // Read without polling, so the cleanup must have waited for pkill to finish.
    auto calls = tools.pkill_calls();
    ASSERT_EQ(calls.size(), 1u);
    // With -f the pattern is matched against whole command lines, and ".*" spans the service name,
    // so an advertiser is found whatever host name it was started with.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-f", "dns-sd -R.*_quor-cam._tcp"}));

    programs().pkill = (tools.dir() / "absent").string();
    cleanup_stale_bonjour();  // a missing pkill is ignored
}

// ---- health monitor ----

TEST(Network, HealthMonitorRestartsAKilledAdvertiserWithFreshAddressesAndSaysSoOnce) {
    FakeTools tools;
    auto app = std::make_shared<test::RecordingApp>();
    auto state = CompanionState::create_for_test(std::string(64, 'b'), {}, app);
    {
        auto child = start_bonjour(3005, get_local_ip(), state.token(), {});
        ASSERT_TRUE(child);
        auto g = state.lock();
        g->server_port = 3005;
        // The state owns the child from here on, so leaving the block does not kill it. The lock
        // is let go there too, before the monitor needs the state.
        g->bonjour_child = std::move(*child);
    }
    // The first run must be fully recorded before it is killed. Otherwise its "end" line might
    // never be written and the count would not reach two.
    ASSERT_TRUE(eventually([&] { return tools.dns_sd_calls().size() == 1; }));
    const int first_pid = tools.dns_sd_calls()[0].pid;

    std::jthread monitor([state](std::stop_token st) { bonjour_health_monitor(state, st, 20ms); });

    // Written before the kill, because the monitor checks at 20 ms intervals and may restart the
    // advertiser right after it.
    tools.zerotier_answers(R"([{"status":"OK","name":"lab","assignedAddresses":["10.147.20.1/24"]}])");
    ASSERT_EQ(::kill(first_pid, SIGTERM), 0);

    ASSERT_TRUE(app->wait_for_event("debug-log"));
    ASSERT_TRUE(eventually([&] { return tools.dns_sd_calls().size() == 2; }));
    // Stopping and joining first keeps another cycle from changing the logs and events while they
    // are checked.
    monitor.request_stop();
    monitor.join();

    const auto second = tools.dns_sd_calls()[1];
    // The first advertiser was started without ZeroTier addresses, so this one was looked up at
    // the restart.
    EXPECT_EQ(second.args.back(), "ztIPs=10.147.20.1");
    // Index 4 is the port, after "-R", the name, the type and "local". It comes from server_port
    // in the state.
    EXPECT_EQ(second.args[4], "3005");
    EXPECT_EQ(tools.pkill_calls().size(), 1u);

    auto evs = app->events_named("debug-log");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].payload["message"], "Bonjour auto-recovered on " + get_local_ip() + ":3005 (dns-sd had exited)");
    EXPECT_EQ(evs[0].payload["type"], "system");

    auto g = state.lock();
    ASSERT_TRUE(g->bonjour_child);
    // The new child must have taken the dead one's place in the state, or later cycles would watch
    // the wrong process.
    EXPECT_EQ(g->bonjour_child->pid(), second.pid);
    EXPECT_FALSE(g->bonjour_child->exited());
}

TEST(Network, HealthMonitorGivesUpQuietlyAfterAFailedRestart) {
    FakeTools tools;
    auto app = std::make_shared<test::RecordingApp>();
    auto state = CompanionState::create_for_test("t", {}, app);
    {
        auto child = start_bonjour(3002, "127.0.0.1", state.token(), {});
        ASSERT_TRUE(child);
        state.lock()->bonjour_child = std::move(*child);
    }
    ASSERT_TRUE(eventually([&] { return tools.dns_sd_calls().size() == 1; }));
    // Changed before the kill, so the monitor's restart cannot still find the fake.
    programs().dns_sd = (tools.dir() / "absent").string();
    ::kill(tools.dns_sd_calls()[0].pid, SIGKILL);

    // Capturing starts only now, so the line printed by the successful start above is not in the
    // expected text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The thread stops and joins at the end of this block, so the monitor is silent by the
        // time the captured text is taken.
        std::jthread monitor([state](std::stop_token st) { bonjour_health_monitor(state, st, 20ms); });
        // The restart clears stale advertisers first, so one pkill run shows that the attempt has
        // begun.
        ASSERT_TRUE(eventually([&] { return tools.pkill_calls().size() == 1; }));
        // Later cycles find nothing stored; a few of them must not try again.
        std::this_thread::sleep_for(200ms);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string errs = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[Bonjour Health] dns-sd process exited, restarting...\n");
    EXPECT_EQ(errs,
              "[Bonjour] Could not advertise: No such file or directory\n"
              "[Bonjour Health] Failed to restart Bonjour advertisement\n");
    EXPECT_EQ(tools.pkill_calls().size(), 1u);
    // The failed restart leaves no child stored, which is what keeps later cycles from trying
    // again. The single pkill run and the single pair of error lines show it.
    EXPECT_FALSE(state.lock()->bonjour_child);
    // The debug-log event tells of a recovery, so a failed one sends nothing to the app.
    EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace quor::companion
