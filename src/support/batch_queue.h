#pragma once
// Texts pushed from any thread and taken on one consumer thread in batches of bounded size,
// with at most one drain scheduled at a time. Each lane (a terminal session, say) keeps its own
// order; lanes are served in turn, so one busy lane never holds another back, and a lane that
// was preferred (fresh input) goes first in the next batch.
//
//   if (q.push(lane, key, text)) schedule_drain();   // true: no drain is scheduled yet, start one
//   // in the drain:
//   auto b = q.take();                   // b.items: oldest first per lane, up to the budget
//   if (b.more) schedule_drain();        // texts remain; the queue still counts a drain as scheduled
//
// Adjacent texts of one lane with the same non-empty key merge into one item while it waits
// (output chunks of one terminal become one delivery), up to the budget. A text larger than the
// budget goes alone in a batch of its own; nothing is split or dropped.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quor {

class BatchQueue {
public:
    explicit BatchQueue(std::size_t budget) : budget_(budget) {}

    struct Item {
        std::string key;  // empty: never merged
        std::string text;
    };

    bool push(const std::string& lane, std::string key, std::string text) {
        std::lock_guard lock(mu_);
        Lane& l = lane_(lane);
        if (!key.empty() && !l.items.empty() && l.items.back().key == key &&
            l.items.back().text.size() + text.size() <= budget_)
            l.items.back().text += text;
        else l.items.push_back({std::move(key), std::move(text)});
        if (scheduled_) return false;
        scheduled_ = true;
        return true;
    }

    // The lane's next texts go first, ahead of every lane not preferred, once.
    void prefer(const std::string& lane) {
        std::lock_guard lock(mu_);
        Lane& l = lane_(lane);
        if (l.preferred) return;
        l.preferred = true;
        ring_.remove(&l);
        ring_.insert(std::find_if(ring_.begin(), ring_.end(), [](Lane* o) { return !o->preferred; }), &l);
    }

    struct Batch {
        std::vector<Item> items;
        std::size_t size = 0;  // of all the items' texts
        bool more = false;
    };

    // The lanes take turns, preferred ones first, one item each, until the budget is reached; a
    // served lane goes to the back, so whoever waited is next, also in the next batch.
    Batch take() {
        Batch b;
        std::lock_guard lock(mu_);
        for (;;) {
            auto it = std::find_if(ring_.begin(), ring_.end(), [](Lane* l) { return !l->items.empty(); });
            if (it == ring_.end()) break;
            Lane* l = *it;
            const std::size_t size = l->items.front().text.size();
            if (!b.items.empty() && b.size + size > budget_) break;
            b.size += size;
            b.items.push_back(std::move(l->items.front()));
            l->items.pop_front();
            l->preferred = false;
            ring_.splice(ring_.end(), ring_, it);
        }
        forget_idle_lanes();
        b.more = scheduled_ = std::any_of(ring_.begin(), ring_.end(), [](Lane* l) { return !l->items.empty(); });
        return b;
    }

private:
    struct Lane {
        std::string name;
        std::deque<Item> items;
        bool preferred = false;
    };

    Lane& lane_(const std::string& name) {
        auto [it, added] = lanes_.try_emplace(name);
        if (added) {
            it->second.name = name;
            ring_.push_back(&it->second);
        }
        return it->second;
    }

    // A lane with nothing waiting and no preference is forgotten, so ended sessions leave nothing.
    void forget_idle_lanes() {
        for (auto it = ring_.begin(); it != ring_.end();) {
            Lane* l = *it;
            if (l->items.empty() && !l->preferred) {
                it = ring_.erase(it);
                lanes_.erase(l->name);
            } else {
                ++it;
            }
        }
    }

    const std::size_t budget_;
    std::mutex mu_;
    std::unordered_map<std::string, Lane> lanes_;  // nodes stay put: the ring points into them
    std::list<Lane*> ring_;                        // service order
    bool scheduled_ = false;
};

}  // namespace quor
