/*
 * Tests the secondary-index bucket model and its upkeep on in-memory pagers: IndexBucket's
 * in-memory edits, its JSON writing and tolerant reading, add_posting and remove_posting on real
 * B-trees, row postings over columns and JSON paths, index lookup by table, and PostingRemovals.
 * Records are read back raw with btree_get under hash_value of the value, so expectations compare
 * exact bytes. The last two tests build a reference for each case by parsing the stored text,
 * changing the parsed bucket and writing it with to_json, then require the stored record to match
 * it. They run over a fixed set of buckets and a seeded random one.
 */
#include "sql/executor/index_postings.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "btree/btree.h"
#include "btree/btree_testutil.h"
#include "sql/catalog/catalog.h"
#include "sql/executor/hash_value.h"
#include "traits/json.h"
#include "traits/row.h"

namespace quorvel {
namespace {

using btree_test::memory_pager;
using btree_test::new_tree;
using Ids = std::vector<uint64_t>;

// Returns the record text under the value's hash key, or an empty string when the key has no
// record or the read failed; a failed read is also reported as a test failure.
std::string stored(Pager& p, const IndexDef& idx, const Value& v) {
    Result<std::optional<std::vector<uint8_t>>> r = btree_get(p, idx.root_page, hash_value(v));
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !*r) return "";
    return std::string((*r)->begin(), (*r)->end());
}

// Shows that entries match on value and kind together: Real 1.0 and Integer 1 get separate
// entries. Real -0.0 and 0.0 share one entry, which keeps the value added first (-0.0), so it
// lists [8,10]. Adding 3 to red a second time changes nothing, so red lists [3,9].
TEST(IndexBucket, EntriesKeepValuesOfDifferentKindsApart) {
    IndexBucket b;
    b.add_row_id(Value::text("red"), 3);
    b.add_row_id(Value::integer(7), 4);
    b.add_row_id(Value::text("red"), 9);
    b.add_row_id(Value::text("red"), 3);  // already listed
    b.add_row_id(Value::real(1.0), 5);
    b.add_row_id(Value::integer(1), 6);
    b.add_row_id(Value::real(-0.0), 8);  // equal to nothing stored yet but 0.0
    b.add_row_id(Value::real(0.0), 10);
    // The expected text keeps entries in first-added order and row ids in added order, not sorted.
    EXPECT_EQ(b.to_json(),
              R"({"entries":[{"value":{"Text":"red"},"row_ids":[3,9]},{"value":{"Integer":7},"row_ids":[4]},)"
              R"({"value":{"Real":1.0},"row_ids":[5]},{"value":{"Integer":1},"row_ids":[6]},)"
              R"({"value":{"Real":-0.0},"row_ids":[8,10]}]})");
    ASSERT_NE(b.row_ids_for(Value::real(1.0)), nullptr);
    EXPECT_EQ(*b.row_ids_for(Value::real(1.0)), Ids{5});
    EXPECT_EQ(*b.row_ids_for(Value::integer(1)), Ids{6});
    // Text lookup is case sensitive, and a NaN finds no entry because it equals no stored value.
    EXPECT_EQ(b.row_ids_for(Value::text("RED")), nullptr);
    EXPECT_EQ(b.row_ids_for(Value::real(std::nan(""))), nullptr);

    EXPECT_TRUE(b.remove_row_id(Value::integer(7), 4));  // last id: the entry goes
    EXPECT_FALSE(b.remove_row_id(Value::integer(7), 4));
    // Once 7's only id is gone its entry is dropped. Red keeps [9], leaving red, Real 1.0, Integer
    // 1 and -0.0: four entries, with red still first.
    EXPECT_TRUE(b.remove_row_id(Value::text("red"), 3));
    EXPECT_EQ(b.entries.size(), 4u);
    EXPECT_EQ(b.entries[0].row_ids, Ids{9});
}

// remove_row_id prunes entries that have no ids even when the value asked for is absent and it
// returns false, so the hand-built empty entry "a" disappears.
TEST(IndexBucket, RemovingAnAbsentValueStillDropsEmptyEntries) {
    IndexBucket b;
    b.entries.push_back({Value::text("a"), {}});
    b.entries.push_back({Value::text("b"), {2}});
    EXPECT_FALSE(b.remove_row_id(Value::text("zzz"), 2));
    ASSERT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(b.entries[0].value, Value::text("b"));
}

// Covers every kind: a negative integer, a real, text with a quote, a backslash, a newline and
// two-byte UTF-8, a blob, a vector, and the largest uint64 row id. Deserializing to_json's text
// and writing it again must give the same text.
TEST(IndexBucket, ReaderTakesBothFormsAndRoundTripsEveryKind) {
    IndexBucket b;
    b.add_row_id(Value::integer(-5), 1);
    b.add_row_id(Value::real(0.1), 2);
    b.add_row_id(Value::text("a\"\\\n\xc3\xa4"), 3);
    b.add_row_id(Value::blob({0, 255}), 4);
    b.add_row_id(Value::vector({0.1f, -2.5f}), 18446744073709551615u);
    Result<IndexBucket> back = IndexBucket::deserialize(b.to_json());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->to_json(), b.to_json());

    // Both texts are accepted. The first has whitespace, unknown keys with nested values, keys in
    // any order within an entry, and an entry given as a [value, row_ids] pair. The second is a
    // bare array of entries. Both come out in the canonical object form.
    const char* accepted[] = {
        R"( { "x" : [1, {"y": 2}], "entries" : [ [ {"Text":"t"}, [1, 2] ], {"row_ids":[3],"value":{"Integer":4},"z":null} ] } )",
        R"([[[{"Text":"t"},[1,2]],{"value":{"Integer":4},"row_ids":[3]}]])",
    };
    for (const char* text : accepted) {
        Result<IndexBucket> r = IndexBucket::deserialize(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
        EXPECT_EQ(r->to_json(), R"({"entries":[{"value":{"Text":"t"},"row_ids":[1,2]},{"value":{"Integer":4},"row_ids":[3]}]})");
    }
}

// Each refused text breaks a single rule. They cover: a missing entries key, an entry without
// row_ids or without value, a duplicate key, a bare empty array, a one-element pair, a negative
// id, an unknown tag, a fractional Integer, trailing text, a non-object top, and empty input.
TEST(IndexBucket, ReaderRefusesMalformedBuckets) {
    const char* refused[] = {
        R"({})",
        R"({"entries":[{"value":{"Text":"t"}}]})",
        R"({"entries":[{"row_ids":[1]}]})",
        R"({"entries":[],"entries":[]})",
        R"({"entries":[{"value":{"Text":"t"},"value":{"Text":"t"},"row_ids":[1]}]})",
        R"([])",
        R"({"entries":[[{"Text":"t"}]]})",
        R"({"entries":[{"value":{"Text":"t"},"row_ids":[-1]}]})",
        R"({"entries":[{"value":{"Texte":"t"},"row_ids":[1]}]})",
        R"({"entries":[{"value":{"Integer":1.5},"row_ids":[1]}]})",
        R"({"entries":[]} x)",
        R"("entries")",
        "",
    };
    for (const char* text : refused) EXPECT_FALSE(IndexBucket::deserialize(text).ok()) << text;
    // Nesting inside skipped keys is bounded: 100 levels of arrays still parse, while 128 are
    // refused.
    EXPECT_TRUE(IndexBucket::deserialize(R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"entries":[]})").ok());
    EXPECT_FALSE(IndexBucket::deserialize(R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"entries":[]})").ok());
}

// Negative zero, an empty vector and empty text are all indexable. Only Null, NaN, the infinities
// and vectors holding a non-finite component are refused.
TEST(IndexBucket, OnlyFiniteNonNullValuesAreIndexable) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(is_indexable(Value::null()));
    EXPECT_FALSE(is_indexable(Value::real(std::nan(""))));
    EXPECT_FALSE(is_indexable(Value::real(-inf)));
    EXPECT_FALSE(is_indexable(Value::vector({1.0f, std::numeric_limits<float>::infinity()})));
    EXPECT_TRUE(is_indexable(Value::real(-0.0)));
    EXPECT_TRUE(is_indexable(Value::vector({})));
    EXPECT_TRUE(is_indexable(Value::text("")));
}

// Each test gets a fresh in-memory pager and index "i" over column "name" of table "t", rooted in
// a tree of its own.
class Postings : public ::testing::Test {
protected:
    Pager p = memory_pager();
    IndexDef idx{"i", "t", "name", new_tree(p), false};
};

// The Null and NaN additions are skipped without error, so the tree holds only red's record.
// Removing red's last id deletes that record, and removing the id again finds nothing and still
// returns ok.
TEST_F(Postings, AddAndRemoveRewriteOrDeleteTheBucketRecord) {
    ASSERT_TRUE(add_posting(p, idx, Value::text("red"), 3).ok());
    ASSERT_TRUE(add_posting(p, idx, Value::text("red"), 9).ok());
    ASSERT_TRUE(add_posting(p, idx, Value::null(), 4).ok());
    ASSERT_TRUE(add_posting(p, idx, Value::real(std::nan("")), 4).ok());
    EXPECT_EQ(stored(p, idx, Value::text("red")), R"({"entries":[{"value":{"Text":"red"},"row_ids":[3,9]}]})");
    EXPECT_EQ(btree_test::leaf_ids(p, idx.root_page).size(), 1u);

    ASSERT_TRUE(remove_posting(p, idx, Value::text("red"), 3).ok());
    EXPECT_EQ(stored(p, idx, Value::text("red")), R"({"entries":[{"value":{"Text":"red"},"row_ids":[9]}]})");
    ASSERT_TRUE(remove_posting(p, idx, Value::text("red"), 9).ok());
    EXPECT_TRUE(btree_test::leaf_ids(p, idx.root_page).empty());
    ASSERT_TRUE(remove_posting(p, idx, Value::text("red"), 9).ok());  // nothing left to remove
}

// The record a new bucket gets is the bucket's own JSON, for every kind of value.
TEST_F(Postings, NewBucketRecordIsTheBucketJson) {
    // Values of every kind, including escapes, a control character, the integer extremes, empty
    // text and a 200-byte text. The row id starts at the largest uint64 and is divided by 7 each
    // round, so each value gets a different id.
    const Value values[] = {Value::integer(-5), Value::real(-0.0), Value::real(1e300), Value::text("a\"\\\n\x01\xc3\xa4"),
                            Value::blob({0, 255}), Value::vector({0.1f, -2.5f}), Value::text(""),
                            Value::integer(INT64_MIN), Value::integer(INT64_MAX), Value::integer(0), Value::text("name39371"),
                            Value::text(std::string(200, 'z'))};
    uint64_t id = 18446744073709551615u;
    for (const Value& v : values) {
        IndexBucket expected;
        expected.add_row_id(v, id);
        ASSERT_TRUE(add_posting(p, idx, v, id).ok());
        EXPECT_EQ(stored(p, idx, v), expected.to_json()) << debug_value_ref(v);
        // The value inside is the value's own JSON.
        std::string value_json;
        JsonWriter vw(value_json);
        v.serialize(vw);
        EXPECT_EQ(expected.to_json(), R"({"entries":[{"value":)" + value_json + R"(,"row_ids":[)" + std::to_string(id) + "]}]}")
            << debug_value_ref(v);
        id /= 7;
    }
    // An entry written through a writer is the same text as inside its bucket.
    IndexBucket b;
    b.add_row_id(Value::text("x"), 1);
    b.add_row_id(Value::text("x"), 2);
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    b.entries[0].serialize(w);
    b.entries[0].serialize(w);
    w.end_array();
    // Writing the same entry twice into one array gives identical text both times, the same text
    // as that entry inside its bucket.
    EXPECT_EQ(out, R"([{"value":{"Text":"x"},"row_ids":[1,2]},{"value":{"Text":"x"},"row_ids":[1,2]}])");
}

TEST_F(Postings, CollidingValuesShareOneRecordAsTwoEntries) {
    // Plant a second value under red's key, as a hash collision would.
    const uint64_t key = hash_value(Value::text("red"));
    std::string planted = R"({"entries":[{"value":{"Integer":7},"row_ids":[4]}]})";
    ASSERT_TRUE(btree_insert(p, idx.root_page, key, std::span(reinterpret_cast<const uint8_t*>(planted.data()), planted.size())).ok());
    // The addition parses the planted bucket and appends red as a second entry after Integer 7 in
    // the same record, instead of replacing it.
    ASSERT_TRUE(add_posting(p, idx, Value::text("red"), 3).ok());
    EXPECT_EQ(stored(p, idx, Value::text("red")),
              R"({"entries":[{"value":{"Integer":7},"row_ids":[4]},{"value":{"Text":"red"},"row_ids":[3]}]})");
    // Removing red's only id drops its entry, and the rest is rewritten byte for byte as planted.
    ASSERT_TRUE(remove_posting(p, idx, Value::text("red"), 3).ok());
    EXPECT_EQ(stored(p, idx, Value::text("red")), planted);
}

TEST_F(Postings, DamagedBucketIsReplacedByAnAdditionAndLeftByARemoval) {
    const uint64_t key = hash_value(Value::text("red"));
    // An unfinished JSON prefix, which deserialize refuses.
    std::string damaged = R"({"entries":[{"value":)";
    ASSERT_TRUE(btree_insert(p, idx.root_page, key, std::span(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size())).ok());
    // The removal leaves the unparseable record untouched and still returns ok.
    ASSERT_TRUE(remove_posting(p, idx, Value::text("red"), 3).ok());
    EXPECT_EQ(stored(p, idx, Value::text("red")), damaged);
    // The addition overwrites the whole damaged record with a bucket holding only the new entry.
    ASSERT_TRUE(add_posting(p, idx, Value::text("red"), 5).ok());
    EXPECT_EQ(stored(p, idx, Value::text("red")), R"({"entries":[{"value":{"Text":"red"},"row_ids":[5]}]})");
}

TEST_F(Postings, LongBucketGoesThroughAnOverflowChain) {
    // Ids are id*1000003 and increase, so each addition lies above every listed id, and the record
    // grows past what a cell holds in place. The full text must still read back with all 2000 ids
    // in order.
    for (uint64_t id = 1; id <= 2000; ++id) ASSERT_TRUE(add_posting(p, idx, Value::text("hot"), id * 1000003).ok());
    Result<IndexBucket> b = IndexBucket::deserialize(stored(p, idx, Value::text("hot")));
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->entries.size(), 1u);
    ASSERT_EQ(b->entries[0].row_ids.size(), 2000u);
    EXPECT_EQ(b->entries[0].row_ids.back(), 2000u * 1000003);
}

TEST_F(Postings, RowPostingsFollowColumnsAndJsonPaths) {
    // This index follows a dotted path into the JSON text held in column doc.
    IndexDef by_path{"j", "t", "doc.user.nick", new_tree(p), false};
    const IndexDef indexes[] = {idx, by_path};
    // The row's column "NAME" serves index column "name", so the column match ignores case.
    Row row({"id", "NAME", "doc"}, {Value::integer(1), Value::text("ann"), Value::text(R"({"user":{"nick":"bo"}})")});
    ASSERT_TRUE(add_row_postings(p, indexes, row, 1).ok());
    EXPECT_EQ(stored(p, idx, Value::text("ann")), R"({"entries":[{"value":{"Text":"ann"},"row_ids":[1]}]})");
    EXPECT_EQ(stored(p, by_path, Value::text("bo")), R"({"entries":[{"value":{"Text":"bo"},"row_ids":[1]}]})");
    Row short_row({"id"}, {Value::integer(2)});  // a row stored before the columns were added
    // A row without the indexed columns adds no posting, and the call still succeeds.
    ASSERT_TRUE(add_row_postings(p, indexes, short_row, 2).ok());
    ASSERT_TRUE(remove_row_postings(p, indexes, row, 1).ok());
    // Since short_row added nothing, removing row 1 leaves both trees without leaf records.
    EXPECT_TRUE(btree_test::leaf_ids(p, idx.root_page).empty());
    EXPECT_TRUE(btree_test::leaf_ids(p, by_path.root_page).empty());
}

TEST(IndexesOfTable, MatchesTheTableByFullLowerCase) {
    Pager p = memory_pager();
    Result<Catalog> c = Catalog::load(p);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->create_index(p, IndexDef{"a", "Ärger", "x", 0, false}).ok());
    ASSERT_TRUE(c->create_index(p, IndexDef{"b", "other", "x", 0, false}).ok());
    // "äRGER" must find "Ärger", which takes Unicode lower case rather than ASCII-only folding.
    // The index on "other" must not be returned.
    std::vector<IndexDef> found = indexes_of_table(*c, "äRGER");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "a");
}


// Removals gathered over a statement leave each bucket as removing them one by one through the
// parsed bucket would: the text edit of a one-entry bucket and the parse of any other form.
TEST(PostingRemovalsTest, BucketsEndAsRemovingEachPairThroughTheParsedBucket) {
    const Value red = Value::text("red");
    const Value other = Value::text("other");  // stored under red's key, as a collision would be
    // The stored texts include a repeated id, a leading-zero number, extra whitespace, empty and
    // trailing-comma id lists, the uint64 extremes, a negative id and non-JSON. Several of these
    // are not canonical, so the reference can only go through the parse.
    const std::vector<std::string> buckets = {
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[3,9,12,9]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[9]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[1,2]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[12]},{"value":{"Text":"other"},"row_ids":[9,4]}]})",
        R"({"entries":[{"value":{"Text":"other"},"row_ids":[9]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[03,9]}]})",
        R"({ "entries" : [ {"value":{"Text":"red"},"row_ids":[3, 9]} ] })",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[3,]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[18446744073709551615,9]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[9,18446744073709551616]}]})",
        R"({"entries":[{"value":{"Text":"red"},"row_ids":[9,-1]}]})",
        "not json",
    };
    // The sets cover a single removal, several in a chosen order, a mix with "other", and a value
    // under some other key.
    const std::vector<std::vector<std::pair<Value, uint64_t>>> removal_sets = {
        {{red, 9}},
        {{red, 12}, {red, 9}, {red, 3}},
        {{red, 9}, {other, 9}, {red, 12}},
        {{Value::integer(5), 1}},
    };
    for (const std::string& bucket : buckets) {
        for (const auto& removals : removal_sets) {
            // The reference: the stored text parsed, each pair removed, written back or deleted.
            std::optional<std::string> want = bucket;
            bool touched = false;
            // Tracks whether any removal lands on red's key. When none does, or the text does not
            // parse, the record must stay exactly as inserted.
            for (const auto& r : removals) touched = touched || hash_value(r.first) == hash_value(red);
            if (Result<IndexBucket> parsed = IndexBucket::deserialize(bucket); touched && parsed.ok()) {
                for (const auto& [v, id] : removals)
                    if (hash_value(v) == hash_value(red)) parsed->remove_row_id(v, id);
                // A bucket left without entries must be deleted, so the expected text is nullopt.
                want = parsed->entries.empty() ? std::nullopt : std::optional<std::string>(parsed->to_json());
            }
            // A fresh pager and tree for every pair of bucket and removal set, so no case sees
            // another's record.
            Pager p = memory_pager();
            IndexDef idx{"i", "t", "name", new_tree(p), false};
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(bucket.data()), bucket.size());
            ASSERT_TRUE(btree_insert(p, idx.root_page, hash_value(red), bytes).ok());
            PostingRemovals gathered;
            for (const auto& [v, id] : removals) gathered.add(v, id);
            // apply returns ok even on records it cannot parse, which it leaves unchanged, as
            // remove_posting does.
            ASSERT_TRUE(gathered.apply(p, idx).ok());
            Result<std::optional<std::vector<uint8_t>>> got = btree_get(p, idx.root_page, hash_value(red));
            ASSERT_TRUE(got.ok());
            const std::optional<std::string> got_text =
                *got ? std::optional<std::string>(std::string((*got)->begin(), (*got)->end())) : std::nullopt;
            EXPECT_EQ(got_text, want) << bucket << " / " << removals.size() << " removals";
        }
    }
}

// Buckets edited as text (one entry for the value) end byte for byte as the parse, the change
// and to_json would leave them, on random buckets of every kind of value, with escapes, several
// entries (as colliding hashes give), repeated and absent row ids.
TEST(PostingTextEdits, MatchTheParsedBucketOnRandomBuckets) {
    size_t cases = 300;
    // The case count defaults to 300 and can be set through the environment. The fixed seed makes
    // every run see the same cases.
    if (const char* env = std::getenv("QUORVEL_POSTING_EDIT_CASES")) cases = std::strtoull(env, nullptr, 10);
    std::mt19937_64 rng(36);
    // Draws uniformly from [0, n-1], so n must be at least 1.
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    auto random_value = [&]() -> Value {
        // The text pieces include a quote, a backslash, control characters, a slash and multi-byte
        // UTF-8, all of which pass through to_json's escaping.
        static const std::string pieces[] = {"a", "tag7", "\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa4", "/", " ", "\xe2\x82\xac"};
        switch (pick(6)) {
            case 0: {
                static const int64_t edges[] = {0, -1, 7, INT64_MIN, INT64_MAX, 1000000};
                // Half the integers come from the edge list and the rest are raw 64-bit draws.
                return Value::integer(pick(2) ? edges[pick(6)] : static_cast<int64_t>(rng()));
            }
            case 1: {
                static const double edges[] = {0.0, -0.0, 0.5, -1e300, 5e-324, 3.0};
                // Half the reals come from the edge list; the rest are integers below 100000
                // divided by 7.
                return Value::real(pick(2) ? edges[pick(6)] : static_cast<double>(static_cast<int64_t>(rng() % 100000)) / 7);
            }
            case 2: {
                std::vector<uint8_t> b(pick(5));
                for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
                return Value::blob(std::move(b));
            }
            // Every vector ends in a negative-zero component.
            case 3: return Value::vector({static_cast<float>(pick(100)) / 3, -0.0f});
            default: {
                std::string t;
                for (uint64_t k = pick(4); k > 0; --k) t += pieces[pick(std::size(pieces))];
                return Value::text(std::move(t));
            }
        }
    };
    auto random_ids = [&](size_t n) {
        Ids ids;
        // One id in four is a full 64-bit draw, and the rest fall in 1..30, so repeated and
        // already-listed ids are common.
        for (size_t k = 0; k < n; ++k) ids.push_back(pick(4) == 0 ? rng() : 1 + pick(30));
        return ids;
    };
    auto record_text = [](Pager& p, const IndexDef& idx, uint64_t key) -> std::optional<std::string> {
        Result<std::optional<std::vector<uint8_t>>> r = btree_get(p, idx.root_page, key);
        EXPECT_TRUE(r.ok());
        if (!r.ok() || !*r) return std::nullopt;
        return std::string((*r)->begin(), (*r)->end());
    };
    for (size_t c = 0; c < cases; ++c) {
        const Value value = random_value();
        // The stored bucket: the value's entry, alone or among others, written as to_json writes.
        IndexBucket bucket;
        // In one case out of four, the value's entry sits at a random place among one or two other
        // entries, all stored under the value's key as colliding hashes would put them.
        const size_t others = pick(4) == 0 ? 1 + pick(2) : 0;
        const size_t value_at = pick(others + 1);
        for (size_t e = 0; e <= others; ++e) {
            const Value v = e == value_at ? value : random_value();
            for (uint64_t id : random_ids(1 + pick(6))) bucket.add_row_id(v, id);
        }
        // Built by add_row_id and to_json, so the stored text is already canonical.
        const std::string stored_text = bucket.to_json();
        const uint64_t key = hash_value(value);
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(stored_text.data()), stored_text.size());
        // Only taken[0] is added, while every id in taken is removed.
        const Ids taken = random_ids(1 + pick(4));
        SCOPED_TRACE(stored_text);

        // An addition, as add_posting makes it when the key already has a bucket.
        {
            Pager p = memory_pager();
            IndexDef idx{"i", "t", "name", new_tree(p), false};
            ASSERT_TRUE(btree_insert(p, idx.root_page, key, bytes).ok());
            Result<IndexBucket> want = IndexBucket::deserialize(stored_text);
            ASSERT_TRUE(want.ok());
            want->add_row_id(value, taken[0]);
            // An addition to an existing bucket must leave the text that parsing, add_row_id and
            // to_json give. That holds whether the id is already listed, below listed ids, or
            // above them all.
            ASSERT_TRUE(add_posting(p, idx, value, taken[0]).ok());
            EXPECT_EQ(record_text(p, idx, key), want->to_json()) << "add " << taken[0];
        }
        // Removals, gathered over a statement or one at a time.
        for (bool gathered : {true, false}) {
            Pager p = memory_pager();
            IndexDef idx{"i", "t", "name", new_tree(p), false};
            ASSERT_TRUE(btree_insert(p, idx.root_page, key, bytes).ok());
            Result<IndexBucket> want = IndexBucket::deserialize(stored_text);
            ASSERT_TRUE(want.ok());
            PostingRemovals removals;
            for (uint64_t id : taken) {
                want->remove_row_id(value, id);
                if (gathered) {
                    removals.add(value, id);
                } else {
                    ASSERT_TRUE(remove_posting(p, idx, value, id).ok());
                }
            }
            if (gathered) {
                ASSERT_TRUE(removals.apply(p, idx).ok());
            }
            const std::optional<std::string> want_text =
                want->entries.empty() ? std::nullopt : std::optional<std::string>(want->to_json());
            EXPECT_EQ(record_text(p, idx, key), want_text) << (gathered ? "gathered" : "one by one") << " removal of "
                                                           << taken.size();
        }
    }
}

}  // namespace
}  // namespace quorvel
