// The hnswlib side of bench_hnsw. Cosine as hnswlib's own bindings do it: rows and queries are
// normalized (inside the timed work) and measured by inner product.
#include "hnswlib_peer.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace hnsw_peer {
namespace {

using Clock = ThreadClock;

// Scales a vector to unit length so that inner product equals cosine; for (3, 4), sum is 25 and
// inv 0.2, giving (0.6, 0.8). A zero vector is copied unchanged.
void normalize(const float* in, size_t dim, float* out) {
    float sum = 0;
    for (size_t i = 0; i < dim; ++i) sum += in[i] * in[i];
    const float inv = sum > 0 ? 1.0f / std::sqrt(sum) : 1.0f;
    for (size_t i = 0; i < dim; ++i) out[i] = in[i] * inv;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// bench_hnsw prints this and compares it with the flags that match the distance kernel chosen at
// run time.
const char* const kFlags = HNSW_PEER_FLAGS;

Run run(const float* data, size_t n, size_t dim, const float* queries, size_t nq, uint64_t ef_construction,
        const std::vector<uint64_t>& ef_search, size_t k, int passes) {
    Run out;
    hnswlib::InnerProductSpace space(dim);
    std::vector<float> row(dim);
    const auto build_start = Clock::now();
    // Capacity n, M 16, the given ef_construction, and random seed 100, so the graph is the same
    // from run to run.
    hnswlib::HierarchicalNSW<float> index(&space, n, 16, ef_construction, 100);
    for (size_t i = 0; i < n; ++i) {
        normalize(data + i * dim, dim, row.data());
        // Labels are i + 1, the same ids bench_hnsw inserts into its own index, so both sides'
        // results are scored against one ground truth.
        index.addPoint(row.data(), static_cast<hnswlib::labeltype>(i + 1));
    }
    out.build_seconds = since(build_start);
    size_t links = 0;
    for (size_t i = 0; i < n; ++i) links += index.getListCount(index.get_linklist0(static_cast<hnswlib::tableint>(i)));
    out.layer0_links = n > 0 ? static_cast<double>(links) / static_cast<double>(n) : 0;

    for (uint64_t ef : ef_search) {
        index.setEf(ef);
        QueryRun q;
        q.ef_search = ef;
        // Slots left when fewer than k are found stay 0, which matches no label, since labels
        // start at 1.
        q.labels.assign(nq * k, 0);
        std::vector<double> times;
        for (int pass = 0; pass < passes; ++pass) {
            const auto start = Clock::now();
            for (size_t i = 0; i < nq; ++i) {
                normalize(queries + i * dim, dim, row.data());
                auto found = index.searchKnn(row.data(), k);
                // Farthest on top: fill from the back.
                for (size_t j = found.size(); j-- > 0; found.pop()) q.labels[i * k + j] = found.top().second;
            }
            times.push_back(since(start));
        }
        std::sort(times.begin(), times.end());
        // This is the median of the passes: with three passes, the middle one after sorting.
        q.seconds = times[times.size() / 2];
        out.queries.push_back(std::move(q));
    }
    return out;
}

}  // namespace hnsw_peer
