#include "http_policy.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace quorvel::trainer {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

in_addr_t address(const char* text) { return ::inet_addr(text); }

Clock::time_point at(double seconds) {
    return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A connection of `from` that has been answered `size` bytes at `when`, none of them taken yet.
uint64_t reader(ConnectionPolicy& policy, uint64_t id, const char* from, uint64_t size, Clock::time_point when) {
    std::vector<uint64_t> cut;
    EXPECT_EQ(policy.admit(id, address(from), when, cut), ConnectionPolicy::Admission::Admit);
    policy.enter(id, Phase::Answer, when);
    policy.answer_started(id, size, when);
    return id;
}

struct Queue {
    JobQueue queue{8, 2, [](Job& j) { return j.database.value_or(""); }};
    std::vector<std::unique_ptr<Job>> jobs;
    Job* push(const char* from, const char* database, bool quick = false) {
        jobs.push_back(std::make_unique<Job>());
        Job* j = jobs.back().get();
        j->address = address(from);
        j->quick = quick;
        if (quick) j->database = std::string();
        else j->database = std::string(database);
        queue.push(j);
        return j;
    }
};

// One address reading a long answer slowly holds more than its part: its statements run one at
// a time, while another address's statements start as if it were not there, and its own quick
// requests too.
TEST(AnswerGate, ASlowReaderRunsItsOwnStatementsOneAtATimeAndNoOneElses) {
    ConnectionPolicy policy{ServerLimits{}};
    reader(policy, 1, "127.0.0.2", 134 * 1000 * 1000, at(0));
    policy.answer_pulled(1, 256 * 1024, at(0));
    const auto gate = policy.answer_gate();
    EXPECT_EQ(gate.over, std::set<in_addr_t>{address("127.0.0.2")});

    Queue q;
    q.queue.set_answer_gate(gate);
    Job* first = q.push("127.0.0.2", "slow.quorv");
    EXPECT_EQ(q.queue.try_take(kGeneralLane), first);
    Job* second = q.push("127.0.0.2", "other.quorv");
    Job* local[3] = {q.push("127.0.0.1", "mine.quorv"), q.push("127.0.0.1", "other2.quorv"),
                     q.push("127.0.0.1", "", true)};
    for (Job* j : local) EXPECT_EQ(q.queue.try_take(kGeneralLane), j);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), nullptr);  // the first still runs
    // Done, whatever becomes of its answer (sent, parked or refused): the next one starts.
    q.queue.finish(first, kGeneralLane);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), second);
}

// The user's own long answer read quickly: the address is past its part while it reads, and its
// small statements still start one at a time; once its part is free again, as many as the lane
// allows.
TEST(AnswerGate, TheUsersOwnLongAnswerLeavesItsSmallStatementsRunning) {
    ConnectionPolicy policy{ServerLimits{}};
    reader(policy, 1, "127.0.0.1", 134 * 1000 * 1000, at(0));
    Queue q;
    q.queue.set_answer_gate(policy.answer_gate());
    Job* a = q.push("127.0.0.1", "a.quorv");
    Job* b = q.push("127.0.0.1", "b.quorv");
    EXPECT_EQ(q.queue.try_take(kGeneralLane), a);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), nullptr);
    q.queue.finish(a, kGeneralLane);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), b);
    q.queue.finish(b, kGeneralLane);
    // Read down to its part: no longer held to one at a time.
    policy.answer_pulled(1, 134 * 1000 * 1000 - 8 * kMiB, at(13));
    q.queue.set_answer_gate(policy.answer_gate());
    Job* c = q.push("127.0.0.1", "c.quorv");
    Job* d = q.push("127.0.0.1", "d.quorv");
    EXPECT_EQ(q.queue.try_take(kGeneralLane), c);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), d);
}

// A slow reader of 127.0.0.1 (another program on the page's address) holds a long answer. The
// address's next long answer is parked, and parked it runs no more: the address's statements
// start after it and their small answers go at once. A second long answer cannot be parked
// beside the first: refused as busy when asking again changes nothing, else sent. The parked
// one goes once the reader has taken the address back within its part.
TEST(ParkedAnswers, AParkedAnswerLeavesSmallStatementsOfItsAddressRunning) {
    ConnectionPolicy policy{ServerLimits{}};
    reader(policy, 1, "127.0.0.1", 134 * 1000 * 1000, at(0));
    std::vector<uint64_t> cut;
    for (uint64_t id = 2; id <= 6; ++id) {
        ASSERT_EQ(policy.admit(id, address("127.0.0.1"), at(1), cut), ConnectionPolicy::Admission::Admit);
        policy.enter(id, Phase::Handling, at(1));
    }
    Queue q;
    q.queue.set_answer_gate(policy.answer_gate());
    Job* big = q.push("127.0.0.1", "a.quorv");
    Job* small = q.push("127.0.0.1", "a.quorv");
    ASSERT_EQ(q.queue.try_take(kGeneralLane), big);
    q.queue.finish(big, kGeneralLane);
    EXPECT_EQ(policy.deliver(2, 2 * kMiB, true), Delivery::Park);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), small);
    q.queue.finish(small, kGeneralLane);
    EXPECT_EQ(policy.deliver(3, kAnswerPiece, true), Delivery::Send);
    EXPECT_EQ(policy.deliver(4, 3 * kMiB, true), Delivery::Busy);
    EXPECT_EQ(policy.deliver(5, 3 * kMiB, false), Delivery::Send);
    EXPECT_TRUE(policy.release_parked().empty());
    // The reader takes its answer down to the part; the sent long one is read meanwhile.
    policy.answer_started(5, 3 * kMiB, at(2));
    policy.answer_pulled(5, 3 * kMiB, at(2));
    policy.answer_pulled(1, 134 * 1000 * 1000 - 15 * kMiB, at(20));
    EXPECT_EQ(policy.release_parked(), std::vector<uint64_t>{2});
    EXPECT_EQ(policy.parked_bytes(), 0u);
    // Counted against its address from the release on: the next long answer parks again.
    EXPECT_EQ(policy.deliver(6, 2 * kMiB, true), Delivery::Park);
    policy.answer_started(2, 2 * kMiB, at(20));
    EXPECT_EQ(policy.answer_bytes(), 17 * kMiB);
}

// While an address's long answer is parked, its next asks of the same read wait in the queue
// instead of running only to be refused (and run again when asked again); its other reads, its
// writes and other addresses' asks of that read start. Once the parked answer goes, the waiting
// ones start, once each.
TEST(ParkedAnswers, AnAddresssSameReadWaitsForItsParkedAnswerAndRunsOnce) {
    ConnectionPolicy policy{ServerLimits{}};
    reader(policy, 1, "127.0.0.2", 134 * 1000 * 1000, at(0));
    std::vector<uint64_t> cut;
    ASSERT_EQ(policy.admit(2, address("127.0.0.2"), at(1), cut), ConnectionPolicy::Admission::Admit);
    policy.enter(2, Phase::Handling, at(1));
    ASSERT_EQ(policy.deliver(2, 20 * kMiB, true), Delivery::Park);
    const std::string big = "a.quorv\nSELECT v FROM big";
    auto gate = policy.answer_gate();
    gate.parked_reads.insert({address("127.0.0.2"), big});  // as the loop adds it

    // The test's own word for what each request reads, by its database's name.
    size_t asked = 0;
    JobQueue queue{8, 2, [](Job& j) { return j.database.value_or(""); }, [&](Job& j) {
                       ++asked;
                       return *j.database == "big" ? big : *j.database == "small" ? "a.quorv\nSELECT 1" : "";
                   }};
    queue.set_answer_gate(gate);
    std::vector<std::unique_ptr<Job>> jobs;
    const auto push = [&](const char* from, const char* what) {
        jobs.push_back(std::make_unique<Job>());
        jobs.back()->address = address(from);
        jobs.back()->database = std::string(what);
        queue.push(jobs.back().get());
        return jobs.back().get();
    };
    Job* again = push("127.0.0.2", "big");
    Job* other = push("127.0.0.3", "big");
    EXPECT_EQ(queue.try_take(kGeneralLane), other);
    queue.finish(other, kGeneralLane);
    EXPECT_EQ(queue.try_take(kGeneralLane), nullptr);  // the same read waits, holding no worker
    EXPECT_EQ(queue.queued(), 1u);
    Job* small = push("127.0.0.2", "small");
    EXPECT_EQ(queue.try_take(kGeneralLane), small);
    queue.finish(small, kGeneralLane);  // past its part, the address runs one such at a time
    Job* write = push("127.0.0.2", "write");
    EXPECT_EQ(queue.try_take(kGeneralLane), write);
    queue.finish(write, kGeneralLane);
    EXPECT_EQ(queue.try_take(kGeneralLane), nullptr);
    EXPECT_EQ(asked, 3u);  // asked once for each of the address's requests, never for others'
    // The reader takes its answer down to the part: the parked one goes, and the read starts.
    policy.answer_pulled(1, 134 * 1000 * 1000 - 8 * kMiB, at(10));
    EXPECT_EQ(policy.release_parked(), std::vector<uint64_t>{2});
    queue.set_answer_gate(policy.answer_gate());
    EXPECT_EQ(queue.try_take(kGeneralLane), again);
    EXPECT_EQ(asked, 3u);
}

// Holdings of slow readers on four addresses past the bound hold no other client's statements;
// the long answers of others are parked, one per address and within the bound on parked bytes,
// the rest refused (or sent when asking again would repeat a change). A parked answer dropped
// makes room at once; the others go once the holdings fall below the bound.
TEST(ParkedAnswers, HoldingsPastTheBoundParkOthersLongAnswersWithinTheirBound) {
    ServerLimits limits;
    limits.max_parked_answer_bytes = 48 * kMiB;
    ConnectionPolicy policy{limits};
    const char* crowd[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (uint64_t i = 0; i < 4; ++i) reader(policy, i + 1, crowd[i], 134 * 1000 * 1000, at(0));
    Queue q;
    q.queue.set_answer_gate(policy.answer_gate());
    Job* mine = q.push("127.0.0.1", "a.quorv");
    Job* theirs = q.push("127.0.0.9", "b.quorv");
    EXPECT_EQ(q.queue.try_take(kGeneralLane), mine);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), theirs);

    std::vector<uint64_t> cut;
    const char* from[] = {"127.0.0.1", "127.0.0.1", "127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.11"};
    for (uint64_t id = 10; id < 16; ++id) {
        ASSERT_EQ(policy.admit(id, address(from[id - 10]), at(1), cut), ConnectionPolicy::Admission::Admit);
        policy.enter(id, Phase::Handling, at(1));
    }
    struct Case {
        uint64_t id, size;
        bool repeatable;
        Delivery expected;
    };
    const Case cases[] = {
        {10, 4 * kMiB, true, Delivery::Park},    // 127.0.0.1, within its part: the bound parks it
        {11, 4 * kMiB, true, Delivery::Busy},    // one parked per address
        {12, 40 * kMiB, true, Delivery::Park},   // 44 of 48 MiB parked
        {13, 8 * kMiB, true, Delivery::Busy},    // past the parked bound
        {14, 8 * kMiB, false, Delivery::Send},   // a write's rows cannot be asked for again
        {15, 512 * 1024, true, Delivery::Send},  // small answers always go
    };
    for (const Case& c : cases) EXPECT_EQ(policy.deliver(c.id, c.size, c.repeatable), c.expected) << c.id;
    EXPECT_EQ(policy.parked_bytes(), 44 * kMiB);
    policy.forget(12);  // its client went
    EXPECT_EQ(policy.parked_bytes(), 4 * kMiB);
    EXPECT_EQ(policy.deliver(13, 8 * kMiB, true), Delivery::Park);
    EXPECT_TRUE(policy.release_parked().empty());
    // Two readers go: the holdings fall below the bound, and both parked answers go in turn.
    policy.forget(1);
    policy.forget(2);
    policy.forget(14);
    EXPECT_EQ(policy.release_parked(), (std::vector<uint64_t>{10, 13}));
    EXPECT_EQ(policy.parked_bytes(), 0u);
}

// A reader is judged by what its client takes, seen in the socket's unsent bytes. On loopback a
// client's window opens in steps of 64 KiB, once it has read that much, and the server refills
// its 256 KiB socket only once half of it has drained: a steady reader just above the minimum
// pace shows progress every 4 s and is refilled every 8 s, and is still never cut. One that takes
// nothing is cut once it has stalled, while its address is past its part.
TEST(ReaderWatch, ASteadySlowReaderIsKeptAndAStoppedOneCut) {
    struct Case {
        uint64_t bytes_per_second;
        bool cut;
    };
    for (const Case c : {Case{17 * 1024, false}, Case{20 * 1024, false}, Case{40 * 1024, false}, Case{118 * 1024, false},
                         Case{0, true}}) {
        ServerLimits limits;
        ConnectionPolicy policy{limits};
        reader(policy, 1, "127.0.0.2", 134 * 1000 * 1000, at(0));
        const uint64_t socket = 256 * 1024, window = 64 * 1024;
        uint64_t unsent = 0, in_client = 0, read = 0;
        bool was_cut = false;
        for (int tick = 1; tick <= 1200 && !was_cut; ++tick) {  // two minutes, in the loop's steps
            const auto now = at(tick * 0.1);
            const uint64_t taken = std::min(in_client, c.bytes_per_second / 10);
            in_client -= taken;
            read += taken;
            if (window - in_client == window) {  // the client's window opens again
                const uint64_t moved = std::min(unsent, window);
                unsent -= moved;
                in_client += moved;
            }
            if (unsent <= socket / 2) {
                policy.answer_pulled(1, socket - unsent, now);
                unsent = socket;
            }
            policy.answer_unsent(1, unsent, now);
            for (uint64_t id : policy.watch(now)) was_cut |= id == 1;
        }
        EXPECT_EQ(was_cut, c.cut) << c.bytes_per_second << " bytes/s";
        EXPECT_EQ(policy.known(1), !c.cut);
        // A steady reader above the floor is work in progress, never pushed out.
        if (!c.cut) {
            EXPECT_GT(read, c.bytes_per_second * 100);
            EXPECT_TRUE(policy.keeps_pace(1, at(120)));
        }
    }
}

// A stopped reader whose address is within its part is left to the idle limit.
TEST(ReaderWatch, AStoppedReaderWithinItsPartIsLeft) {
    ConnectionPolicy policy{ServerLimits{}};
    reader(policy, 1, "127.0.0.2", 4 * kMiB, at(0));
    policy.answer_pulled(1, 256 * 1024, at(0));
    policy.answer_unsent(1, 256 * 1024, at(0.1));
    EXPECT_TRUE(policy.watch(at(20)).empty());
    EXPECT_FALSE(policy.keeps_pace(1, at(20)));  // but it may be pushed out to make room
}

// Two of the largest bodies from one address fit at once; a third waits past the address's part
// and is refused; bodies given back make room again.
TEST(BodyBudget, OneAddressHoldsTwoLargestBodies) {
    ConnectionPolicy policy{ServerLimits{}};
    const uint64_t largest = 26 * kMiB;
    std::vector<uint64_t> cut;
    for (uint64_t id = 1; id <= 3; ++id) {
        ASSERT_EQ(policy.admit(id, address("127.0.0.1"), at(0), cut), ConnectionPolicy::Admission::Admit);
        policy.enter(id, Phase::Body, at(0));
    }
    for (uint64_t id = 1; id <= 2; ++id) {
        EXPECT_TRUE(policy.reserve_body(id, largest, at(0), cut)) << id;
        policy.body_arrived(id, largest);  // all in
        policy.enter(id, Phase::Handling, at(0.5));
    }
    EXPECT_FALSE(policy.reserve_body(3, largest, at(1), cut));
    EXPECT_TRUE(cut.empty());  // work in progress is never pushed out
    EXPECT_EQ(policy.body_bytes(), 2 * largest);
    policy.release_body(2);
    EXPECT_TRUE(policy.reserve_body(3, largest, at(2), cut));
    EXPECT_LE(policy.peak_body_bytes(), 2 * largest);
}

// Two addresses upload the largest bodies at the kept pace: each holds two of them at most, so
// they never hold the whole budget, a third address's upload still fits beside them, and a
// statement's small body fits whoever holds what.
TEST(BodyBudget, TwoAddressesNeverHoldTheWholeBudgetAndSmallBodiesAlwaysFit) {
    ConnectionPolicy policy{ServerLimits{}};
    const uint64_t largest = 26 * kMiB;
    std::vector<uint64_t> cut;
    uint64_t next = 1;
    const auto body = [&](const char* from, uint64_t bytes) {
        const uint64_t id = next++;
        EXPECT_EQ(policy.admit(id, address(from), at(0), cut), ConnectionPolicy::Admission::Admit);
        policy.enter(id, Phase::Body, at(0));
        const bool fits = policy.reserve_body(id, bytes, at(0), cut);
        policy.body_arrived(id, 20 * 1024);  // on pace
        return fits;
    };
    struct Case {
        const char* from;
        uint64_t bytes;
        bool fits;
    };
    const Case cases[] = {
        {"127.0.0.2", largest, true}, {"127.0.0.2", largest, true}, {"127.0.0.2", largest, false},
        {"127.0.0.3", largest, true}, {"127.0.0.3", largest, true}, {"127.0.0.3", largest, false},
        {"127.0.0.4", 20 * kMiB, true},  // 104 MiB held by the two
        {"127.0.0.4", 4 * kMiB, true},   // the whole budget, reached by a third address only
        {"127.0.0.1", 60, true},         // SELECT 1, from a fourth address
        {"127.0.0.2", kSmallBody, true}, // and from the uploaders' own
        {"127.0.0.1", kSmallBody + 1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(body(c.from, c.bytes), c.fits) << c.from << " " << c.bytes;
    EXPECT_TRUE(cut.empty());  // uploads on pace are never pushed out
    EXPECT_EQ(policy.peak_body_bytes(), 128 * kMiB);
    EXPECT_EQ(policy.small_body_bytes(), 60 + kSmallBody);
}

// A connection forgotten (its client gone) counts no more against its address's share.
TEST(Shares, AConnectionLetGoMakesRoomAtOnce) {
    ServerLimits limits;
    limits.connections_per_address = 4;
    ConnectionPolicy policy{limits};
    std::vector<uint64_t> cut;
    for (uint64_t id = 1; id <= 4; ++id) {
        ASSERT_EQ(policy.admit(id, address("127.0.0.1"), at(0), cut), ConnectionPolicy::Admission::Admit);
        policy.enter(id, Phase::Handling, at(0));
    }
    EXPECT_EQ(policy.admit(5, address("127.0.0.1"), at(1), cut), ConnectionPolicy::Admission::Refuse);
    policy.forget(5);
    policy.forget(2);
    EXPECT_EQ(policy.admit(6, address("127.0.0.1"), at(1), cut), ConnectionPolicy::Admission::Admit);
    EXPECT_TRUE(cut.empty());
}

// Over its share, an address's newcomer pushes out the oldest of its idle connections whose head
// was read before any head still coming: a request sent just before a crowd of its own address
// that sends heads and then nothing is not cut for it, however late the loop reads its head.
// Where only heads are left, the oldest goes.
TEST(Shares, AnUnreadHeadGoesAfterItsAddresssBodilessOnes) {
    ServerLimits limits;
    limits.connections_per_address = 3;
    ConnectionPolicy policy{limits};
    std::vector<uint64_t> cut;
    ASSERT_EQ(policy.admit(1, address("127.0.0.1"), at(0), cut), ConnectionPolicy::Admission::Admit);  // its head unread
    for (uint64_t id = 2; id <= 3; ++id) {
        ASSERT_EQ(policy.admit(id, address("127.0.0.1"), at(0.1), cut), ConnectionPolicy::Admission::Admit);
        policy.enter(id, Phase::Body, at(0.1));  // a body that never begins
    }
    EXPECT_EQ(policy.admit(4, address("127.0.0.1"), at(0.2), cut), ConnectionPolicy::Admission::Admit);
    EXPECT_EQ(cut, std::vector<uint64_t>{2});
    cut.clear();
    EXPECT_EQ(policy.admit(5, address("127.0.0.1"), at(0.3), cut), ConnectionPolicy::Admission::Admit);
    EXPECT_EQ(cut, std::vector<uint64_t>{3});
    cut.clear();
    EXPECT_EQ(policy.admit(6, address("127.0.0.1"), at(0.4), cut), ConnectionPolicy::Admission::Admit);
    EXPECT_EQ(cut, std::vector<uint64_t>{1});
}

// A request whose client has gone leaves the queue and holds no turn.
TEST(Queue, ARemovedRequestIsNeverTaken) {
    Queue q;
    Job* gone = q.push("127.0.0.1", "a.quorv");
    Job* kept = q.push("127.0.0.1", "a.quorv");
    EXPECT_TRUE(q.queue.remove(gone));
    EXPECT_FALSE(q.queue.remove(gone));
    EXPECT_EQ(q.queue.queued(), 1u);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), kept);
}

}  // namespace
}  // namespace quorvel::trainer
