// Page compression speed and ratio: the engine's LZ4 compressor next to the reference library's
// default compressor on the same table-leaf-like pages, then a summary of the two side by side.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pager/compression/lz4.h"
#include "pager/compression/page_compression.h"
#include "pager/compression/sample_pages_testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 256 pages of rows, from a third full to nearly full (the rest of a page is zeros), as a
// B-tree's leaves look after a mix of appends and splits.
const std::vector<Bytes>& corpus() {
    // The corpus is built once, on first call, so building it falls outside every timed loop. The
    // third argument is 0.35 + (i % 13) * 0.05, which cycles in 13 steps; for example i = 14 gives
    // 0.40.
    static const std::vector<Bytes> pages = [] {
        std::vector<Bytes> out;
        for (uint32_t i = 0; i < 256; ++i) out.push_back(quorvel::testing::table_leaf_page(i, 4096, 0.35 + (i % 13) * 0.05));
        return out;
    }();
    return pages;
}

// Walks every page on each call and sums their sizes. Callers use it as the input byte count of
// one pass over the corpus.
size_t corpus_bytes() {
    size_t n = 0;
    for (const Bytes& p : corpus()) n += p.size();
    return n;
}

// Bytes processed counts the whole corpus once per iteration. The ratio is input over compressed
// bytes for one pass; for example, 1048576 in and 262144 out gives 4.0.
void report(benchmark::State& state, size_t compressed_bytes) {
    const double in = static_cast<double>(corpus_bytes());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus_bytes()));
    state.counters["ratio"] = in / static_cast<double>(compressed_bytes);
}

void BM_Compress_Quorvel(benchmark::State& state) {
    // One worst-case-sized output buffer is reused for every page. Each page overwrites the
    // previous one, since only the returned length is kept.
    Bytes out(quorvel::lz4_compress_bound(4096));
    size_t total = 0;
    for (auto _ : state) {
        // Reset every iteration, so after the loop total holds exactly one pass over the corpus,
        // which is what report divides by.
        total = 0;
        for (const Bytes& page : corpus()) {
            total += quorvel::lz4_compress_into(page, out.data());
            // Keeps the written output observable, so the compression call is not optimised away.
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state, total);
}

void BM_Compress_Liblz4(benchmark::State& state) {
    Bytes out(static_cast<size_t>(LZ4_compressBound(4096)));
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (const Bytes& page : corpus()) {
            // The source length is fixed at 4096 rather than page.size(), so each page is taken as
            // 4096 bytes long; the capacity is the whole bound-sized buffer.
            total += static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(page.data()),
                                                              reinterpret_cast<char*>(out.data()), 4096,
                                                              static_cast<int>(out.size())));
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state, total);
}

// The whole write-side step the pager takes: frame or copy, as a fresh buffer.
void BM_CompressPage_Quorvel(benchmark::State& state) {
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (const Bytes& page : corpus()) {
            // A fresh buffer comes back for every page, so its allocation is part of this timing,
            // unlike the two _into benchmarks.
            const Bytes stored = quorvel::compress_page(page);
            total += stored.size();
            benchmark::DoNotOptimize(stored.data());
        }
    }
    report(state, total);
}

// Compressed blocks are made outside any timing; true selects the engine's encoder and false the
// reference library's.
std::vector<Bytes> blocks_of(bool ours) {
    std::vector<Bytes> blocks;
    for (const Bytes& page : corpus()) {
        if (ours) {
            blocks.push_back(quorvel::lz4_compress(page));
        } else {
            Bytes b(static_cast<size_t>(LZ4_compressBound(4096)));
            // Shrinks the buffer to the returned length, so block.size() later passes the exact
            // compressed length to the decoder.
            b.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(page.data()),
                                                              reinterpret_cast<char*>(b.data()), 4096,
                                                              static_cast<int>(b.size()))));
            blocks.push_back(b);
        }
    }
    return blocks;
}

// Into one reused buffer, as the reference decoder below is measured.
void BM_Decompress_Quorvel(benchmark::State& state) {
    const std::vector<Bytes> blocks = blocks_of(true);
    Bytes out(4096);
    for (auto _ : state) {
        for (const Bytes& block : blocks) {
            auto n = quorvel::lz4_decompress_into(block, out.data(), out.size());
            // Anything other than a successful 4096-byte decode marks the run as failed instead of
            // ending the program.
            if (!n.ok() || *n != 4096) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(out.data());
        }
    }
    // No ratio counter is set for decoding, so the summary line for the decompress pair shows
    // speeds only (see the ratio > 0 check).
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus_bytes()));
}

// The whole read-side step the pager takes: a fresh page from a stored frame.
void BM_DecompressPage_Quorvel(benchmark::State& state) {
    std::vector<Bytes> stored;
    // Frames are made once before timing, so only the read side is measured.
    for (const Bytes& page : corpus()) stored.push_back(quorvel::compress_page(page));
    for (auto _ : state) {
        for (const Bytes& frame : stored) {
            auto page = quorvel::decompress_page(frame, 4096);
            if (!page.ok()) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(page->data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus_bytes()));
}

void BM_Decompress_Liblz4(benchmark::State& state) {
    const std::vector<Bytes> blocks = blocks_of(false);
    Bytes out(4096);
    for (auto _ : state) {
        for (const Bytes& block : blocks) {
            // The return value is the decoded length, or negative on malformed input; only exactly
            // 4096 counts as success.
            const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                              reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                              4096);
            if (n != 4096) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus_bytes()));
}

// Registration order is the run order; the summary finds runs by these function names.
BENCHMARK(BM_Compress_Quorvel);
BENCHMARK(BM_Compress_Liblz4);
BENCHMARK(BM_CompressPage_Quorvel);
BENCHMARK(BM_Decompress_Quorvel);
BENCHMARK(BM_DecompressPage_Quorvel);
BENCHMARK(BM_Decompress_Liblz4);

// Keeps each run's speed and ratio so the summary can set the two libraries side by side.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Both fields start at zero, so a counter missing from a run leaves 0, which the summary reads
    // as "no ratio".
    struct Numbers {
        double mb_per_s = 0;
        double ratio = 0;
    };
    // Keyed by name; a later run of the same name overwrites an earlier one.
    std::map<std::string, Numbers> runs;

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& r : reports) {
            // With --benchmark_repetitions the median stands for the benchmark; the other
            // aggregates are not kept.
            std::string name = r.benchmark_name();
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name != "median") continue;
                // The bare function name makes the median's key match the plain names that main
                // looks up.
                name = r.run_name.function_name;
            }
            Numbers n;
            const auto bytes = r.counters.find("bytes_per_second");
            // The bytes_per_second counter comes from SetBytesProcessed; dividing by 1e6 gives
            // decimal megabytes.
            if (bytes != r.counters.end()) n.mb_per_s = bytes->second.value / 1e6;
            const auto ratio = r.counters.find("ratio");
            if (ratio != r.counters.end()) n.ratio = ratio->second.value;
            runs[name] = n;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    // Runs every benchmark through the reporter, filling reporter.runs before the summary is
    // printed.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Prints nothing unless both names ran, for example when a filter excluded one. A speed
    // quotient of 800 over 400 MB/s prints 2.00, meaning ours is twice as fast.
    auto pair = [&](const char* what, const std::string& ours, const std::string& theirs) {
        const auto a = reporter.runs.find(ours);
        const auto b = reporter.runs.find(theirs);
        if (a == reporter.runs.end() || b == reporter.runs.end()) return;
        std::printf("%-12s quorvel %8.1f MB/s  liblz4 %8.1f MB/s  speed quorvel/liblz4 %.2f", what, a->second.mb_per_s,
                    b->second.mb_per_s, a->second.mb_per_s / b->second.mb_per_s);
        // Only the compress benchmarks set a ratio, so the decompress line omits it.
        if (a->second.ratio > 0)
            std::printf("  ratio quorvel %.3f liblz4 %.3f", a->second.ratio, b->second.ratio);
        std::printf("\n");
    };
    std::printf("\n%zu pages of 4096 bytes\n", corpus().size());
    // BM_CompressPage_Quorvel and BM_DecompressPage_Quorvel have no counterpart and appear only in
    // the console table.
    pair("compress", "BM_Compress_Quorvel", "BM_Compress_Liblz4");
    pair("decompress", "BM_Decompress_Quorvel", "BM_Decompress_Liblz4");
    return 0;
}
