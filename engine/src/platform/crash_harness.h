// Crash tests for real: a writer in a child process killed with SIGKILL at random moments, and
// after every kill a check of what the files hold.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvel::platform {

// The writer's report of a step that completed (a commit that returned), by number.
using Acknowledge = std::function<void(uint32_t step)>;

// Runs `rounds` rounds. In each, `writer` runs in a forked child (it must never return) and is
// killed after a random delay of at most `max_delay_us`; then `check` runs in this process with the
// last step acknowledged so far and returns the last step found on disk. Stops at the first
// failed test assertion. Returns the number of rounds in which the writer acknowledged a step.
int run_kill_rounds(int rounds, uint32_t seed, int max_delay_us, const std::function<void(const Acknowledge&)>& writer,
                    const std::function<uint32_t(uint32_t acknowledged)>& check);

// The rounds a crash test runs: QUORVEL_CRASH_ROUNDS when set, else `fallback`.
int crash_rounds(int fallback);

// The size a long test takes from the environment variable `name` (a positive number), else
// `fallback`.
uint64_t size_from_env(const char* name, uint64_t fallback);

}  // namespace quorvel::platform
