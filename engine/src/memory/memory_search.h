// Retrieval over the agent-memory store: recall (BM25 and recency fused by reciprocal ranks),
// hybrid search (BM25, cosine and recency), graph-augmented retrieval along associations, and
// the JSON forms of their answers. Pure functions of the store and a clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_store.h"
#include "traits/error.h"

namespace quorvel {

struct RecallHit {
    uint64_t id = 0;
    double score = 0;
};

// Distinct query terms in first-seen order, as the term index cuts text.
std::vector<std::string> memory_query_terms(std::string_view query);

// BM25 (k1 1.2, b 0.75) of every memory holding a query term, by id; idf = ln(1 + (N - df +
// 0.5)/(df + 0.5)) over the whole store.
std::vector<std::pair<uint64_t, double>> memory_bm25(const MemoryStore& store, const std::vector<std::string>& terms);

// exp(-age in days / 14) x importance, age from the memory's timestamp to `now_ms`.
double memory_recency(const MemoryEntry& entry, uint64_t now_ms);

// Lexical hits ranked by BM25 (ties in store order) and all memories ranked by recency, fused:
// (1/(k + lexical rank) + 1/(k + recency rank)) for a lexical hit, 0.5/(k + recency rank) for a
// memory only tagged with a query term, a missing rank counting as N + 1; times (0.5 + 0.5 x
// importance). Best first, the first `limit`.
std::vector<RecallHit> recall_memories(const MemoryStore& store, std::string_view query, uint64_t limit, double k,
                                       uint64_t now_ms);

// [{"id","content","importance","tags","created_at","score"}, ...]
std::string recall_hits_to_json(const MemoryStore& store, const std::vector<RecallHit>& hits);
// One line per memory for a prompt's context.
std::string recall_hits_to_prompt(const MemoryStore& store, const std::vector<RecallHit>& hits);

struct MemorySearchRequest {
    std::optional<std::string> query;
    std::optional<std::vector<float>> embedding;
    std::optional<std::string> namespace_;
    std::optional<std::string> session_id;
    uint64_t limit = 10;
};

// Parses {"query"?, "embedding"?, "namespace"?, "session_id"?, "limit"?}; Constraint on a field
// of the wrong type.
Result<MemorySearchRequest> parse_memory_search_request(std::string_view json_text);

struct MemorySearchHit {
    uint64_t id = 0;
    double combined_score = 0;
    double lexical_score = 0;
    double semantic_score = 0;
    double recency_score = 0;
};

struct MemorySearchOutcome {
    std::vector<std::string> query_terms;
    uint64_t filtered = 0;        // memories past the namespace, session and expiry filters
    uint64_t expired_skipped = 0;
    uint64_t lexical_hits = 0;
    uint64_t semantic_hits = 0;
    std::vector<MemorySearchHit> hits;  // best first, the first `limit`
};

// Reciprocal-rank fusion (k 60) of the BM25, cosine (vectors of the embedding's length) and
// recency rankings over the memories of the namespace (folded as the facet index folds it) and
// session that have not expired; with a query or an embedding only memories that match one of
// them, with neither all of them by recency.
MemorySearchOutcome search_memories(const MemoryStore& store, const MemorySearchRequest& request, uint64_t now_ms);

// [{"entry":{stored form},"combined_score","lexical_score","semantic_score","recency_score"}, ...]
std::string search_hits_to_json(const MemoryStore& store, const std::vector<MemorySearchHit>& hits);

struct GraphRagOutcome {
    std::vector<uint64_t> seeds;
    struct Hit {
        uint64_t id = 0;
        uint64_t hops = 0;
        double score = 0;
    };
    std::vector<Hit> hits;  // best first, the first `limit`
};

// The recall's (k 60) first `top_seeds` memories, expanded breadth-first along associations in
// both directions up to `max_hops`; the seed ranking and the hop ranking (by hops, then by order
// of discovery) fused by reciprocal ranks (k 60).
GraphRagOutcome graph_rag_query(const MemoryStore& store, std::string_view query, uint64_t top_seeds,
                                uint64_t max_hops, uint64_t limit, uint64_t now_ms);
std::string graph_rag_to_json(const MemoryStore& store, const GraphRagOutcome& outcome);

// Milliseconds since the epoch as ISO 8601 UTC with milliseconds: 2026-12-12T21:59:20.123Z.
std::string iso8601_utc_millis(uint64_t ms);

}  // namespace quorvel
