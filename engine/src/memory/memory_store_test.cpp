/*
 * Checks how a MemoryStore takes in persisted memories: validate_memory_entry and load_entry must
 * agree on every case and return the same error. A refused load must leave every observable part
 * of the store exactly as before. Small helpers build a base memory and compare snapshots of the
 * store. The cases cover reserved ids, filling of unset fields, next_id, replacement on reload,
 * the config bounds, the byte estimate, saturating arithmetic and the content hash. A seeded
 * random run then checks that repeated replacements leave the same indexes as loading only the
 * final versions.
 */
#include "memory/memory_store.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/saturating.h"

namespace quorvel {
namespace {

// The largest id; together with 0 it is refused as a persisted id, and as a limit it stands for
// "no practical bound".
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The base memory: importance 0.5 lies inside [0, 1] and the content is nonblank, so it passes
// every check under the default limits. It has no tags, identifiers or vector. Each id gets its
// own timestamp (1000 + id), which LoadFillsUnsetHashRevisionAndUpdateTime overrides to test the
// updated_at fill.
MemoryEntry memory(uint64_t id, std::string content = "note") {
    MemoryEntry e;
    e.id = id;
    e.content = std::move(content);
    e.importance = 0.5f;
    e.timestamp = 1000 + id;
    return e;
}

// Every component is 0.25, which is finite, so only the dimension count and the model decide
// whether the vector is accepted.
MemoryEntry with_vector(MemoryEntry e, size_t dims, std::optional<std::string> model = std::nullopt) {
    e.vector = std::vector<float>(dims, 0.25f);
    e.embedding_model = std::move(model);
    return e;
}

std::string repeat(std::string_view unit, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += unit;
    return s;
}

// Everything a load may change, for checking that a refused memory changed nothing.
struct StoreState {
    // Both the entries and every index are part of the snapshot, so a load that wrote any one of
    // them before refusing would make the comparison fail.
    std::map<uint64_t, MemoryEntry> entries;
    uint64_t next_id;
    uint64_t total_length;
    std::unordered_map<uint64_t, uint64_t> doc_lengths;
    std::unordered_map<uint64_t, MemoryIndexRecord> records;
    std::map<ExternalIdKey, uint64_t> external_ids;
    std::map<MemoryFacetKey, std::set<uint64_t>> facets;
    std::map<VectorSpaceKey, uint64_t> vector_spaces;
    std::set<uint64_t> ids;
    uint64_t estimated_bytes;
    bool operator==(const StoreState&) const = default;
};

// The text index's postings are left out because their lists keep insertion order. The random test
// compares them separately as sets.
StoreState state_of(const MemoryStore& s) {
    const MemoryIndexes& ix = s.indexes();
    return StoreState{s.entries(),     s.next_id(),     s.text_index().total_length(), s.text_index().doc_lengths(),
                      ix.records(),    ix.external_ids(), ix.facets(),               ix.vector_spaces(),
                      ix.ids(),        ix.estimated_bytes()};
}

// Errors are compared with operator==, so each expected message below must match the store's text
// exactly.
EngineError constraint(const char* text) { return EngineError::constraint(text); }

// Each constant names the check that should win a case, and the cases below use them to assert
// which of the eleven checks runs first.
const char* const kContent = "Memory content is empty or exceeds max_document_bytes";
const char* const kImportance = "Memory importance must be between zero and one";
const char* const kTags = "Memory tags must be nonempty, at most 256 bytes each and 256 per document";
const char* const kIdentifiers =
    "Memory identifiers must be nonempty, at most 512 bytes and contain no control characters";
const char* const kModelWithoutVector = "embedding_model requires an embedding";
const char* const kVector = "Embedding dimensions/components exceed memory limits";
const char* const kSpaces = "Memory vector-space budget exceeded";
const char* const kDuplicate = "Duplicate external_id within namespace/session";
const char* const kDocuments = "Memory document budget exceeded";
const char* const kBytes = "Memory estimated-resident-byte budget exceeded";

// The base memory below ("note", no tags, identifiers or vector) is budgeted at 2072 bytes.
constexpr uint64_t kNoteBytes = 2048 + 6 * 4;

// limits is applied to a default MemoryConfig before the store is built. Each memory in loaded
// must itself be accepted, or the case fails at its ASSERT. The edited memory always starts as
// memory(100), so by default it is a new id rather than a replacement.
struct ValidationCase {
    const char* name;
    std::function<void(MemoryEntry&)> edit;                // applied to memory(100)
    std::optional<EngineError> expected;                   // none: accepted
    std::function<void(MemoryConfig&)> limits = nullptr;   // smaller limits for this case
    std::vector<MemoryEntry> loaded = {};                  // loaded before the checked memory
};

// The checks in the order they run, each at its boundaries; the cases that break two checks show
// which one wins.
TEST(ValidateMemoryEntryTest, ChecksRunInOrderAndARefusalChangesNothing) {
    // The memory that holds external id "x" in namespace "Work", session "s1", used by the
    // duplicate cases. Its namespace matches case-insensitively ("WORK" clashes), its session only
    // exactly ("S1" does not clash), and a memory with no namespace does not clash either.
    MemoryEntry work = memory(1);
    work.namespace_ = "Work";
    work.session_id = "s1";
    work.external_id = "x";

    // The cases follow the checks in the order they run. Blankness is judged over Unicode white
    // space, and byte limits count UTF-8 bytes. Tags are not trimmed, but identifiers must not be
    // blank. C0, DEL and C1 control characters are refused, and U+00A0 is allowed. Models that
    // differ in letter case open separate vector spaces. A replacement is counted without the
    // memory it replaces, both for the document count and for bytes: "notes" makes 2048 + 6·5 =
    // 2078, which is exactly kNoteBytes + 6, while "notes!" makes 2084 and is over the budget.
    const std::vector<ValidationCase> cases = {
        // 1. content
        {"content of three spaces", [](MemoryEntry& e) { e.content = "   "; }, constraint(kContent)},
        {"content of Unicode white space", [](MemoryEntry& e) { e.content = "\u3000\t\u2029"; }, constraint(kContent)},
        {"content exactly max_document_bytes", [](MemoryEntry& e) { e.content = "\u00e9" + repeat("x", 14); },
         std::nullopt, [](MemoryConfig& c) { c.max_document_bytes = 16; }},
        {"content one byte over", [](MemoryEntry& e) { e.content = "\u00e9" + repeat("x", 15); },
         constraint(kContent), [](MemoryConfig& c) { c.max_document_bytes = 16; }},
        {"blank content beats bad importance", [](MemoryEntry& e) { e.content = ""; e.importance = 2; },
         constraint(kContent)},
        // 2. importance
        {"importance 0", [](MemoryEntry& e) { e.importance = 0.0f; }, std::nullopt},
        {"importance 1", [](MemoryEntry& e) { e.importance = 1.0f; }, std::nullopt},
        {"importance just above 1", [](MemoryEntry& e) { e.importance = std::nextafter(1.0f, 2.0f); },
         constraint(kImportance)},
        {"importance just below 0", [](MemoryEntry& e) { e.importance = -std::numeric_limits<float>::denorm_min(); },
         constraint(kImportance)},
        {"importance NaN", [](MemoryEntry& e) { e.importance = std::nanf(""); }, constraint(kImportance)},
        {"importance infinite", [](MemoryEntry& e) { e.importance = INFINITY; }, constraint(kImportance)},
        {"bad importance beats too many tags",
         [](MemoryEntry& e) { e.importance = 1.5f; e.tags.assign(300, "t"); }, constraint(kImportance)},
        // 3. tags
        {"256 tags", [](MemoryEntry& e) { e.tags.assign(256, "t"); }, std::nullopt},
        {"257 tags", [](MemoryEntry& e) { e.tags.assign(257, "t"); }, constraint(kTags)},
        {"tag of 256 bytes", [](MemoryEntry& e) { e.tags = {repeat("\u00e9", 128)}; }, std::nullopt},
        {"tag of 257 bytes", [](MemoryEntry& e) { e.tags = {"a" + repeat("\u00e9", 128)}; }, constraint(kTags)},
        {"empty tag", [](MemoryEntry& e) { e.tags = {"ok", ""}; }, constraint(kTags)},
        {"tag with a tab", [](MemoryEntry& e) { e.tags = {"a\tb"}; }, constraint(kTags)},
        {"tag with DEL", [](MemoryEntry& e) { e.tags = {"a\x7f"}; }, constraint(kTags)},
        {"tag with C1 control U+009F", [](MemoryEntry& e) { e.tags = {"a\u009f"}; }, constraint(kTags)},
        {"tag with U+00A0 after the C1 range", [](MemoryEntry& e) { e.tags = {"a\u00a0"}; }, std::nullopt},
        {"tag of one space is not trimmed", [](MemoryEntry& e) { e.tags = {" "}; }, std::nullopt},
        {"bad tag beats bad identifier", [](MemoryEntry& e) { e.tags = {""}; e.namespace_ = ""; }, constraint(kTags)},
        // 4. identifiers
        {"namespace of 512 bytes", [](MemoryEntry& e) { e.namespace_ = repeat("\u00e9", 256); }, std::nullopt},
        {"namespace of 513 bytes", [](MemoryEntry& e) { e.namespace_ = repeat("n", 513); }, constraint(kIdentifiers)},
        {"namespace holding U+0085", [](MemoryEntry& e) { e.namespace_ = "a\u0085b"; }, constraint(kIdentifiers)},
        {"empty session_id", [](MemoryEntry& e) { e.session_id = ""; }, constraint(kIdentifiers)},
        {"blank external_id", [](MemoryEntry& e) { e.external_id = " \u00a0"; }, constraint(kIdentifiers)},
        {"source_version with a line feed", [](MemoryEntry& e) { e.source_version = "v1\n"; },
         constraint(kIdentifiers)},
        {"bad identifier beats model without vector", [](MemoryEntry& e) { e.embedding_model = " "; },
         constraint(kIdentifiers)},
        // 5. model without vector
        {"model without vector", [](MemoryEntry& e) { e.embedding_model = "m"; }, constraint(kModelWithoutVector)},
        // 6. vector
        {"empty vector", [](MemoryEntry& e) { e.vector = std::vector<float>{}; }, constraint(kVector)},
        {"vector of max_vector_dimensions", [](MemoryEntry& e) { e = with_vector(e, 4); }, std::nullopt,
         [](MemoryConfig& c) { c.max_vector_dimensions = 4; }},
        {"vector one component too long", [](MemoryEntry& e) { e = with_vector(e, 5); }, constraint(kVector),
         [](MemoryConfig& c) { c.max_vector_dimensions = 4; }},
        {"vector with NaN", [](MemoryEntry& e) { e.vector = std::vector<float>{0.1f, std::nanf("")}; },
         constraint(kVector)},
        {"vector with infinity", [](MemoryEntry& e) { e.vector = std::vector<float>{-INFINITY}; }, constraint(kVector)},
        // 7. one model, one dimension count
        {"known model with another dimension count", [](MemoryEntry& e) { e = with_vector(e, 4, "m"); },
         EngineError::vector_dimension_mismatch(3, 4), nullptr, {with_vector(memory(1), 3, "m")}},
        {"known model with its dimension count", [](MemoryEntry& e) { e = with_vector(e, 3, "m"); }, std::nullopt,
         nullptr, {with_vector(memory(1), 3, "m")}},
        {"model differing in letter case opens a new space", [](MemoryEntry& e) { e = with_vector(e, 4, "M"); },
         std::nullopt, nullptr, {with_vector(memory(1), 3, "m")}},
        {"dimension clash beats the space budget", [](MemoryEntry& e) { e = with_vector(e, 4, "m"); },
         EngineError::vector_dimension_mismatch(3, 4), [](MemoryConfig& c) { c.max_vector_spaces = 1; },
         {with_vector(memory(1), 3, "m")}},
        // 8. vector spaces
        {"new space with the budget full", [](MemoryEntry& e) { e = with_vector(e, 4); }, constraint(kSpaces),
         [](MemoryConfig& c) { c.max_vector_spaces = 2; }, {with_vector(memory(1), 3), with_vector(memory(2), 3, "m")}},
        {"space in use with the budget full", [](MemoryEntry& e) { e = with_vector(e, 3); }, std::nullopt,
         [](MemoryConfig& c) { c.max_vector_spaces = 2; }, {with_vector(memory(1), 3), with_vector(memory(2), 3, "m")}},
        {"new space below the budget", [](MemoryEntry& e) { e = with_vector(e, 4); }, std::nullopt,
         [](MemoryConfig& c) { c.max_vector_spaces = 2; }, {with_vector(memory(1), 3)}},
        // 9. external ids
        {"external id again, namespace in other case",
         [](MemoryEntry& e) { e.namespace_ = "WORK"; e.session_id = "s1"; e.external_id = "x"; },
         constraint(kDuplicate), nullptr, {work}},
        {"external id again in another session case",
         [](MemoryEntry& e) { e.namespace_ = "work"; e.session_id = "S1"; e.external_id = "x"; }, std::nullopt,
         nullptr, {work}},
        {"external id again without namespace", [](MemoryEntry& e) { e.session_id = "s1"; e.external_id = "x"; },
         std::nullopt, nullptr, {work}},
        {"external id kept by the memory that holds it",
         [](MemoryEntry& e) { e.id = 1; e.namespace_ = "work"; e.session_id = "s1"; e.external_id = "x"; },
         std::nullopt, nullptr, {work}},
        {"duplicate beats the document budget",
         [](MemoryEntry& e) { e.namespace_ = "work"; e.session_id = "s1"; e.external_id = "x"; },
         constraint(kDuplicate), [](MemoryConfig& c) { c.max_documents = 1; }, {work}},
        // 10. documents
        {"one memory over max_documents", [](MemoryEntry&) {}, constraint(kDocuments),
         [](MemoryConfig& c) { c.max_documents = 2; }, {memory(1), memory(2)}},
        {"replacement at max_documents", [](MemoryEntry& e) { e.id = 2; }, std::nullopt,
         [](MemoryConfig& c) { c.max_documents = 2; }, {memory(1), memory(2)}},
        {"document budget beats the byte budget", [](MemoryEntry&) {}, constraint(kDocuments),
         [](MemoryConfig& c) { c.max_documents = 1; c.max_estimated_bytes = kNoteBytes; }, {memory(1)}},
        // 11. resident bytes
        {"bytes exactly at the budget", [](MemoryEntry&) {}, std::nullopt,
         [](MemoryConfig& c) { c.max_estimated_bytes = 2 * kNoteBytes; }, {memory(1)}},
        {"bytes one over the budget", [](MemoryEntry&) {}, constraint(kBytes),
         [](MemoryConfig& c) { c.max_estimated_bytes = 2 * kNoteBytes - 1; }, {memory(1)}},
        {"replacement counts without its old estimate", [](MemoryEntry& e) { e.id = 1; e.content = "notes"; },
         std::nullopt, [](MemoryConfig& c) { c.max_estimated_bytes = kNoteBytes + 6; }, {memory(1)}},
        {"replacement still over the budget", [](MemoryEntry& e) { e.id = 1; e.content = "notes!"; },
         constraint(kBytes), [](MemoryConfig& c) { c.max_estimated_bytes = kNoteBytes + 6; }, {memory(1)}},
    };

    // Each case gets a fresh store, so cases cannot affect one another.
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryConfig config;
        if (c.limits) c.limits(config);
        Result<MemoryStore> built = MemoryStore::with_config(config);
        ASSERT_TRUE(built.ok());
        MemoryStore store = std::move(built).value();
        for (const MemoryEntry& e : c.loaded) ASSERT_TRUE(store.load_entry(e).ok());

        MemoryEntry entry = memory(100);
        c.edit(entry);
        const Status checked = validate_memory_entry(store, entry);
        // The snapshot is taken after validate_memory_entry, which takes the store as const. It
        // therefore captures the state that load_entry must keep if it refuses.
        const StoreState before = state_of(store);
        const Status loaded = store.load_entry(entry);
        if (c.expected) {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), *c.expected) << checked.error().message();
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error(), *c.expected);
            // The refusal must also leave next_id, the term totals and the byte estimate as they
            // were, not just the entry map.
            EXPECT_TRUE(state_of(store) == before);
        } else {
            EXPECT_TRUE(checked.ok()) << checked.error().message();
            EXPECT_TRUE(loaded.ok());
            // For an accepted case, only its presence is checked here; the replacement effects are
            // checked in their own tests.
            EXPECT_EQ(store.entries().count(entry.id), 1u);
        }
    }
}

// Ids 0 and kMax are refused as corrupted before validation runs. The blank content proves this: a
// validation check would have returned a Constraint error instead.
TEST(MemoryStoreTest, ReservedIdsAreRefusedBeforeAnyCheck) {
    MemoryStore store;
    for (uint64_t id : {uint64_t{0}, kMax}) {
        MemoryEntry e = memory(id, "   ");  // blank content would fail validation too
        const Status s = store.load_entry(e);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), EngineError::corrupted("Invalid persisted memory ID"));
    }
    EXPECT_TRUE(store.entries().empty());
    EXPECT_EQ(store.next_id(), 1u);
    EXPECT_TRUE(store.indexes().ids().empty());
}

// Unset fields are filled from the memory itself. The hash is taken from the content, revision
// starts at 1, and updated_at falls back to timestamp. Fields already set are kept as given, even
// a hash that does not match the content.
TEST(MemoryStoreTest, LoadFillsUnsetHashRevisionAndUpdateTime) {
    MemoryStore store;
    MemoryEntry unset = memory(1, "abc");
    unset.timestamp = 77;
    MemoryEntry set = memory(2, "abc");
    set.revision = 4;
    set.updated_at = 9;
    set.content_hash = "given";
    ASSERT_TRUE(store.load_entry(unset).ok());
    ASSERT_TRUE(store.load_entry(set).ok());

    // The filled hash equals memory_content_hash("abc"), as asserted in
    // IsTheSha256DigestInLowerCaseHex.
    const MemoryEntry& filled = store.entries().at(1);
    EXPECT_EQ(filled.content_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(filled.revision, 1u);
    EXPECT_EQ(filled.updated_at, 77u);
    const MemoryEntry& kept = store.entries().at(2);
    EXPECT_EQ(kept.content_hash, "given");
    EXPECT_EQ(kept.revision, 4u);
    EXPECT_EQ(kept.updated_at, 9u);
}

// next_id only rises: loading 3 after 5 leaves it at 6, and reloading 5 does too. Loading kMax - 1
// brings it to kMax, and it can go no higher because kMax itself is a refused id.
TEST(MemoryStoreTest, NextIdStaysOneAboveTheHighestId) {
    MemoryStore store;
    EXPECT_EQ(store.next_id(), 1u);
    for (auto [id, next] : {std::pair<uint64_t, uint64_t>{5, 6}, {3, 6}, {5, 6}, {kMax - 1, kMax}}) {
        ASSERT_TRUE(store.load_entry(memory(id)).ok());
        EXPECT_EQ(store.next_id(), next) << id;
    }
    // A refused memory does not move it.
    MemoryStore fresh;
    // Empty content fails validation, so the id 9 never counts toward next_id.
    ASSERT_FALSE(fresh.load_entry(memory(9, "")).ok());
    EXPECT_EQ(fresh.next_id(), 1u);
}

// The second version of id 1 has no vector, external id or "alpha" term. Each of these must
// disappear rather than linger from the first version.
TEST(MemoryStoreTest, ReloadingAnIdReplacesTheMemoryAndEverythingIndexedUnderIt) {
    MemoryStore store;
    MemoryEntry first = with_vector(memory(1, "alpha beta"), 3, "m");
    first.tags = {"old"};
    first.external_id = "x";
    ASSERT_TRUE(store.load_entry(first).ok());
    ASSERT_TRUE(store.load_entry(memory(2, "beta")).ok());

    MemoryEntry second = memory(1, "gamma");
    second.tags = {"new"};
    ASSERT_TRUE(store.load_entry(second).ok());

    EXPECT_EQ(store.entries().size(), 2u);
    EXPECT_EQ(store.entries().at(1).content, "gamma");
    EXPECT_EQ(store.text_index().postings().count("alpha"), 0u);
    // "beta" remains only for id 2, with frequency 1. total_length is 2 because "gamma" and "beta"
    // are one term each.
    EXPECT_EQ(store.text_index().postings().at("beta"), (std::vector<MemoryPosting>{{2, 1}}));
    EXPECT_EQ(store.text_index().total_length(), 2u);
    EXPECT_TRUE(store.indexes().vector_spaces().empty());
    EXPECT_TRUE(store.indexes().external_ids().empty());
    EXPECT_EQ(store.indexes().facets().count({MemoryFacetKind::Tag, "old"}), 0u);
    EXPECT_EQ(store.indexes().facets().at({MemoryFacetKind::Tag, "new"}), (std::set<uint64_t>{1}));
    // The running byte estimate must equal a fresh sum over the current entries, so the old
    // version's estimate has been taken out.
    EXPECT_EQ(store.indexes().estimated_bytes(),
              estimate_memory_entry_bytes(store.entries().at(1)) + estimate_memory_entry_bytes(store.entries().at(2)));
}

// A default-constructed store carries the default MemoryConfig. with_config keeps a valid config
// unchanged and refuses one with hnsw_m = 1 using validate's error.
TEST(MemoryStoreTest, WithConfigKeepsAValidConfigAndRefusesABadOne) {
    MemoryConfig small;
    small.max_documents = 3;
    Result<MemoryStore> built = MemoryStore::with_config(small);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->config(), small);
    EXPECT_EQ(built->next_id(), 1u);
    EXPECT_EQ(MemoryStore().config(), MemoryConfig{});

    MemoryConfig bad;
    bad.hnsw_m = 1;
    Result<MemoryStore> refused = MemoryStore::with_config(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), EngineError::constraint("Invalid memory resource/index configuration"));
}

// The cases bound each field. The size limits must be nonzero, and hnsw_m must lie in 2..128.
// ef_construction must be at least hnsw_m (16 with 15 is refused) and at most 4096, and ef_search
// must lie in 1..65536. max_documents may be kMax.
TEST(MemoryConfigTest, ValidateAcceptsEachLimitAtItsBoundsAndRefusesPastThem) {
    using Edit = std::function<void(MemoryConfig&)>;
    const std::vector<std::pair<Edit, bool>> cases = {
        {[](MemoryConfig&) {}, true},
        {[](MemoryConfig& c) { c.max_documents = 0; }, false},
        {[](MemoryConfig& c) { c.max_estimated_bytes = 0; }, false},
        {[](MemoryConfig& c) { c.max_document_bytes = 0; }, false},
        {[](MemoryConfig& c) { c.max_vector_dimensions = 0; }, false},
        {[](MemoryConfig& c) { c.max_vector_spaces = 0; }, false},
        {[](MemoryConfig& c) { c.max_batch_documents = 0; }, false},
        {[](MemoryConfig& c) { c.max_candidates = 0; }, false},
        {[](MemoryConfig& c) { c.max_documents = kMax; c.max_candidates = 1; }, true},
        {[](MemoryConfig& c) { c.hnsw_m = 1; }, false},
        {[](MemoryConfig& c) { c.hnsw_m = 2; c.ef_construction = 2; }, true},
        {[](MemoryConfig& c) { c.hnsw_m = 128; c.ef_construction = 128; }, true},
        {[](MemoryConfig& c) { c.hnsw_m = 129; c.ef_construction = 200; }, false},
        {[](MemoryConfig& c) { c.hnsw_m = 16; c.ef_construction = 15; }, false},
        {[](MemoryConfig& c) { c.ef_construction = 4096; }, true},
        {[](MemoryConfig& c) { c.ef_construction = 4097; }, false},
        {[](MemoryConfig& c) { c.ef_search = 0; }, false},
        {[](MemoryConfig& c) { c.ef_search = 1; }, true},
        {[](MemoryConfig& c) { c.ef_search = 65536; }, true},
        {[](MemoryConfig& c) { c.ef_search = 65537; }, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        MemoryConfig c;
        cases[i].first(c);
        const Status s = c.validate();
        EXPECT_EQ(s.ok(), cases[i].second) << "case " << i;
        if (!s.ok()) {
            // The message is validate's Constraint error text behind the "Constraint violation: "
            // prefix that message() adds.
            EXPECT_EQ(s.error().message(), "Constraint violation: Invalid memory resource/index configuration");
        }
    }
}

TEST(MemoryEstimateTest, FollowsTheFormula) {
    // The estimate is 2048 plus 6 per content byte, 4 per byte of tags and identifiers, and 16 per
    // vector component. For "abc" that is 2048 + 6·3 = 2066.
    EXPECT_EQ(estimate_memory_entry_bytes(memory(1, "abc")), 2066u);

    MemoryEntry e = with_vector(memory(1, "h\u00e9llo"), 3, "mm");  // 6 content bytes
    e.tags = {"ab", "c"};
    e.namespace_ = "n";
    e.session_id = "";
    e.external_id = "xyz";
    e.source_version = "v";
    // identifiers and tags: 2 + 1 + 1 + 0 + 3 + 1 + 2 = 10 bytes
    EXPECT_EQ(estimate_memory_entry_bytes(e), 2048u + 4 * 10 + 6 * 6 + 16 * 3);
}

// These are the edge cases that plain unsigned arithmetic would wrap: kMax - 1 + 2, kMax·kMax,
// 16·(kMax/16 + 1) and 3 - 5. Multiplying by zero never saturates.
TEST(MemoryEstimateTest, SaturatingArithmeticStopsAtTheEnds) {
    EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
    EXPECT_EQ(saturating_add(kMax - 1, 2), kMax);
    EXPECT_EQ(saturating_add(kMax, kMax), kMax);
    EXPECT_EQ(saturating_mul(16, kMax / 16), kMax / 16 * 16);
    EXPECT_EQ(saturating_mul(16, kMax / 16 + 1), kMax);
    EXPECT_EQ(saturating_mul(0, kMax), 0u);
    EXPECT_EQ(saturating_sub(3, 5), 0u);
    EXPECT_EQ(saturating_sub(5, 3), 2u);
}

// Compares against fixed digests for the empty string, for ASCII and for a multi-byte UTF-8
// string, so the hash is taken over the raw bytes.
TEST(MemoryContentHashTest, IsTheSha256DigestInLowerCaseHex) {
    EXPECT_EQ(memory_content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(memory_content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(memory_content_hash("\u00e9t\u00e9"), "bd010c64132bf5cae8aea89f6762515727dcf68a5dd1de813c87f50a16c4513c");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Postings lists keep the order memories were added in; compared as sets here.
std::map<std::string, std::set<std::pair<uint64_t, uint32_t>>> posting_sets(const MemoryTextIndex& index) {
    // The posting frequency is kept in each pair, so two lists that differ only in order compare
    // equal but differing counts do not.
    std::map<std::string, std::set<std::pair<uint64_t, uint32_t>>> out;
    for (const auto& [term, list] : index.postings())
        for (const MemoryPosting& p : list) out[term].insert({p.id, p.frequency});
    return out;
}

// Random reloads of a few ids must leave exactly what loading only the final versions leaves:
// every replacement takes out all that the old version put in.
TEST(MemoryStoreTest, RandomReplacementsLeaveTheSameIndexesAsAFreshLoad) {
    // A fixed seed makes the 400 steps the same on every run, so a failure can be reproduced by
    // its step number.
    std::mt19937 rng(20261212);
    auto pick = [&](auto const& options) { return options[rng() % options.size()]; };
    const std::vector<std::string> words = {"alpha", "Beta", "BETA", "g", "\u00e9t\u00e9", "x_y", "a-b", "42"};
    const std::vector<std::string> names = {"Work", "WORK", "home"};
    const std::vector<std::optional<std::string>> models = {std::nullopt, "m", "M"};

    MemoryStore store;
    std::map<uint64_t, MemoryEntry> last;
    for (int step = 0; step < 400; ++step) {
        // Only eight ids are used, so most steps replace an earlier version.
        MemoryEntry e = memory(1 + rng() % 8, "");
        for (int n = 1 + rng() % 6; n > 0; --n) e.content += pick(words) + (rng() % 3 ? " " : ", ");
        if (rng() % 2) e.namespace_ = pick(names);
        if (rng() % 2) e.session_id = pick(names);
        // Each id's external id embeds the id itself. No two ids can therefore clash, and a reload
        // only meets the external id it already holds.
        if (rng() % 2) e.external_id = "x" + std::to_string(e.id);
        for (int n = rng() % 4; n > 0; --n) e.tags.push_back(pick(names));
        if (rng() % 2) {
            std::optional<std::string> model = pick(models);
            // One dimension count per model keeps every version valid.
            e = with_vector(e, model ? model->size() + (*model == "m" ? 2 : 3) : 1 + rng() % 3, model);
        }
        ASSERT_TRUE(store.load_entry(e).ok()) << step;
        last[e.id] = e;
    }

    MemoryStore fresh;
    for (const auto& [id, e] : last) ASSERT_TRUE(fresh.load_entry(e).ok());
    // A stale posting, facet, external id, vector space or byte count left by any replacement
    // would make the two states differ.
    EXPECT_TRUE(state_of(store) == state_of(fresh));
    EXPECT_EQ(posting_sets(store.text_index()), posting_sets(fresh.text_index()));
    // Only the number of per-document term lists is compared; their contents are covered by the
    // postings comparison above.
    EXPECT_EQ(store.text_index().doc_terms().size(), fresh.text_index().doc_terms().size());
}

}  // namespace
}  // namespace quorvel
