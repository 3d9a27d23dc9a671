// hnswlib built from its headers inside the benchmark, compiled with the instruction set our
// distance kernels choose at run time on the machine it is built on, so that both indexes meet on
// the same machine code terms.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hnsw_peer {

// The CPU time of the calling thread, which times both sides: on a shared machine wall time also
// counts the time other processes hold the core. Both sides run single-threaded.
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadClock>;
    static constexpr bool is_steady = true;
    static time_point now() {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(duration(static_cast<rep>(t.tv_sec) * 1000000000 + t.tv_nsec));
    }
};

struct QueryRun {
    uint64_t ef_search = 0;
    double seconds = 0;              // median of the timed passes (thread CPU time)
    std::vector<uint64_t> labels;    // k per query, nearest first
};

struct Run {
    double build_seconds = 0;
    double layer0_links = 0;  // mean length of the layer-0 neighbour lists after the build
    std::vector<QueryRun> queries;
};

// The compiler flags this side was built with (optimization and instruction set).
extern const char* const kFlags;

// Builds a cosine index over `n` rows of `dim` floats (ids 1..n), single thread, M 16, then runs
// the queries at each ef_search `passes` times.
Run run(const float* data, size_t n, size_t dim, const float* queries, size_t nq, uint64_t ef_construction,
        const std::vector<uint64_t>& ef_search, size_t k, int passes);

}  // namespace hnsw_peer
