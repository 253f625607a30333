// Shared runs: one run of a question for everyone who asks, bounded in all and per peer,
// cancelled once nobody waits, released however the run ends.
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/http/shared_runs.h"

namespace quor::companion::http {
namespace {

using Runs = SharedRuns<std::string>;
using Join = Runs::Join;

// Runs the test answers itself, in the order they started.
struct HeldRuns {
    struct Run {
        std::string key;
        Runs::Finish finish;
        std::stop_token cancel;
    };
    std::vector<Run> runs;
    Runs::Run start(std::string key) {
        return [this, key](Runs::Finish finish, std::stop_token cancel) {
            runs.push_back({key, std::move(finish), std::move(cancel)});
        };
    }
    std::size_t started(const std::string& key) const {
        std::size_t n = 0;
        for (const Run& r : runs) n += r.key == key;
        return n;
    }
};

// One asker: what it was told, whether the runs still hold its callback, and its wait mark. What
// the runs call keeps its own state, so a run finished after the asker has gone touches nothing.
struct Asker {
    struct State {
        std::optional<std::string> answer;
        int marks = 0;  // wait marks alive
        bool marked_when_answered = false;
    };
    explicit Asker(std::string p = "10.0.0.1") : peer(std::move(p)) {}
    std::string peer;
    std::stop_source gives_up;
    std::shared_ptr<State> st = std::make_shared<State>();

    const std::optional<std::string>& answer() const { return st->answer; }
    int marks() const { return st->marks; }
    RunAsker who() {
        return {peer, gives_up.get_token(),
                [st = st]() -> std::shared_ptr<void> {
                    ++st->marks;
                    return std::shared_ptr<void>(nullptr, [st](void*) { --st->marks; });
                },
                nullptr};
    }
    Runs::Done done() {
        return [st = st](const std::string& a) {
            st->marked_when_answered = st->marks > 0;
            st->answer = a;
        };
    }
    bool ask(Runs& runs, const std::string& key, HeldRuns& held_runs, Join join = Join::Any) {
        return runs.ask(key, who(), held_runs.start(key), done(), join);
    }
    bool gone() const { return st.use_count() == 1; }
};

TEST(SharedRuns, AskersShareARunAndAFreshAskerTakesOnlyOneThatStartsAfterIt) {
    Runs runs({4, 100}, "failed");
    HeldRuns held;
    Asker first, joins, fresh, joins_fresh;
    ASSERT_TRUE(first.ask(runs, "q", held));
    ASSERT_TRUE(joins.ask(runs, "q", held));
    ASSERT_EQ(held.runs.size(), 1u) << "one run for both";
    EXPECT_EQ(first.marks(), 0) << "the asker that started the run is not waiting on another's";
    EXPECT_EQ(joins.marks(), 1);

    ASSERT_TRUE(fresh.ask(runs, "q", held, Join::Fresh));
    ASSERT_TRUE(joins_fresh.ask(runs, "q", held)) << "joins the next run, not the one under way";
    EXPECT_EQ(held.runs.size(), 1u) << "the next run waits for the one under way";

    held.runs[0].finish("one");
    EXPECT_EQ(first.answer(), "one");
    EXPECT_EQ(joins.answer(), "one");
    EXPECT_FALSE(joins.st->marked_when_answered) << "its mark goes before its answer";
    EXPECT_FALSE(fresh.answer());
    ASSERT_EQ(held.runs.size(), 2u) << "the next run starts as the first ends";
    held.runs[1].finish("two");
    EXPECT_EQ(fresh.answer(), "two");
    EXPECT_EQ(joins_fresh.answer(), "two");
    EXPECT_TRUE(first.gone() && joins.gone() && fresh.gone() && joins_fresh.gone());
    EXPECT_EQ(runs.running(), 0u);
}

TEST(SharedRuns, RunsAndAskersAreBoundedInAllAndEachPeerWithinItsShare) {
    Runs runs({4, 6}, "failed");
    HeldRuns held;
    std::vector<std::unique_ptr<Asker>> a;
    for (int i = 0; i < 5; ++i) a.push_back(std::make_unique<Asker>("10.0.0.1"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(a[i]->ask(runs, "a" + std::to_string(i), held));
    EXPECT_FALSE(a[4]->ask(runs, "a4", held)) << "alone, a peer's share is every run";
    EXPECT_TRUE(a[4]->gone());

    // A second peer: its share is half, which it may have although the first holds every place.
    // Its run waits for one, and the first peer's newest run gives way.
    Asker phone("10.0.0.2"), phone_again("10.0.0.2");
    ASSERT_TRUE(phone.ask(runs, "p", held));
    EXPECT_EQ(held.runs.size(), 4u);
    EXPECT_EQ(phone.marks(), 1) << "waiting for a place, it waits on others";
    EXPECT_TRUE(held.runs[3].cancel.stop_requested()) << "the newest run of the peer over its share";
    EXPECT_FALSE(held.runs[2].cancel.stop_requested());
    Asker more("10.0.0.1"), joining("10.0.0.1");
    EXPECT_FALSE(more.ask(runs, "a5", held)) << "the first peer is over its share of runs";
    EXPECT_FALSE(joining.ask(runs, "a0", held)) << "and of askers (3 of 6), even to join";
    ASSERT_TRUE(phone_again.ask(runs, "a0", held)) << "the phone joins within its share";

    held.runs[3].finish("a3, cancelled");
    EXPECT_EQ(a[3]->answer(), "failed") << "a run that gave way answers as failed";
    ASSERT_EQ(held.runs.size(), 5u);
    EXPECT_EQ(held.runs[4].key, "p") << "the freed place goes to the run that waited";
    held.runs[4].finish("p");
    EXPECT_EQ(phone.answer(), "p");
    held.runs[0].finish("a0");
    EXPECT_EQ(phone_again.answer(), "a0");
    EXPECT_EQ(a[0]->answer(), "a0");
}

TEST(SharedRuns, WaitingPlacesTakenFirstAreGivenBackByThePeerMostOverItsShare) {
    Runs runs({1, 6}, "failed");
    HeldRuns held;
    std::vector<std::unique_ptr<Asker>> hog;
    for (int i = 0; i < 5; ++i) {
        hog.push_back(std::make_unique<Asker>("10.0.0.1"));
        ASSERT_TRUE(hog.back()->ask(runs, "detect", held)) << "alone, a peer's share is every waiting place";
    }
    Asker other("10.0.0.3");
    ASSERT_TRUE(other.ask(runs, "detect", held)) << "the last place";

    // Every place is taken. A third peer within its share (2 of 6) takes one back from the peer
    // most over its share: that peer's newest waiter is answered as failed, its others wait on.
    Asker phone("10.0.0.2");
    ASSERT_TRUE(phone.ask(runs, "detect", held));
    EXPECT_EQ(hog[4]->answer(), "failed");
    EXPECT_TRUE(hog[4]->gone());
    EXPECT_EQ(hog[4]->marks(), 0) << "its wait mark is let go";
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(hog[i]->answer()) << i;
    Asker hog_again("10.0.0.1");
    EXPECT_FALSE(hog_again.ask(runs, "detect", held)) << "over its share, it takes no place back";
    Asker phone_again("10.0.0.2"), other_again("10.0.0.3");
    ASSERT_TRUE(phone_again.ask(runs, "detect", held));
    EXPECT_EQ(hog[3]->answer(), "failed");
    ASSERT_TRUE(other_again.ask(runs, "detect", held)) << "the hog still holds more than its share";
    EXPECT_EQ(hog[2]->answer(), "failed");
    Asker third("10.0.0.3");
    EXPECT_FALSE(third.ask(runs, "detect", held)) << "no peer is over its share: nobody gives way";
    EXPECT_FALSE(other.answer());

    // A waiter given back that was the last of its run's askers cancels that run.
    Runs solo({2, 2}, "failed");
    HeldRuns solo_held;
    Asker a1("10.0.0.1"), a2("10.0.0.1"), b("10.0.0.2");
    ASSERT_TRUE(a1.ask(solo, "one", solo_held));
    ASSERT_TRUE(a2.ask(solo, "two", solo_held));
    ASSERT_TRUE(b.ask(solo, "three", solo_held));
    EXPECT_EQ(a2.answer(), "failed");
    EXPECT_TRUE(solo_held.runs[1].cancel.stop_requested());
    EXPECT_FALSE(solo_held.runs[0].cancel.stop_requested());
    solo_held.runs[1].finish("two, cancelled");
    ASSERT_EQ(solo_held.runs.size(), 3u) << "the place it held goes to the waiting run";
    EXPECT_EQ(solo_held.runs[2].key, "three");
    solo_held.runs[2].finish("three");
    EXPECT_EQ(b.answer(), "three");
    solo_held.runs[0].finish("one");
    EXPECT_EQ(a1.answer(), "one");
}

TEST(SharedRuns, ARunNobodyWaitsForIsCancelledAndOneNotStartedNeverStarts) {
    Runs runs({1, 100}, "failed");
    HeldRuns held;
    Asker x1, x2, waits("10.0.0.2"), fresh("10.0.0.3");
    ASSERT_TRUE(x1.ask(runs, "x", held));
    ASSERT_TRUE(x2.ask(runs, "x", held));
    ASSERT_TRUE(waits.ask(runs, "y", held)) << "waits for the one place";
    x1.gives_up.request_stop();
    EXPECT_TRUE(x1.gone());
    EXPECT_FALSE(held.runs[0].cancel.stop_requested()) << "another asker still waits";
    x2.gives_up.request_stop();
    EXPECT_TRUE(held.runs[0].cancel.stop_requested()) << "nobody waits any more";

    // Until it has ended, the cancelled run still counts (its peer holds its one place); a new
    // asker of its question takes the run after it, not the one that ends.
    Asker again;
    EXPECT_FALSE(again.ask(runs, "z", held));
    ASSERT_TRUE(fresh.ask(runs, "x", held));
    waits.gives_up.request_stop();
    EXPECT_TRUE(waits.gone());
    held.runs[0].finish("late");
    EXPECT_FALSE(x1.answer() || x2.answer());
    ASSERT_EQ(held.runs.size(), 2u) << "the run given up before its turn never started";
    EXPECT_EQ(held.runs[1].key, "x");
    held.runs[1].finish("fresh");
    EXPECT_EQ(fresh.answer(), "fresh");

    Asker early;
    early.gives_up.request_stop();
    EXPECT_TRUE(early.ask(runs, "w", held));
    EXPECT_EQ(held.runs.size(), 2u) << "an asker that has given up already starts nothing";
    EXPECT_TRUE(early.gone());
}

TEST(SharedRuns, ARunIsReleasedHoweverItEnds) {
    Runs runs({1, 100}, "failed");
    struct Case {
        const char* name;
        Runs::Run run;
    };
    const Case cases[] = {
        {"a start that throws", [](Runs::Finish, std::stop_token) { throw std::runtime_error("no thread"); }},
        {"a run that drops its finish", [](Runs::Finish finish, std::stop_token) { finish = nullptr; }},
    };
    for (const Case& c : cases) {
        Asker a, b;
        ASSERT_TRUE(runs.ask("q", a.who(), c.run, a.done())) << c.name;
        EXPECT_EQ(a.answer(), "failed") << c.name;
        EXPECT_EQ(runs.running(), 0u) << c.name << ": its place is free";
        HeldRuns held;
        ASSERT_TRUE(b.ask(runs, "q", held)) << c.name;
        ASSERT_EQ(held.runs.size(), 1u) << c.name << ": the question runs again";
        held.runs[0].finish("ok");
        EXPECT_EQ(b.answer(), "ok") << c.name;
    }
}

}  // namespace
}  // namespace quor::companion::http
