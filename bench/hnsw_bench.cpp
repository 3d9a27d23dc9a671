// The HNSW index next to hnswlib on the same data: random and clustered float32 vectors, and
// clustered unit vectors ("embeddings", the shape of text embeddings; run it at 768 dimensions),
// queries not in the data, Cosine, M 16 (m 16, m0 32), ef_construction 64 and 200, ef_search 32 to
// 256, k 10, both sides single-threaded. Our distance kernels take the widest instruction set the
// processor has, chosen at run time (AVX-512 with fused multiply-add, AVX2 with fused multiply-add,
// AVX, or none); the first peer is hnswlib built from its headers into this program with -O3 and
// the flags of the same instruction set on the machine it is built on (-mavx512f -mavx2 -mfma,
// -mavx2 -mfma or -mavx: bench/CMakeLists.txt), so both sides run the same machine code terms; the
// run prints both and says so when they differ. The second peer is Debian's python3-hnswlib (a
// baseline x86-64 build), run by /usr/bin/python3 as a child of this run, which also computes the
// exact ground truth. Recall@10 is measured against exact brute force, computed once per data set;
// queries/s is the median of three timed passes per setting on each side. Every side is timed by
// its thread's CPU time, which a busy machine disturbs far less than wall time. Build ratios are
// peer seconds over ours (above 1: ours builds faster); QPS ratios compare at equal recall on the
// peer's curve.
//   bench_hnsw [vectors [dimensions [queries [data sets]]]]   (default 100000 128 1000 random,clustered)
// A comma-separated list of data sets ("clustered", say, or "embeddings" with 50000 768) runs only those.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "hnswlib_peer.h"
#include "vector/hnsw/hnsw_index.h"
#include "vector/hnsw/snapshot_json.h"

namespace {

using Clock = hnsw_peer::ThreadClock;
using quorvel::DistanceMetric;
using quorvel::HnswIndex;

constexpr uint64_t kK = 10;
// Each setting's queries are timed this many times on both sides and the median counts: one
// pass takes a fraction of a second, which a busy machine can disturb.
constexpr int kQueryRuns = 3;
const uint64_t kEfConstruction[] = {64, 200};
const uint64_t kEfSearch[] = {32, 64, 128, 256};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void die(const std::string& what) {
    std::fprintf(stderr, "bench_hnsw: %s\n", what.c_str());
    std::exit(1);
}

struct DataSet {
    std::string name;
    std::vector<float> data, queries;  // row-major
};

std::vector<float> gaussian_rows(std::mt19937_64& rng, size_t rows, size_t dim) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> out(rows * dim);
    for (float& x : out) x = g(rng);
    return out;
}

// Points scattered around a few hundred centres; queries drawn the same way.
std::vector<float> clustered_rows(std::mt19937_64& rng, const std::vector<float>& centres, size_t rows, size_t dim) {
    std::normal_distribution<float> g(0.0f, 0.35f);
    std::uniform_int_distribution<size_t> pick(0, centres.size() / dim - 1);
    std::vector<float> out(rows * dim);
    for (size_t r = 0; r < rows; ++r) {
        const size_t c = pick(rng);
        for (size_t i = 0; i < dim; ++i) out[r * dim + i] = centres[c * dim + i] + g(rng);
    }
    return out;
}

void unit_rows(std::vector<float>& rows, size_t dim) {
    for (size_t r = 0; r < rows.size() / dim; ++r) {
        float* v = rows.data() + r * dim;
        double sum = 0;
        for (size_t i = 0; i < dim; ++i) sum += double(v[i]) * v[i];
        const double inv = sum > 0 ? 1.0 / std::sqrt(sum) : 1.0;
        for (size_t i = 0; i < dim; ++i) v[i] = static_cast<float>(v[i] * inv);
    }
}

void write_f32(const std::string& path, const std::vector<float>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    if (!f) die("cannot write " + path);
}

std::vector<uint64_t> read_u64(const std::string& path, size_t count) {
    std::vector<uint64_t> v(count);
    std::ifstream f(path, std::ios::binary);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(uint64_t)));
    if (!f) die("cannot read " + path);
    return v;
}

double recall(const std::vector<uint64_t>& truth, const std::vector<uint64_t>& got, size_t queries) {
    size_t hits = 0;
    for (size_t q = 0; q < queries; ++q)
        for (size_t i = 0; i < kK; ++i)
            for (size_t j = 0; j < kK; ++j)
                if (got[q * kK + i] == truth[q * kK + j]) {
                    ++hits;
                    break;
                }
    return static_cast<double>(hits) / static_cast<double>(queries * kK);
}

struct Point {
    double build_s = 0, qps = 0, recall = 0;
};

// hnswlib's queries/s at a given recall, linearly between the two settings around it on its curve;
// below its lowest recall its lowest setting stands (it is then at least as accurate). Used where
// the two recalls at a setting differ.
double reference_qps_at(const std::vector<Point>& curve, double r) {
    if (r <= curve.front().recall) return curve.front().qps;
    for (size_t i = 1; i < curve.size(); ++i) {
        if (r <= curve[i].recall) {
            const Point &a = curve[i - 1], &b = curve[i];
            const double t = b.recall > a.recall ? (r - a.recall) / (b.recall - a.recall) : 1.0;
            return a.qps + t * (b.qps - a.qps);
        }
    }
    return -1;  // beyond its curve
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
    const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
    const std::string only = argc > 4 ? "," + std::string(argv[4]) + "," : ",random,clustered,";
    if (n < kK || dim == 0 || nq == 0) die("need at least 10 vectors, 1 dimension and 1 query");

    char dir_template[] = "/tmp/bench_hnsw_XXXXXX";
    if (!mkdtemp(dir_template)) die("cannot create a directory under /tmp");
    const std::string dir = dir_template;

    std::mt19937_64 rng(20261212);
    std::vector<DataSet> sets;
    sets.push_back({"random", gaussian_rows(rng, n, dim), gaussian_rows(rng, nq, dim)});
    const std::vector<float> centres = gaussian_rows(rng, 300, dim);
    sets.push_back({"clustered", clustered_rows(rng, centres, n, dim), clustered_rows(rng, centres, nq, dim)});
    // Drawn after the others, and only when asked for, so that theirs stay as they were.
    if (only.find(",embeddings,") != std::string::npos) {
        std::vector<float> data = clustered_rows(rng, centres, n, dim), queries = clustered_rows(rng, centres, nq, dim);
        unit_rows(data, dim);
        unit_rows(queries, dim);
        sets.push_back({"embeddings", std::move(data), std::move(queries)});
    }
    // The first two are always drawn, so that a set's data does not depend on which ones run.
    std::erase_if(sets, [&](const DataSet& s) { return only.find("," + s.name + ",") == std::string::npos; });
    if (sets.empty()) die("no data set named in " + only);
    std::string names;
    for (const DataSet& s : sets) {
        write_f32(dir + "/" + s.name + ".data.f32", s.data);
        write_f32(dir + "/" + s.name + ".queries.f32", s.queries);
        names += " " + s.name;
    }

    std::printf("bench_hnsw: %zu vectors x %zu dimensions, %zu queries, k %llu, Cosine, M 16; %u cores\n", n, dim, nq,
                static_cast<unsigned long long>(kK), std::max(1u, std::thread::hardware_concurrency()));
    {
        // The peer's instruction set is fixed when it is compiled; ours is chosen here.
        const quorvel::DistanceKernel kernel = quorvel::distance_kernel();
        const std::string same = kernel == quorvel::DistanceKernel::Avx512 ? "-O3 -mavx512f -mavx2 -mfma"
                                 : kernel == quorvel::DistanceKernel::Fma  ? "-O3 -mavx2 -mfma"
                                 : kernel == quorvel::DistanceKernel::Avx  ? "-O3 -mavx"
                                                                           : "-O3";
        std::printf("distance kernels: quorvel %s (chosen at run time), hnswlib compiled with %s%s\n",
                    std::string(quorvel::distance_kernel_name(kernel)).c_str(), hnsw_peer::kFlags,
                    same == hnsw_peer::kFlags ? "" : " -- NOT the same instruction set: rebuild the benchmark here");
    }
    std::fflush(stdout);
    const std::string cmd = "/usr/bin/python3 " QUORVEL_BENCH_DIR "/hnsw_reference.py " + dir + " " +
                            std::to_string(n) + " " + std::to_string(dim) + " " + std::to_string(nq) + names;
    const auto ref_start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) die("the hnswlib side failed: " + cmd);
    std::printf("hnswlib side and ground truth: %.1f s\n\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - ref_start).count());

    std::printf("Each setting: ours, then hnswlib compiled here (same instruction set), then python3-hnswlib.\n");
    std::printf("%-10s %4s %4s | %-7s %8s %9s %7s | %7s %9s\n", "data", "efc", "efs", "side", "build s", "QPS",
                "recall", "build x", "QPS x");
    HnswIndex kept = HnswIndex::create(dim, DistanceMetric::Cosine);
    const std::vector<uint64_t> ef_search(std::begin(kEfSearch), std::end(kEfSearch));
    for (const DataSet& s : sets) {
        const std::vector<uint64_t> truth = read_u64(dir + "/" + s.name + ".truth.u64", nq * kK);
        std::map<std::pair<uint64_t, uint64_t>, double> py_query_s;
        std::map<uint64_t, double> py_build_s;
        {
            std::ifstream f(dir + "/" + s.name + ".hnswlib.txt");
            std::string line;
            while (std::getline(f, line)) {
                std::istringstream in(line);
                std::string kind;
                uint64_t efc = 0, efs = 0;
                double secs = 0;
                in >> kind >> efc;
                if (kind == "build") {
                    in >> secs;
                    py_build_s[efc] = secs;
                } else {
                    in >> efs >> secs;
                    py_query_s[{efc, efs}] = secs;
                }
            }
        }
        for (uint64_t efc : kEfConstruction) {
            std::vector<Point> py_curve, cpp_curve;
            for (uint64_t efs : kEfSearch) {
                const auto labels =
                    read_u64(dir + "/" + s.name + ".hnswlib." + std::to_string(efc) + "." + std::to_string(efs) + ".u64",
                             nq * kK);
                py_curve.push_back({py_build_s[efc], nq / py_query_s[{efc, efs}], recall(truth, labels, nq)});
            }
            const hnsw_peer::Run peer =
                hnsw_peer::run(s.data.data(), n, dim, s.queries.data(), nq, efc, ef_search, kK, kQueryRuns);
            for (const hnsw_peer::QueryRun& q : peer.queries)
                cpp_curve.push_back({peer.build_seconds, nq / q.seconds, recall(truth, q.labels, nq)});

            quorvel::HnswSnapshot empty;
            empty.dimensions = dim;
            empty.config.ef_construction = efc;
            HnswIndex ix = HnswIndex::from_snapshot(empty);
            const auto build_start = Clock::now();
            for (size_t i = 0; i < n; ++i) {
                std::vector<float> v(s.data.begin() + i * dim, s.data.begin() + (i + 1) * dim);
                if (!ix.insert(i + 1, v).ok()) die("insert failed");
            }
            const double build_s = seconds_since(build_start);
            {
                // The graphs differ in density: a new node here keeps up to m0 neighbours on layer 0
                // and a cut list is topped up with set-aside ones, where hnswlib links a new node to
                // at most M and keeps only the heuristic's picks. Denser lists cost build time and
                // give recall at a given ef, which is why QPS is compared at equal recall.
                size_t links = 0;
                for (size_t i = 0; i < n; ++i)
                    if (auto node = ix.node(i + 1); node && !node->layer_neighbors.empty())
                        links += node->layer_neighbors[0].size();
                std::printf("%-10s %4llu      | layer-0 links per node: quorvel %.1f, hnswlib %.1f\n", s.name.c_str(),
                            static_cast<unsigned long long>(efc), static_cast<double>(links) / static_cast<double>(n),
                            peer.layer0_links);
            }

            for (size_t e = 0; e < std::size(kEfSearch); ++e) {
                quorvel::HnswSnapshot snap = ix.snapshot();
                snap.config.ef_search = kEfSearch[e];
                const HnswIndex searcher = HnswIndex::from_snapshot(std::move(snap));
                std::vector<std::vector<float>> queries(nq);
                for (size_t q = 0; q < nq; ++q) queries[q].assign(s.queries.begin() + q * dim, s.queries.begin() + (q + 1) * dim);
                std::vector<uint64_t> got(nq * kK, 0);
                double times[kQueryRuns];
                for (double& t : times) {
                    const auto query_start = Clock::now();
                    for (size_t q = 0; q < nq; ++q) {
                        auto hits = searcher.search(queries[q], kK, DistanceMetric::Cosine);
                        if (!hits.ok()) die("search failed");
                        for (size_t i = 0; i < hits->size(); ++i) got[q * kK + i] = (*hits)[i].id;
                    }
                    t = seconds_since(query_start);
                }
                std::sort(std::begin(times), std::end(times));
                const double qps = nq / times[kQueryRuns / 2];
                const double r = recall(truth, got, nq);
                std::printf("%-10s %4llu %4llu | %-7s %8.2f %9.0f %7.4f |\n", s.name.c_str(),
                            static_cast<unsigned long long>(efc), static_cast<unsigned long long>(kEfSearch[e]), "quorvel",
                            build_s, qps, r);
                for (const auto* curve : {&cpp_curve, &py_curve}) {
                    const Point& ref = (*curve)[e];
                    // Equal recall at the same setting (both at 1.0 on easy data, say) is the same
                    // point: the curve would otherwise put a cheaper setting that also reaches 1.0
                    // against ours.
                    const double at = r == ref.recall ? ref.qps : reference_qps_at(*curve, r);
                    char at_text[32];
                    if (at > 0)
                        std::snprintf(at_text, sizeof at_text, "%.2fx", qps / at);
                    else
                        std::snprintf(at_text, sizeof at_text, "beyond");
                    std::printf("%-10s %4s %4s | %-7s %8.2f %9.0f %7.4f | %6.2fx %9s\n", "", "", "",
                                curve == &cpp_curve ? "hnswlib" : "python", ref.build_s, ref.qps, ref.recall,
                                ref.build_s / build_s, at_text);
                }
                std::fflush(stdout);
            }
            if (s.name == "random" && efc == 64) kept = std::move(ix);
        }
    }

    // Snapshot of the random ef_construction 64 index: JSON text out, and an index back from it.
    const auto write_start = Clock::now();
    const std::string json = quorvel::hnsw_snapshot_to_json(kept.snapshot());
    const double write_s = seconds_since(write_start);
    const auto restore_start = Clock::now();
    auto read = quorvel::read_hnsw_snapshot(json);
    if (!read.ok()) die("snapshot does not read back: " + read.error().message());
    const HnswIndex restored = HnswIndex::from_snapshot(std::move(read).value());
    const double restore_s = seconds_since(restore_start);
    std::printf("\nsnapshot of %llu vectors: %.1f MB of JSON written in %.2f s; read and restored in %.2f s (%llu nodes)\n",
                static_cast<unsigned long long>(kept.size()), json.size() / 1e6, write_s, restore_s, static_cast<unsigned long long>(restored.size()));
    std::filesystem::remove_all(dir);
    return 0;
}
