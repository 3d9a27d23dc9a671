/*
 * Drives the page cache with a seeded random mix of operations and checks it against a model built
 * from standard containers, which restates the cache's rules as plain list edits. Each operation
 * is applied to both. After every step the size, the presence and the list membership of the
 * touched page are compared. Every 97th step sweeps the whole page range for contents, pin flags,
 * recency order and pinned order. A reference returned by one put is held across steps to check
 * that slots never move.
 */
#include "pager/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>

namespace quorvel {
namespace {

// Two bytes, the page's low byte and the step's low byte, so successive puts of one page usually
// differ and a stale image shows in the sweep.
PageImage image_of(uint32_t page, uint8_t generation) { return PageImage{static_cast<uint8_t>(page), generation}; }

// A plain model of the cache: images by page, the list and the pinned pages as std::lists, pins and
// used marks as flags.
struct Model {
    std::map<uint32_t, PageImage> images;
    std::map<uint32_t, bool> pinned;
    std::map<uint32_t, bool> referenced;
    std::list<uint32_t> order;
    std::list<uint32_t> pinned_order;

    void unlink(uint32_t p) { order.remove(p); }
    // Mirrors remove and take: the page loses its image, its flags and its place on either list.
    void forget(uint32_t p) {
        images.erase(p);
        pinned.erase(p);
        referenced.erase(p);
        unlink(p);
        pinned_order.remove(p);
    }
    bool linked(uint32_t p) const { return std::find(order.begin(), order.end(), p) != order.end(); }
};

// Random puts, removals, takes, touches, demotions, pins, unlinks and used marks over a small page
// range, so pages come and go many times, probe runs collide and wrap around the table, and each
// step is checked against the model: contents, list order, pin order, used marks, and that a held
// image reference stays where it was.
TEST(PageCache, RandomOperationsMatchAPlainModel) {
    // Twenty pages keep every page coming and going, and five thousand make the table grow. Each
    // range seeds its own generator, so a failure replays the same steps.
    for (uint32_t range : {20u, 300u, 5000u}) {
        PageCache cache;
        Model model;
        std::mt19937 rng(range);
        // The first page put while none is held. A put over it keeps its buffer, so only a remove
        // or take of that page lets go of it.
        uint32_t held_page = 0;
        const PageImage* held = nullptr;
        for (int step = 0; step < 20000; ++step) {
            // Pages start at 1, since the cache uses 0 for none.
            const uint32_t p = rng() % range + 1;
            const uint8_t gen = static_cast<uint8_t>(step);
            switch (rng() % 10) {
                case 0:
                case 1: {
                    PageImage& ref = cache.put(p, image_of(p, gen));
                    model.images[p] = image_of(p, gen);
                    // emplace leaves existing flags alone, so a replaced page keeps its pin and
                    // its used mark.
                    model.pinned.emplace(p, false);
                    model.referenced.emplace(p, false);
                    ASSERT_EQ(&ref, cache.find(p));
                    if (!held) {
                        held_page = p;
                        held = &ref;
                    }
                    break;
                }
                case 2:
                    cache.remove(p);
                    model.forget(p);
                    if (p == held_page) held = nullptr;
                    break;
                case 3: {
                    PageImage got = cache.take(p);
                    auto it = model.images.find(p);
                    ASSERT_EQ(got, it == model.images.end() ? PageImage() : it->second);
                    model.forget(p);
                    if (p == held_page) held = nullptr;
                    break;
                }
                case 4:
                case 5:
                    cache.touch(p);
                    if (model.images.count(p) && !model.pinned[p]) {
                        // A touch moves a cached, unpinned page to the back and clears its mark
                        // unless it was already last. With order [3,7], touching 7 keeps 7's mark,
                        // while touching 3 gives [7,3] with 3's mark cleared.
                        if (model.order.empty() || model.order.back() != p) model.referenced[p] = false;
                        model.unlink(p);
                        model.order.push_back(p);
                    }
                    break;
                case 6:
                    cache.pin(p);
                    // Pinning takes an unpinned page off the recency list, puts it at the end of
                    // the pinned order and clears its mark; a second pin changes nothing.
                    if (model.images.count(p) && !model.pinned[p]) {
                        model.unlink(p);
                        model.pinned[p] = true;
                        model.referenced[p] = false;
                        model.pinned_order.push_back(p);
                    }
                    break;
                case 7:
                    cache.demote(p);
                    // Demote puts the page first and, unlike touch, keeps its mark.
                    if (model.images.count(p) && !model.pinned[p]) {
                        model.unlink(p);
                        model.order.push_front(p);
                    }
                    break;
                case 8:
                    if (rng() % 2) {
                        ASSERT_EQ(cache.find_referenced(p), cache.find(p));
                        if (model.images.count(p)) model.referenced[p] = true;
                    } else {
                        const bool was = model.images.count(p) && model.referenced[p];
                        ASSERT_EQ(cache.take_reference(p), was) << "page " << p;
                        if (model.images.count(p)) model.referenced[p] = false;
                    }
                    break;
                default:
                    if (rng() % 2) {
                        // Unlink leaves the pinned order alone, and unpin leaves the page off the
                        // recency list until a touch.
                        cache.unlink(p);
                        model.unlink(p);
                    } else {
                        cache.unpin(p);
                        if (model.images.count(p)) model.pinned[p] = false;
                        model.pinned_order.remove(p);
                    }
                    break;
            }
            ASSERT_EQ(cache.size(), model.images.size());
            ASSERT_EQ(cache.contains(p), model.images.count(p) == 1);
            ASSERT_EQ(cache.is_linked(p), model.linked(p));
            if (held) {
                ASSERT_EQ(held, cache.find(held_page));
            }
            if (step % 97 == 0) {
                for (uint32_t q = 1; q <= range; ++q) {
                    auto it = model.images.find(q);
                    const PageImage* got = cache.find(q);
                    ASSERT_EQ(got != nullptr, it != model.images.end()) << "page " << q;
                    if (got) {
                        ASSERT_EQ(*got, it->second) << "page " << q;
                    }
                    bool pinned = false;
                    // This find marks each cached page used, so the model marks it too: after a
                    // sweep, every cached page carries the mark.
                    ASSERT_EQ(cache.find(q, pinned), got) << "page " << q;
                    if (got) {
                        ASSERT_EQ(pinned, model.pinned[q]) << "page " << q;
                        model.referenced[q] = true;
                    }
                }
                std::vector<uint32_t> pinned_order;
                // Walks the pinned list from pinned_first until 0.
                for (uint32_t q = cache.pinned_first(); q != 0; q = cache.pinned_next(q)) pinned_order.push_back(q);
                ASSERT_EQ(pinned_order, std::vector<uint32_t>(model.pinned_order.begin(), model.pinned_order.end()));
                ASSERT_EQ(cache.lru_order(), std::vector<uint32_t>(model.order.begin(), model.order.end()));
                ASSERT_EQ(cache.lru_first(), model.order.empty() ? 0 : model.order.front());
                ASSERT_EQ(cache.lru_last(), model.order.empty() ? 0 : model.order.back());
                if (!model.order.empty()) {
                    // One step of lru_next from the front gives the second page, or 0 when the
                    // list holds one page.
                    ASSERT_EQ(cache.lru_next(model.order.front()),
                              model.order.size() > 1 ? *std::next(model.order.begin()) : 0);
                }
            }
        }
        // After clear, lookups see an empty cache and the list's ends read as 0.
        cache.clear();
        EXPECT_TRUE(cache.empty());
        EXPECT_EQ(cache.lru_first(), 0u);
        EXPECT_EQ(cache.find(1), nullptr);
    }
}

}  // namespace
}  // namespace quorvel
