/*
 * Drives crash tests: each round forks a child that runs the writer, which reports acknowledged
 * steps as raw uint32 values over a pipe. The parent kills the child with SIGKILL after a seeded
 * random delay, drains the pipe, and hands the newest acknowledged step to check. Check's return
 * value becomes the baseline for the next round. Round counts and test sizes can be taken from
 * environment variables.
 */
#include "platform/crash_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::platform {

int run_kill_rounds(int rounds, uint32_t seed, int max_delay_us, const std::function<void(const Acknowledge&)>& writer,
                    const std::function<uint32_t(uint32_t acknowledged)>& check) {
    // Seeding the generator repeats the same sequence of delays for the same seed.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_us(0, max_delay_us);
    uint32_t last = 0;
    int with_progress = 0;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        if (::pipe(fds) != 0) {
            ADD_FAILURE() << "pipe failed";
            break;
        }
        pid_t child = ::fork();
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (child == 0) {
            ::close(fds[0]);
            const int ack_fd = fds[1];
            // Each acknowledgement is one 4-byte write. A short write ends the child with status
            // 4, and returning from the writer ends it with 5; the parent reports either one as a
            // failure because it was not a kill.
            writer([ack_fd](uint32_t step) {
                if (::write(ack_fd, &step, sizeof step) != static_cast<ssize_t>(sizeof step)) ::_exit(4);
            });
            ::_exit(5);
        }
        ::close(fds[1]);
        // Starts from the step check last found on disk, so a round counts as progress only if the
        // writer acknowledged something newer.
        uint32_t acknowledged = last, step = 0;
        if (round % 2 == 1) {
            // Every other round lets the writer get going before the clock starts, so that kills
            // land in commits even where starting a process takes longer than the delay.
            pollfd ready{fds[0], POLLIN, 0};
            // Waits up to 10 seconds for the first acknowledgement.
            if (::poll(&ready, 1, 10000) > 0 && ::read(fds[0], &step, sizeof step) == static_cast<ssize_t>(sizeof step))
                acknowledged = step;
        }
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);

        while (::read(fds[0], &step, sizeof step) == static_cast<ssize_t>(sizeof step)) acknowledged = step;
        ::close(fds[0]);
        if (acknowledged > last) ++with_progress;
        last = check(acknowledged);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "in round " << round;
            break;
        }
    }
    return with_progress;
}

int crash_rounds(int fallback) {
    const char* env = std::getenv("QUORVEL_CRASH_ROUNDS");
    if (!env || !*env) return fallback;
    // atoi gives 0 for text that is not a number, so such values fall back to the default like
    // negative ones do.
    int n = std::atoi(env);
    return n > 0 ? n : fallback;
}

uint64_t size_from_env(const char* name, uint64_t fallback) {
    const char* env = std::getenv(name);
    if (env == nullptr || *env == '\0') return fallback;
    const uint64_t n = std::strtoull(env, nullptr, 10);
    return n > 0 ? n : fallback;
}

}  // namespace quorvel::platform
