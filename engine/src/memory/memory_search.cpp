/*
 * Ranks memories of a MemoryStore in three ways and turns the rankings into JSON or prompt text.
 * BM25 over the store's text index, cosine over stored vectors and an importance-weighted decay by
 * age each produce (id, score) lists. ranks_of turns each list into 1-based ranks, and each
 * retrieval fuses them by adding 1/(k + rank) terms. recall_memories fuses lexical and recency
 * ranks; search_memories first filters by namespace, session and expiry and adds a cosine ranking;
 * graph_rag_query seeds from recall_memories and widens the set breadth-first along associations.
 * The writers look each hit's id up in the store, so the store must not change between search and
 * output.
 */
#include "memory/memory_search.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "memory/memory_record.h"
#include "traits/json.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

// Converts an age in milliseconds into days for memory_recency.
constexpr double kMillisPerDay = 86400000.0;
// Ages are divided by this, so the recency factor falls by a factor of e every 14 days; at 14 days
// it is about 0.37 of importance.
constexpr double kRecencyHalfDays = 14.0;
// The k of reciprocal-rank fusion in search_memories and graph_rag_query: rank 1 adds 1/61 and
// rank 10 adds 1/70, so lower ranks lose weight slowly.
constexpr double kFusionK = 60.0;

// Ranks 1.. of (id, score) pairs by score, highest first; equal scores keep their given order.
std::unordered_map<uint64_t, uint64_t> ranks_of(std::vector<std::pair<uint64_t, double>> scored) {
    // The list is taken by value, so the sort reorders a copy. Ties keep input order, so for
    // memory_bm25 output, which is sorted by id, equal scores rank the lower id first.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::unordered_map<uint64_t, uint64_t> ranks;
    // emplace keeps the first rank if an id appears twice.
    for (size_t i = 0; i < scored.size(); ++i) ranks.emplace(scored[i].first, i + 1);
    return ranks;
}

// A memory with no expiry never expires; one whose expiry equals now_ms already counts as expired.
bool is_expired(const MemoryEntry& entry, uint64_t now_ms) { return entry.expires_at && *entry.expires_at <= now_ms; }

// The members a recall result shows of a memory: id, content, importance, tags, created_at.
void write_memory_summary(JsonWriter& w, const MemoryEntry& e) {
    w.key("id");
    w.unsigned_integer(e.id);
    w.key("content");
    w.string(e.content);
    w.key("importance");
    w.f32(e.importance);
    w.key("tags");
    w.begin_array();
    for (const std::string& tag : e.tags) w.string(tag);
    w.end_array();
    w.key("created_at");
    // created_at is the memory's timestamp, formatted by iso8601_utc_millis.
    w.string(iso8601_utc_millis(e.timestamp));
}

// Loops over a's length, so callers must pass vectors of equal size; search_memories checks this
// before calling.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += double{a[i]} * b[i];
        na += double{a[i]} * a[i];
        nb += double{b[i]} * b[i];
    }
    // A zero vector has no direction, so it scores 0 instead of dividing by zero.
    if (na == 0 || nb == 0) return 0;
    // Example: (1,0) and (1,1) give 1 / (1 x 1.414) ≈ 0.707.
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Absent and null both give an empty optional; any other non-string type is a Constraint error
// naming the field.
Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return EngineError::constraint(fmt::format("Memory search field '{}' must be text", key));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Keeps only the first occurrence of each term, so a repeated word counts once in BM25 instead of
// weighing twice.
std::vector<std::string> memory_query_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::unordered_set<std::string> seen;
    for (std::string& t : memory_text_terms(query)) {
        if (seen.insert(t).second) terms.push_back(std::move(t));
    }
    return terms;
}

std::vector<std::pair<uint64_t, double>> memory_bm25(const MemoryStore& store, const std::vector<std::string>& terms) {
    std::vector<std::pair<uint64_t, double>> out;
    const MemoryTextIndex& index = store.text_index();
    const double n = static_cast<double>(store.entries().size());
    // An empty store returns no scores, which also keeps the average length from dividing by zero.
    if (n == 0) return out;
    const double average = static_cast<double>(index.total_length()) / n;
    std::map<uint64_t, double> scores;
    for (const std::string& term : terms) {
        auto postings = index.postings().find(term);
        // Terms that no memory holds add nothing.
        if (postings == index.postings().end() || postings->second.empty()) continue;
        const double df = static_cast<double>(postings->second.size());
        // df is the number of memories holding the term; the 1 + inside the log keeps idf
        // positive. Example: n 10 and df 1 give ln(1 + 9.5/1.5) ≈ 1.99.
        const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
        for (const MemoryPosting& p : postings->second) {
            if (p.frequency == 0) continue;
            auto len_it = index.doc_lengths().find(p.id);
            // A missing or zero length is taken as 1, so the length normalisation stays defined.
            double length = len_it == index.doc_lengths().end() ? 0.0 : static_cast<double>(len_it->second);
            if (length == 0) length = 1;
            const double tf = p.frequency;
            // BM25 with k1 1.2 (2.2 is k1 + 1) and b 0.75 (0.25 is 1 - b). Example: tf 1 and a
            // length equal to the average give 2.2 / 2.2 = 1, so the term's score is its idf.
            scores[p.id] += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * length / average));
        }
    }
    // The map yields the scores in ascending id order.
    out.assign(scores.begin(), scores.end());
    return out;
}

double memory_recency(const MemoryEntry& entry, uint64_t now_ms) {
    // A timestamp later than now_ms gives a negative age and a factor above importance.
    const double age_days = (static_cast<double>(now_ms) - static_cast<double>(entry.timestamp)) / kMillisPerDay;
    // Example: age 14 days and importance 0.8 give e^-1 x 0.8 ≈ 0.29; importance 0 always gives 0.
    return std::exp(-age_days / kRecencyHalfDays) * entry.importance;
}

std::vector<RecallHit> recall_memories(const MemoryStore& store, std::string_view query, uint64_t limit, double k,
                                       uint64_t now_ms) {
    const auto& entries = store.entries();
    const std::vector<std::string> terms = memory_query_terms(query);
    // No memories or no query terms gives no hits, even for memories whose tags would match.
    if (entries.empty() || terms.empty()) return {};
    // Rank for an id without a recency rank, one past the last real rank.
    const uint64_t missing = entries.size() + 1;

    std::vector<std::pair<uint64_t, double>> lexical;
    for (const auto& [id, score] : memory_bm25(store, terms))
        if (score > 0) lexical.emplace_back(id, score);
    const auto lexical_rank = ranks_of(std::move(lexical));
    std::vector<std::pair<uint64_t, double>> recency;
    recency.reserve(entries.size());
    // Every memory is ranked by recency, whether or not it matched.
    for (const auto& [id, entry] : entries) recency.emplace_back(id, memory_recency(entry, now_ms));
    const auto recency_rank = ranks_of(std::move(recency));

    const std::unordered_set<std::string> term_set(terms.begin(), terms.end());
    std::vector<RecallHit> hits;
    for (const auto& [id, entry] : entries) {
        auto lex = lexical_rank.find(id);
        bool tagged = false;
        // A tag matches only when the whole lowercased tag equals a query term, so a tag of
        // several words matches no single term.
        for (const std::string& tag : entry.tags) tagged = tagged || term_set.count(unicode::to_lower(tag)) != 0;
        // Memories that neither match lexically nor carry a query term as a tag are dropped.
        if (lex == lexical_rank.end() && !tagged) continue;
        auto rec = recency_rank.find(id);
        const double rr = 1.0 / (k + static_cast<double>(rec == recency_rank.end() ? missing : rec->second));
        // Example with k 60: lexical rank 1 and recency rank 3 give 1/61 + 1/63 ≈ 0.0323; a memory
        // matched only by tag at recency rank 3 gets 0.5/63 ≈ 0.0079.
        const double fused = lex != lexical_rank.end() ? 1.0 / (k + static_cast<double>(lex->second)) + rr : rr * 0.5;
        // Importance scales the score from half (importance 0) to full (importance 1).
        hits.push_back({id, fused * (0.5 + 0.5 * entry.importance)});
    }
    // Ties keep the order in which entries were visited.
    std::stable_sort(hits.begin(), hits.end(), [](const RecallHit& a, const RecallHit& b) { return a.score > b.score; });
    // A limit of 0 returns nothing.
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

std::string recall_hits_to_json(const MemoryStore& store, const std::vector<RecallHit>& hits) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const RecallHit& hit : hits) {
        // Each hit must name an id still present in the store.
        const MemoryEntry& e = store.entries().at(hit.id);
        w.begin_object();
        write_memory_summary(w, e);
        w.key("score");
        w.f64(hit.score);
        w.end_object();
    }
    w.end_array();
    return out;
}

std::string recall_hits_to_prompt(const MemoryStore& store, const std::vector<RecallHit>& hits) {
    // An empty hit list still yields a line for the prompt.
    if (hits.empty()) return "No relevant memories.";
    std::string out = "Relevant memories:\n";
    for (size_t i = 0; i < hits.size(); ++i) {
        const MemoryEntry& e = store.entries().at(hits[i].id);
        // Numbered from 1 in hit order, with tags bracketed and comma-separated, e.g. "1. likes
        // tea [food, drink]".
        out += fmt::format("{}. {}", i + 1, e.content);
        if (!e.tags.empty()) {
            out += " [";
            for (size_t t = 0; t < e.tags.size(); ++t) out += (t ? ", " : "") + e.tags[t];
            out += "]";
        }
        out += '\n';
    }
    return out;
}

Result<MemorySearchRequest> parse_memory_search_request(std::string_view json_text) {
    // Malformed JSON returns parse_json's error unchanged.
    QV_ASSIGN_OR_RETURN(nlohmann::json j, parse_json(json_text));
    if (!j.is_object()) return EngineError::constraint("Memory search must be a JSON object");
    MemorySearchRequest r;
    QV_ASSIGN_OR_RETURN(r.query, optional_text(j, "query"));
    QV_ASSIGN_OR_RETURN(r.namespace_, optional_text(j, "namespace"));
    QV_ASSIGN_OR_RETURN(r.session_id, optional_text(j, "session_id"));
    // An absent or null embedding leaves the field unset.
    if (auto e = j.find("embedding"); e != j.end() && !e->is_null()) {
        if (!e->is_array()) return EngineError::constraint("Memory search embedding must be an array of numbers");
        std::vector<float> v;
        for (const auto& x : *e) {
            if (!x.is_number()) return EngineError::constraint("Memory search embedding must be an array of numbers");
            const double d = x.get<double>();
            const float f = static_cast<float>(d);
            // A number outside float range, e.g. 1e39, becomes infinite when narrowed, so both the
            // double and the float are checked.
            if (!std::isfinite(d) || !std::isfinite(f))
                return EngineError::constraint("Memory search embedding must be an array of numbers");
            v.push_back(f);
        }
        // An empty array is treated as no embedding.
        if (!v.empty()) r.embedding = std::move(v);
    }
    if (auto l = j.find("limit"); l != j.end() && !l->is_null()) {
        // Only non-negative JSON integers pass; 5.0 and -1 are rejected.
        if (!l->is_number_unsigned()) return EngineError::constraint("Memory search limit must be an unsigned integer");
        r.limit = l->get<uint64_t>();
    }
    // A whitespace-only query is dropped, so it acts as no query rather than one that matches
    // nothing.
    if (r.query && trim_white_space(*r.query).empty()) r.query.reset();
    return r;
}

MemorySearchOutcome search_memories(const MemoryStore& store, const MemorySearchRequest& request, uint64_t now_ms) {
    MemorySearchOutcome out;
    // The requested namespace is lowercased once and compared with each entry's lowercased
    // namespace, so the match ignores case.
    const std::optional<std::string> folded_namespace =
        request.namespace_ ? std::optional<std::string>(unicode::to_lower(*request.namespace_)) : std::nullopt;
    std::vector<uint64_t> ids;
    for (const auto& [id, entry] : store.entries()) {
        // When a namespace is requested, entries without one are excluded.
        if (folded_namespace && (!entry.namespace_ || unicode::to_lower(*entry.namespace_) != *folded_namespace))
            continue;
        // Session ids compare exactly, and an entry without a session fails any requested session.
        if (request.session_id && entry.session_id != request.session_id) continue;
        // Expiry is checked last, so expired_skipped counts only memories that passed the
        // namespace and session filters.
        if (is_expired(entry, now_ms)) {
            ++out.expired_skipped;
            continue;
        }
        ids.push_back(id);
    }
    out.filtered = ids.size();
    // BM25 runs over the whole store, so idf and average length come from all memories; this set
    // then drops the scores of filtered-out memories.
    const std::unordered_set<uint64_t> allowed(ids.begin(), ids.end());

    std::unordered_map<uint64_t, double> lexical_score, semantic_score;
    std::vector<std::pair<uint64_t, double>> lexical, semantic, recency;
    if (request.query) {
        out.query_terms = memory_query_terms(*request.query);
        for (const auto& [id, score] : memory_bm25(store, out.query_terms)) {
            if (score <= 0 || allowed.count(id) == 0) continue;
            lexical.emplace_back(id, score);
            lexical_score[id] = score;
        }
    }
    if (request.embedding) {
        for (uint64_t id : ids) {
            const MemoryEntry& e = store.entries().at(id);
            // Memories without a vector, or with a vector of another length, get no semantic rank.
            if (!e.vector || e.vector->size() != request.embedding->size()) continue;
            const double c = cosine(*request.embedding, *e.vector);
            // Every compared memory is a semantic hit, even at a cosine of zero or below.
            semantic.emplace_back(id, c);
            semantic_score[id] = c;
        }
    }
    out.lexical_hits = lexical.size();
    out.semantic_hits = semantic.size();
    std::unordered_map<uint64_t, double> recency_score;
    // Recency ranks cover only the filtered memories.
    for (uint64_t id : ids) {
        const double r = memory_recency(store.entries().at(id), now_ms);
        recency.emplace_back(id, r);
        recency_score.emplace(id, r);
    }
    const auto lexical_rank = ranks_of(lexical);
    const auto semantic_rank = ranks_of(semantic);
    const auto recency_rank = ranks_of(recency);

    // With a query or an embedding, only memories ranked by one of them are kept; with neither,
    // every filtered memory is returned, ordered by recency alone.
    const bool ranked_by_match = request.query || request.embedding;
    for (uint64_t id : ids) {
        auto lex = lexical_rank.find(id);
        auto sem = semantic_rank.find(id);
        // So a query that matches no term, with no embedding, yields no hits at all.
        if (ranked_by_match && lex == lexical_rank.end() && sem == semantic_rank.end()) continue;
        MemorySearchHit hit;
        hit.id = id;
        hit.recency_score = recency_score.at(id);
        // Every hit has a recency rank, because recency covers all filtered ids.
        hit.combined_score = 1.0 / (kFusionK + static_cast<double>(recency_rank.at(id)));
        if (lex != lexical_rank.end()) {
            hit.lexical_score = lexical_score[id];
            // Example: recency rank 2 and lexical rank 1 give 1/62 + 1/61 ≈ 0.0325.
            hit.combined_score += 1.0 / (kFusionK + static_cast<double>(lex->second));
        }
        if (sem != semantic_rank.end()) {
            hit.semantic_score = semantic_score[id];
            hit.combined_score += 1.0 / (kFusionK + static_cast<double>(sem->second));
        }
        out.hits.push_back(hit);
    }
    std::stable_sort(out.hits.begin(), out.hits.end(),
                     [](const MemorySearchHit& a, const MemorySearchHit& b) { return a.combined_score > b.combined_score; });
    if (out.hits.size() > request.limit) out.hits.resize(request.limit);
    return out;
}

std::string search_hits_to_json(const MemoryStore& store, const std::vector<MemorySearchHit>& hits) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    for (const MemorySearchHit& hit : hits) {
        w.begin_object();
        w.key("entry");
        // entry holds the memory's full stored form, written raw exactly as memory_entry_to_json
        // returns it.
        w.raw(memory_entry_to_json(store.entries().at(hit.id)));
        w.key("combined_score");
        w.f64(hit.combined_score);
        w.key("lexical_score");
        w.f64(hit.lexical_score);
        w.key("semantic_score");
        w.f64(hit.semantic_score);
        w.key("recency_score");
        w.f64(hit.recency_score);
        w.end_object();
    }
    w.end_array();
    return out;
}

GraphRagOutcome graph_rag_query(const MemoryStore& store, std::string_view query, uint64_t top_seeds,
                                uint64_t max_hops, uint64_t limit, uint64_t now_ms) {
    GraphRagOutcome out;
    // The seeds are recall's first top_seeds ids in recall order, fused with k 60.
    for (const RecallHit& hit : recall_memories(store, query, top_seeds, kFusionK, now_ms)) out.seeds.push_back(hit.id);

    // Associations both ways, to memories that exist.
    std::unordered_map<uint64_t, std::vector<uint64_t>> neighbours;
    for (const auto& [id, entry] : store.entries()) {
        for (uint64_t other : entry.associations) {
            // Self-links and links to absent memories are skipped. A link stored on both sides
            // adds a neighbour twice, which the visit check below ignores.
            if (other == id || store.entries().count(other) == 0) continue;
            neighbours[id].push_back(other);
            neighbours[other].push_back(id);
        }
    }
    // Breadth-first from all seeds at once; each memory is visited once, so the walk ends.
    std::vector<std::pair<uint64_t, uint64_t>> order;  // (id, hops) in discovery order
    std::unordered_map<uint64_t, uint64_t> hops;
    std::deque<uint64_t> queue;
    for (uint64_t seed : out.seeds) {
        // A seed that appears twice is queued once.
        if (hops.emplace(seed, 0).second) {
            order.emplace_back(seed, 0);
            queue.push_back(seed);
        }
    }
    while (!queue.empty()) {
        const uint64_t id = queue.front();
        queue.pop_front();
        const uint64_t h = hops[id];
        // Memories at max_hops are kept but not expanded, so max_hops 0 returns only the seeds.
        if (h >= max_hops) continue;
        auto it = neighbours.find(id);
        if (it == neighbours.end()) continue;
        for (uint64_t next : it->second) {
            // emplace fails for a memory already reached, so each memory keeps its first and
            // smallest hop count.
            if (!hops.emplace(next, h + 1).second) continue;
            order.emplace_back(next, h + 1);
            queue.push_back(next);
        }
    }
    std::unordered_map<uint64_t, uint64_t> seed_rank;
    for (size_t i = 0; i < out.seeds.size(); ++i) seed_rank.emplace(out.seeds[i], i + 1);
    // order runs by nondecreasing hops, so position i + 1 is the hop ranking. With distinct seeds,
    // seed i sits at position i and scores 2/(60 + i), above every non-seed; e.g. seed 1 gets
    // 2/61, and a non-seed found third gets 1/63.
    for (size_t i = 0; i < order.size(); ++i) {
        GraphRagOutcome::Hit hit{order[i].first, order[i].second, 1.0 / (kFusionK + static_cast<double>(i + 1))};
        if (auto s = seed_rank.find(hit.id); s != seed_rank.end())
            hit.score += 1.0 / (kFusionK + static_cast<double>(s->second));
        out.hits.push_back(hit);
    }
    std::stable_sort(out.hits.begin(), out.hits.end(),
                     [](const GraphRagOutcome::Hit& a, const GraphRagOutcome::Hit& b) { return a.score > b.score; });
    if (out.hits.size() > limit) out.hits.resize(limit);
    return out;
}

std::string graph_rag_to_json(const MemoryStore& store, const GraphRagOutcome& outcome) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("seeds");
    w.begin_array();
    // All seeds are listed, even when limit has cut the hits.
    for (uint64_t id : outcome.seeds) w.unsigned_integer(id);
    w.end_array();
    w.key("results");
    w.begin_array();
    for (const GraphRagOutcome::Hit& hit : outcome.hits) {
        const MemoryEntry& e = store.entries().at(hit.id);
        w.begin_object();
        write_memory_summary(w, e);
        w.key("hops");
        w.unsigned_integer(hit.hops);
        w.key("score");
        w.f64(hit.score);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::string iso8601_utc_millis(uint64_t ms) {
    // Days to a civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
    const uint64_t days = ms / 86400000;
    // in_day is the time within the day. For example, ms 90123004 is day 1 with in_day 3723004,
    // which formats as 1970-01-02T01:02:03.004Z.
    const uint64_t in_day = ms % 86400000;
    const int64_t z = static_cast<int64_t>(days) + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // Years in this count begin in March, so January and February belong to the following year.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, in_day / 3600000,
                       in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000);
}

}  // namespace quorvel
