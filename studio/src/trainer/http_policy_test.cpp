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

// One address reading a long answer slowly holds more than its part: its next statement waits
// for the one before to be answered, while another address's statements start as if it were not
// there, and its own quick requests too.
TEST(AnswerGate, ASlowReaderWaitsForItsOwnAnswersAndNoOneElses) {
    ConnectionPolicy policy{ServerLimits{}};
    reader(policy, 1, "127.0.0.2", 134 * 1000 * 1000, at(0));
    policy.answer_pulled(1, 256 * 1024, at(0));
    const auto gate = policy.answer_gate();
    EXPECT_FALSE(gate.closed);
    EXPECT_EQ(gate.over, std::set<in_addr_t>{address("127.0.0.2")});

    Queue q;
    q.queue.set_answer_gate(gate);
    Job* first = q.push("127.0.0.2", "slow.quorv");
    EXPECT_EQ(q.queue.try_take(kGeneralLane), first);  // nothing of its own in flight: it may run
    q.queue.finish(first, kGeneralLane);
    Job* second = q.push("127.0.0.2", "slow.quorv");
    Job* local[3] = {q.push("127.0.0.1", "mine.quorv"), q.push("127.0.0.1", "other.quorv"),
                     q.push("127.0.0.1", "", true)};
    // The first answer is not on its way yet (held back for its address): the second waits.
    for (Job* j : local) EXPECT_EQ(q.queue.try_take(kGeneralLane), j);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), nullptr);
    q.queue.answered(first);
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
    q.queue.answered(a);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), b);
    q.queue.finish(b, kGeneralLane);
    q.queue.answered(b);
    // Read down to its part: no longer held to one at a time.
    policy.answer_pulled(1, 134 * 1000 * 1000 - 8 * kMiB, at(13));
    q.queue.set_answer_gate(policy.answer_gate());
    Job* c = q.push("127.0.0.1", "c.quorv");
    Job* d = q.push("127.0.0.1", "d.quorv");
    EXPECT_EQ(q.queue.try_take(kGeneralLane), c);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), d);
}

// Addresses whose holdings, each counted up to its part, reach the bound close the gate for
// every statement; requests answered from memory still go, and the gate opens as they read.
// Answers held back for an address count as its holding.
TEST(AnswerGate, ManyLargeHoldingsCloseItForStatementsOnly) {
    ConnectionPolicy policy{ServerLimits{}};
    const char* crowd[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (uint64_t i = 0; i < 3; ++i) reader(policy, i + 1, crowd[i], 40 * kMiB, at(0));
    EXPECT_FALSE(policy.answer_gate().closed);  // three parts of four
    policy.hold_waiting(address("127.0.0.5"), 20 * kMiB);
    EXPECT_TRUE(policy.answer_gate().closed);
    Queue q;
    q.queue.set_answer_gate(policy.answer_gate());
    q.push("127.0.0.1", "a.quorv");
    Job* quick = q.push("127.0.0.1", "", true);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), quick);
    EXPECT_EQ(q.queue.try_take(kGeneralLane), nullptr);
    policy.release_waiting(address("127.0.0.5"), 20 * kMiB);
    q.queue.set_answer_gate(policy.answer_gate());
    EXPECT_NE(q.queue.try_take(kGeneralLane), nullptr);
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

// Three of the largest bodies from one address fit at once; a fourth waits past the total or
// the address's part and is refused; bodies given back make room again.
TEST(BodyBudget, OneAddressHoldsThreeLargestBodies) {
    ConnectionPolicy policy{ServerLimits{}};
    const uint64_t largest = 26 * kMiB;
    std::vector<uint64_t> cut;
    for (uint64_t id = 1; id <= 4; ++id) {
        ASSERT_EQ(policy.admit(id, address("127.0.0.1"), at(0), cut), ConnectionPolicy::Admission::Admit);
        policy.enter(id, Phase::Body, at(0));
    }
    for (uint64_t id = 1; id <= 3; ++id) {
        EXPECT_TRUE(policy.reserve_body(id, largest, at(0), cut)) << id;
        policy.body_arrived(id, largest);  // all in
        policy.enter(id, Phase::Handling, at(0.5));
    }
    EXPECT_FALSE(policy.reserve_body(4, largest, at(1), cut));
    EXPECT_TRUE(cut.empty());  // work in progress is never pushed out
    EXPECT_EQ(policy.body_bytes(), 3 * largest);
    policy.release_body(2);
    EXPECT_TRUE(policy.reserve_body(4, largest, at(2), cut));
    policy.body_arrived(4, largest);
    policy.enter(4, Phase::Handling, at(2));
    // Another address still has the rest of the total.
    ASSERT_EQ(policy.admit(9, address("127.0.0.2"), at(2), cut), ConnectionPolicy::Admission::Admit);
    policy.enter(9, Phase::Body, at(2));
    EXPECT_TRUE(policy.reserve_body(9, 128 * kMiB - 3 * largest, at(2), cut));
    EXPECT_FALSE(policy.reserve_body(9, 1, at(2), cut));
    EXPECT_LE(policy.peak_body_bytes(), 128 * kMiB);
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
