/*
 * Tests MemoryIndexes through its public views: facet folding and deduplication, external-id keys,
 * per-space vector counts and the running byte estimate. Each is checked after first inserts and
 * again after re-indexing an id with different content. The helper builds entries with only
 * content set, so each test adds just the fields it exercises.
 */
#include "memory/memory_indexes.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Facets = std::vector<MemoryFacetKey>;
using Ids = std::set<uint64_t>;

// Content defaults to "note", so a bare memory() still has content and is estimated at 6*4 + 2048
// = 2072 bytes.
MemoryEntry memory(std::string content = "note") {
    MemoryEntry e;
    e.content = std::move(content);
    return e;
}

TEST(MemoryIndexesTest, FacetsFoldNamespaceAndTagsButNotSessions) {
    MemoryIndexes ix;
    MemoryEntry a = memory();
    a.namespace_ = "Work";
    a.session_id = "S1";
    // Three spellings of red fold to one facet; the accented tag checks that lower-casing goes
    // beyond ASCII.
    a.tags = {"Red", "blue", "RED", "red", "\u00c9t\u00e9"};
    MemoryEntry b = memory();
    b.namespace_ = "WORK";
    b.session_id = "s1";
    ix.insert_entry(1, a);
    ix.insert_entry(2, b);

    // Sorted by kind, then text bytes; duplicates gone.
    EXPECT_EQ(ix.records().at(1).facets, (Facets{{MemoryFacetKind::Namespace, "work"},
                                                 {MemoryFacetKind::Session, "S1"},
                                                 {MemoryFacetKind::Tag, "blue"},
                                                 {MemoryFacetKind::Tag, "red"},
                                                 {MemoryFacetKind::Tag, "\u00e9t\u00e9"}}));
    // Namespaces "Work" and "WORK" share one facet, while sessions "S1" and "s1" stay separate.
    EXPECT_EQ(ix.facets().at({MemoryFacetKind::Namespace, "work"}), (Ids{1, 2}));
    EXPECT_EQ(ix.facets().at({MemoryFacetKind::Session, "S1"}), (Ids{1}));
    EXPECT_EQ(ix.facets().at({MemoryFacetKind::Session, "s1"}), (Ids{2}));
    EXPECT_EQ(ix.facets().at({MemoryFacetKind::Tag, "red"}), (Ids{1}));

    // Re-indexing drops facets left without a memory.
    ix.insert_entry(1, memory());
    EXPECT_TRUE(ix.records().at(1).facets.empty());
    // Only id 2's namespace facet "work" and session facet "s1" remain.
    EXPECT_EQ(ix.facets().size(), 2u);
    EXPECT_EQ(ix.facets().at({MemoryFacetKind::Namespace, "work"}), (Ids{2}));
    // ids() still lists 1: re-indexing replaces a record without removing the id.
    EXPECT_EQ(ix.ids(), (Ids{1, 2}));
}

TEST(MemoryIndexesTest, ExternalIdKeysFoldTheNamespaceAndTellAbsentFromPresent) {
    MemoryEntry none = memory();
    EXPECT_EQ(external_id_key(none), std::nullopt);

    MemoryEntry e = memory();
    e.namespace_ = "\u00c9quipe";
    e.session_id = "Sess";
    e.external_id = "Doc-1";
    EXPECT_EQ(external_id_key(e), (ExternalIdKey{"\u00e9quipe", "Sess", "Doc-1"}));

    const ExternalIdKey bare{std::nullopt, std::nullopt, "x"};
    // An empty namespace is a present value, distinct from none, and the ordering must still
    // separate the two.
    const ExternalIdKey empty_namespace{"", std::nullopt, "x"};
    const ExternalIdKey with_session{std::nullopt, "s", "x"};
    EXPECT_EQ(bare, (ExternalIdKey{std::nullopt, std::nullopt, "x"}));
    EXPECT_NE(bare, empty_namespace);
    EXPECT_NE(bare, with_session);
    EXPECT_TRUE(bare < empty_namespace || empty_namespace < bare);

    MemoryIndexes ix;
    MemoryEntry a = memory();
    a.external_id = "x";
    MemoryEntry b = memory();
    b.external_id = "x";
    b.session_id = "s";
    ix.insert_entry(1, a);
    ix.insert_entry(2, b);
    // Same external id "x" but different sessions, so both keys coexist.
    EXPECT_EQ(ix.external_ids().at(bare), 1u);
    EXPECT_EQ(ix.external_ids().at(with_session), 2u);

    ix.insert_entry(1, memory());  // no external id any more
    // Re-indexing id 1 without an external id frees the key it held.
    EXPECT_EQ(ix.external_ids().count(bare), 0u);
    EXPECT_EQ(ix.records().at(1).external_id, std::nullopt);
}

TEST(MemoryIndexesTest, VectorSpaceCountsFollowReplacementsAndASpaceGoesAtZero) {
    auto vectored = [](size_t dims, std::optional<std::string> model) {
        MemoryEntry e = memory();
        e.vector = std::vector<float>(dims, 1.0f);
        e.embedding_model = std::move(model);
        return e;
    };
    const VectorSpaceKey m3{"m", 3};
    const VectorSpaceKey bare3{std::nullopt, 3};
    MemoryIndexes ix;
    ix.insert_entry(1, vectored(3, "m"));
    ix.insert_entry(2, vectored(3, "m"));
    ix.insert_entry(3, vectored(3, std::nullopt));
    // Model "m" with 3 dimensions holds ids 1 and 2; the model-less space of 3 dimensions is
    // counted separately.
    EXPECT_EQ(ix.vector_spaces(), (std::map<VectorSpaceKey, uint64_t>{{bare3, 1}, {m3, 2}}));

    ix.insert_entry(1, memory());
    EXPECT_EQ(ix.vector_spaces().at(m3), 1u);
    ix.insert_entry(2, vectored(4, "m"));
    // Changing id 2's dimension count moves it out of m3, which empties and is erased.
    EXPECT_EQ(ix.vector_spaces().count(m3), 0u);
    EXPECT_EQ(ix.vector_spaces().at((VectorSpaceKey{"m", 4})), 1u);
    ix.insert_entry(3, memory());
    EXPECT_EQ(ix.vector_spaces().count(bare3), 0u);
    EXPECT_EQ(ix.vector_spaces().size(), 1u);
}

TEST(MemoryIndexesTest, EstimatedBytesIsTheSumOfTheRecordsEstimates) {
    MemoryConfig config;
    config.max_documents = 9;
    MemoryIndexes ix(config);
    EXPECT_EQ(ix.config(), config);
    EXPECT_EQ(MemoryIndexes().config(), MemoryConfig{});
    EXPECT_EQ(ix.estimated_bytes(), 0u);

    // 2066 = 6*3 + 2048, 2084 = 6*6 + 2048, and below 2060 = 6*2 + 2048.
    ix.insert_entry(1, memory("abc"));     // 2066
    ix.insert_entry(2, memory("abcdef"));  // 2084
    EXPECT_EQ(ix.estimated_bytes(), 2066u + 2084u);
    EXPECT_EQ(ix.records().at(2).estimated_bytes, 2084u);
    // Replacing subtracts the old record's estimate before adding the new one.
    ix.insert_entry(2, memory("ab"));  // 2060 in place of 2084
    EXPECT_EQ(ix.estimated_bytes(), 2066u + 2060u);
}

}  // namespace
}  // namespace quorvel
