/*
 * Starts one pthread with the scaled stack size, runs fn on it through a capture-free trampoline,
 * and joins it before returning.
 */
#include "platform/small_stack.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace quorvel::platform {

void run_on_small_stack(size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes * kStackFactor), 0);
    pthread_t thread;
    auto start = [](void* f) -> void* {
        (*static_cast<const std::function<void()>*>(f))();
        return nullptr;
    };
    // The join below keeps fn alive for the thread's whole run; the const_cast only lets it pass
    // through void*.
    ASSERT_EQ(pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace quorvel::platform
