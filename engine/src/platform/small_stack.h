// Test support: runs a piece of work on a thread with a small stack, so work that recurses once
// per element of its input crashes the test instead of passing on the main thread's large stack.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvel::platform {

// The sanitizers' redzones make every frame several times larger; their builds get four times
// the stack asked for.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackFactor = 4;
#else
inline constexpr size_t kStackFactor = 1;
#endif

// Runs `fn` on a new thread whose stack holds `bytes` (times kStackFactor) and waits for it.
void run_on_small_stack(size_t bytes, const std::function<void()>& fn);

}  // namespace quorvel::platform
