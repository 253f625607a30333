// The answer budget's accounting by peer: shares, cuts, shared bodies, and letting go that can't
// fail.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/http/answer_budget.h"

namespace quor::companion::http {
namespace {

std::shared_ptr<const std::string> body(std::size_t size) { return std::make_shared<const std::string>(size, 'x'); }

// Holds of one peer, each with a cut that only counts.
struct Peer {
    std::string name;
    int cuts = 0;
    AnswerHold take(AnswerBudget& budget, std::shared_ptr<const std::string> b) {
        return hold_answer(std::move(b), budget, nullptr, {name, [this] { ++cuts; }});
    }
};

TEST(AnswerBudget, APeerWithinItsShareFitsByCuttingThePeerMostOverItsShare) {
    auto budget = std::make_shared<AnswerBudget>(1000, 10);
    Peer hog{"10.0.0.2"}, other{"10.0.0.3"}, phone{"10.0.0.1"};
    std::vector<AnswerHold> held;
    for (int i = 0; i < 3; ++i) held.push_back(hog.take(*budget, body(250)));
    held.push_back(other.take(*budget, body(200)));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(budget->held(), 950u);

    // Three peers: a share is 333. The phone's 300 fits once 250 of the hog's are cut; the other
    // peer is within its share and keeps its answer.
    AnswerHold mine = phone.take(*budget, body(300));
    ASSERT_TRUE(mine);
    EXPECT_EQ(hog.cuts, 1);
    EXPECT_EQ(other.cuts, 0);
    EXPECT_EQ(budget->held_by("10.0.0.2"), 500u);
    EXPECT_EQ(budget->held(), 1000u);
    EXPECT_FALSE(hog.take(*budget, body(250))) << "the hog is over its share";
    EXPECT_TRUE(hog.take(*budget, body(10))) << "a small answer always fits";
    EXPECT_FALSE(phone.take(*budget, body(100))) << "the phone would pass its share";

    // A body many answers share counts once in all and once in each peer's part.
    auto listing = body(30);
    held.clear();
    AnswerHold a = hog.take(*budget, listing), b = hog.take(*budget, listing), c = other.take(*budget, listing);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(budget->held_by("10.0.0.2"), 30u);
    EXPECT_EQ(budget->held(), 330u);
    a.reset();
    EXPECT_EQ(budget->held_by("10.0.0.2"), 30u);
    b.reset();
    c.reset();
    mine.reset();
    EXPECT_EQ(budget->held(), 0u);
}

TEST(AnswerBudget, FreeRoomIsAnyonesAndNothingIsCutForAnAnswerThatIsRefused) {
    auto budget = std::make_shared<AnswerBudget>(1000, 10);
    Peer hog{"10.0.0.2"}, phone{"10.0.0.1"};
    AnswerHold h1 = hog.take(*budget, body(300)), p1 = phone.take(*budget, body(100));
    ASSERT_TRUE(h1 && p1);
    AnswerHold h2 = hog.take(*budget, body(300));
    ASSERT_TRUE(h2) << "past its share (500), but the budget has room";
    AnswerHold h3 = hog.take(*budget, body(250));
    ASSERT_TRUE(h3);
    EXPECT_EQ(budget->held(), 950u);
    EXPECT_FALSE(hog.take(*budget, body(100))) << "full: a peer over its share gives way, not others";

    // Over HTTP/2 an answer also fits its connection's budget, which is asked first.
    auto connection = std::make_shared<AnswerBudget>(150, 10);
    AnswerHold p2 = hold_answer(body(120), *budget, connection.get(), {"10.0.0.1", nullptr});
    ASSERT_TRUE(p2) << "within its share, the phone fits by cutting the hog";
    EXPECT_EQ(hog.cuts, 1);
    AnswerHold h4 = hog.take(*budget, body(200));
    ASSERT_TRUE(h4) << "room freed is anyone's";
    EXPECT_EQ(budget->held(), 970u);
    EXPECT_FALSE(hold_answer(body(200), *budget, connection.get(), {"10.0.0.1", nullptr}))
        << "the server's budget would fit it by cutting the hog, its connection's does not";
    EXPECT_EQ(hog.cuts, 1) << "nothing is cut for an answer that is then refused";
    EXPECT_EQ(budget->held(), 970u);
    EXPECT_EQ(connection->held(), 120u);
}

TEST(AnswerBudget, LettingGoCanNotFailWhereAnswersAreDestroyed) {
    int told = 0;
    auto budget = std::make_shared<AnswerBudget>(1000, 10, [&](std::size_t n) {
        told += int(n);
        throw std::runtime_error("no thread can be made");
    });
    Peer p{"10.0.0.1"};
    AnswerHold h = p.take(*budget, body(400));
    ASSERT_TRUE(h);
    EXPECT_NO_THROW(h.reset());
    EXPECT_EQ(told, 400);
    EXPECT_EQ(budget->held(), 0u);
    AnswerHold whole = p.take(*budget, body(1000));
    EXPECT_TRUE(whole) << "what was let go is free again";

    // Taking an answer lets go of what it cut: that must not fail either, nor lose the answer.
    Peer phone{"10.0.0.9"};
    AnswerHold mine;
    EXPECT_NO_THROW(mine = phone.take(*budget, body(400)));
    EXPECT_TRUE(mine);
    EXPECT_EQ(p.cuts, 1);
    EXPECT_EQ(told, 1400);
}

}  // namespace
}  // namespace quor::companion::http
