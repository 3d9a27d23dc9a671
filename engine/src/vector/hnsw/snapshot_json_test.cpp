/*
 * Tests for the snapshot JSON writers and readers. Writing must give fixed bytes, both for a
 * hand-built record and for a snapshot taken from a small index. Reading must turn many object,
 * array, spacing and key-order forms into the same struct, and must refuse malformed text with a
 * Serialization error. A 200-node index must survive a full text round trip. kDocsRecord and
 * docs_record() are the shared fixture: the text is exactly what the writer gives for that struct,
 * and the reader tests compare against it or against edited copies.
 */
#include "vector/hnsw/snapshot_json.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The exact bytes written for docs_record(). There are no spaces, keys come in struct order, a
// whole float keeps one fractional digit (1.0), an absent SQ8 form is written as null, and the
// fingerprint comes last.
constexpr const char* kDocsRecord =
    R"({"table_name":"docs","snapshot":{"dimensions":2,"metric":"Cosine","config":{"m":16,"m0":32,)"
    R"("ef_construction":64,"ef_search":32,"quantize_sq8":false},"entry_point":1,"max_level":0,"nodes":[)"
    R"({"id":1,"vector":[1.0,0.0],"top_layer":0,"layer_neighbors":[[2]],"quantized":null},)"
    R"({"id":2,"vector":[0.5,0.5],"top_layer":0,"layer_neighbors":[[1]],"quantized":null}],"tombstones":[]},)"
    R"("table_fingerprint":4242})";

// Sets only some fields, so metric Cosine, config 16/32/64/32/false, max_level 0 and the empty
// tombstones in kDocsRecord are the HnswSnapshot defaults. Node initializers run id, vector,
// top_layer, layer_neighbors, quantized, which is also the order of the node array form.
VectorSnapshotRecord docs_record() {
    VectorSnapshotRecord r;
    r.table_name = "docs";
    r.snapshot.dimensions = 2;
    r.snapshot.entry_point = 1;
    r.snapshot.nodes = {{1, {1.0f, 0.0f}, 0, {{2}}, std::nullopt}, {2, {0.5f, 0.5f}, 0, {{1}}, std::nullopt}};
    r.table_fingerprint = 4242;
    return r;
}

TEST(SnapshotJson, DocsRecordByteForByte) { EXPECT_EQ(vector_snapshot_record_to_json(docs_record()), kDocsRecord); }

TEST(SnapshotJson, IndexSnapshotBytes) {
    // From the restore seed these inserts give a known graph; its snapshot has fixed bytes.
    HnswSnapshot empty;
    empty.dimensions = 2;
    // Starts from an empty snapshot, so the index takes its defaults and the level draws that the
    // test comment ties to the restore seed, which keeps the expected graph fixed.
    HnswIndex ix = HnswIndex::from_snapshot(empty);
    ASSERT_TRUE(ix.insert(3, {0.0f, 1.0f}).ok());
    ASSERT_TRUE(ix.insert(1, {1.0f, 0.0f}).ok());
    ASSERT_TRUE(ix.insert(2, {0.6f, 0.4f}).ok());  // nearer to 1 than to 3
    // Nodes appear by ascending id (1, 2, 3) although they were inserted 3, 1, 2. Only node 3
    // reaches layer 1, so it is the entry point and max_level is 1; its empty second list is still
    // written as [].
    EXPECT_EQ(hnsw_snapshot_to_json(ix.snapshot()),
              R"({"dimensions":2,"metric":"Cosine","config":{"m":16,"m0":32,"ef_construction":64,"ef_search":32,)"
              R"("quantize_sq8":false},"entry_point":3,"max_level":1,"nodes":[)"
              R"({"id":1,"vector":[1.0,0.0],"top_layer":0,"layer_neighbors":[[3,2]],"quantized":null},)"
              R"({"id":2,"vector":[0.6,0.4],"top_layer":0,"layer_neighbors":[[1,3]],"quantized":null},)"
              R"({"id":3,"vector":[0.0,1.0],"top_layer":1,"layer_neighbors":[[1,2],[]],"quantized":null}],)"
              R"("tombstones":[]})");

    // Other metrics, SQ8 forms, floats that need their shortest digits, no entry point, tombstones.
    HnswSnapshot s;
    // entry_point is never set here, so it is written as null.
    s.dimensions = 3;
    s.metric = DistanceMetric::DotProduct;
    // Fields in the written order: m, m0, ef_construction, ef_search, quantize_sq8.
    s.config = {4, 8, 10, 20, true};
    // max_level 7 exceeds the only node's top_layer of 1; the expected text shows the writer
    // copies it unchecked.
    s.max_level = 7;
    // The largest uint64_t must print as all its integer digits, not through a double. The floats
    // check shortest round-trip digits: 0.1f prints as 0.1, and -2.5e-7 and 3e20 keep exponent
    // form.
    s.nodes = {{18446744073709551615ull, {0.1f, -2.5e-7f, 3e20f}, 1, {{}, {5}},
                QuantizedVector8{{0, 255, 7}, -2.5e-7f, 3e20f, 1.1764706e18f}}};
    // Neither 5 nor 6 is a node id; tombstones are written as given.
    s.tombstones = {5, 6};
    EXPECT_EQ(hnsw_snapshot_to_json(s),
              R"({"dimensions":3,"metric":"DotProduct","config":{"m":4,"m0":8,"ef_construction":10,"ef_search":20,)"
              R"("quantize_sq8":true},"entry_point":null,"max_level":7,"nodes":[)"
              R"({"id":18446744073709551615,"vector":[0.1,-2.5e-7,3e20],"top_layer":1,"layer_neighbors":[[],[5]],)"
              R"("quantized":{"quantized":[0,255,7],"min_val":-2.5e-7,"max_val":3e20,"step":1.1764706e18}}],)"
              R"("tombstones":[5,6]})");
    s.metric = DistanceMetric::Euclidean;
    EXPECT_NE(hnsw_snapshot_to_json(s).find(R"("metric":"Euclidean")"), std::string::npos);
}

TEST(SnapshotJson, ReaderAcceptsTheRecordForms) {
    const std::string node2 = R"({"id":2,"vector":[0.5,0.5],"top_layer":0,"layer_neighbors":[[1]],"quantized":null})";
    const std::string config = R"({"m":16,"m0":32,"ef_construction":64,"ef_search":32,"quantize_sq8":false})";
    // Builds snapshot text with a chosen metric text and a chosen first node, so each case below
    // varies only that part.
    auto snapshot_with = [&](const std::string& metric, const std::string& node1) {
        return R"({"dimensions":2,"metric":)" + metric + R"(,"config":)" + config +
               R"(,"entry_point":1,"max_level":0,"nodes":[)" + node1 + "," + node2 + R"(],"tombstones":[]})";
    };
    const std::string node1 = R"({"id":1,"vector":[1.0,0.0],"top_layer":0,"layer_neighbors":[[2]],"quantized":null})";
    // Wraps a snapshot text in the record object with name "docs" and fingerprint 4242.
    auto record_with = [&](const std::string& snapshot) {
        return R"({"table_name":"docs","snapshot":)" + snapshot + R"(,"table_fingerprint":4242})";
    };
    const VectorSnapshotRecord docs = docs_record();
    VectorSnapshotRecord no_fingerprint = docs;
    no_fingerprint.table_fingerprint.reset();
    VectorSnapshotRecord euclidean = docs;
    euclidean.snapshot.metric = DistanceMetric::Euclidean;
    VectorSnapshotRecord no_entry = docs;
    no_entry.snapshot.entry_point.reset();
    VectorSnapshotRecord with_sq8 = docs;
    // The initializer runs codes, min_val, max_val, step, matching the SQ8 object and array forms
    // in the cases.
    with_sq8.snapshot.nodes[0].quantized = QuantizedVector8{{0, 255}, 0, 1, 0.5f};

    struct Case {
        const char* name;
        std::string json;
        const VectorSnapshotRecord* want;
    };
    // A JSON null fingerprint and a missing one both read as an empty optional, as do a missing
    // entry_point and a missing quantized key. Integer literals are accepted where floats go. In
    // the array forms only trailing optional slots may be dropped: the second node's SQ8 slot and
    // the record's fingerprint.
    const Case cases[] = {
        {"the docs record", kDocsRecord, &docs},
        {"white space between tokens and after",
         " {\n\"table_name\" : \"docs\",\t\"snapshot\":" + snapshot_with("\"Cosine\"", node1) +
             " ,\r\n\"table_fingerprint\" :4242 }  \n",
         &docs},
        {"keys in another order and unknown keys skipped",
         R"({"table_fingerprint":4242,"extra":{"a":[1,{"b":null}]},"snapshot":)" + snapshot_with("\"Cosine\"", node1) +
             R"(,"table_name":"docs"})",
         &docs},
        {"fingerprint null",
         R"({"table_name":"docs","snapshot":)" + snapshot_with("\"Cosine\"", node1) + R"(,"table_fingerprint":null})",
         &no_fingerprint},
        {"fingerprint absent", R"({"table_name":"docs","snapshot":)" + snapshot_with("\"Cosine\"", node1) + "}",
         &no_fingerprint},
        {"metric as a one-key object", record_with(snapshot_with(R"({"Euclidean":null})", node1)), &euclidean},
        {"integers as floats and quantized null after spaces",
         record_with(snapshot_with("\"Cosine\"",
                                   R"({"id":1,"vector":[1,0],"top_layer":0,"layer_neighbors":[[2]],"quantized": 
 null})")),
         &docs},
        {"node without quantized", record_with(snapshot_with("\"Cosine\"",
                                                             R"({"id":1,"vector":[1.0,0.0],"top_layer":0,"layer_neighbors":[[2]]})")),
         &docs},
        {"an SQ8 form", record_with(snapshot_with("\"Cosine\"",
                                                  R"({"id":1,"vector":[1.0,0.0],"top_layer":0,"layer_neighbors":[[2]],)"
                                                  R"("quantized":{"quantized":[0,255],"min_val":0,"max_val":1,"step":0.5}})")),
         &with_sq8},
        {"entry point absent",
         R"({"table_name":"docs","snapshot":{"dimensions":2,"metric":"Cosine","config":)" + config +
             R"(,"max_level":0,"nodes":[)" + node1 + "," + node2 + R"(],"tombstones":[]},"table_fingerprint":4242})",
         &no_entry},
        {"array forms everywhere",
         R"(["docs",[2,"Cosine",[16,32,64,32,false],1,0,[[1,[1.0,0.0],0,[[2]],null],[2,[0.5,0.5],0,[[1]]]],[]],4242])",
         &docs},
        {"record array without its fingerprint",
         R"(["docs",[2,"Cosine",[16,32,64,32,false],1,0,[[1,[1.0,0.0],0,[[2]]],[2,[0.5,0.5],0,[[1]]]],[]]])",
         &no_fingerprint},
        {"SQ8 form as an array",
         record_with(snapshot_with("\"Cosine\"", R"([1,[1.0,0.0],0,[[2]],[[0,255],0,1,0.5]])")), &with_sq8},
    };
    // ASSERT stops at the first case that fails to parse and prints its name with the reader's
    // message.
    for (const auto& c : cases) {
        auto r = read_vector_snapshot_record(c.json);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(*r, *c.want) << c.name;
    }
}

TEST(SnapshotJson, ReaderRefusals) {
    const std::string good(kDocsRecord);
    // Replaces only the first match. For example "\"quantized\":null}]" matches just the last node
    // because of the closing bracket, and R"("id":1)" matches just node 1.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Drops the final brace and adds a key holding 130 nested empty arrays: 131 levels counting
    // the outer object.
    std::string deep = good.substr(0, good.size() - 1) + ",\"x\":" + std::string(130, '[') + std::string(130, ']') + "}";
    struct Case {
        const char* name;
        std::string json;
        // An empty part always matches, because find("") returns 0, so those cases check only that
        // parsing fails.
        const char* message_part;  // a part of the message, or empty
    };
    // Duplicates are refused even when the second value is null. Metric names are case sensitive.
    // 4294967296 is one past the uint32_t range and 256 one past a code byte. Unlike the object
    // form, the snapshot array cannot omit entry_point: six elements give "invalid length 6".
    // Trailing text or a second record after a complete one is refused.
    const Case cases[] = {
        {"missing table_name", replaced(R"("table_name":"docs",)", ""), "missing field `table_name`"},
        {"missing max_level", replaced(R"("max_level":0,)", ""), "missing field `max_level`"},
        {"missing tombstones", replaced(R"(,"tombstones":[])", ""), "missing field `tombstones`"},
        {"missing config key", replaced(R"("m0":32,)", ""), "missing field `m0`"},
        {"missing node id", replaced(R"("id":2,)", ""), "missing field `id`"},
        {"missing step", replaced("\"quantized\":null}]", R"("quantized":{"quantized":[1],"min_val":0,"max_val":1}}])"),
         "missing field `step`"},
        {"duplicate key", replaced(R"("max_level":0,)", R"("max_level":0,"max_level":0,)"), "duplicate field `max_level`"},
        {"entry point twice", replaced(R"("entry_point":1,)", R"("entry_point":1,"entry_point":null,)"),
         "duplicate field `entry_point`"},
        {"string for an integer", replaced(R"("dimensions":2)", R"("dimensions":"2")"), ""},
        {"null float", replaced("[1.0,0.0]", "[1.0,null]"), ""},
        {"negative id", replaced(R"("id":1)", R"("id":-1)"), ""},
        {"fraction in an integer", replaced(R"("max_level":0)", R"("max_level":0.0)"), ""},
        {"exponent in an integer", replaced(R"("m":16)", R"("m":1e1)"), ""},
        {"fingerprint above 32 bits", replaced("4242", "4294967296"), ""},
        {"quantized code above 255",
         replaced("\"quantized\":null}]", R"("quantized":{"quantized":[256],"min_val":0,"max_val":1,"step":1}}])"), ""},
        {"metric in lower case", replaced(R"("Cosine")", R"("cosine")"), "unknown variant `cosine`"},
        {"metric object without a key", replaced(R"("Cosine")", "{}"), ""},
        {"metric object with two keys", replaced(R"("Cosine")", R"({"Cosine":null,"Euclidean":null})"), ""},
        {"metric object with a value", replaced(R"("Cosine")", R"({"Cosine":1})"), ""},
        {"metric as a number", replaced(R"("Cosine")", "0"), ""},
        {"snapshot array without its entry point",
         R"(["docs",[2,"Cosine",[16,32,64,32,false],0,[],[]],1])", "invalid length 6"},
        {"snapshot array too long", R"(["docs",[2,"Cosine",[16,32,64,32,false],1,0,[],[],1],1])", "invalid length 8"},
        {"config array too short", R"(["docs",[2,"Cosine",[16,32,64,32],1,0,[],[]],1])", "invalid length 4"},
        {"node array too short", R"(["docs",[2,"Cosine",[16,32,64,32,false],1,0,[[1,[1.0],0]],[]],1])",
         "invalid length 3"},
        {"record array too long", R"(["docs",[2,"Cosine",[16,32,64,32,false],1,0,[],[]],1,2])", "invalid length 4"},
        {"a bad second node", replaced(R"({"id":2,)", R"({"id":"two",)"), ""},
        {"node of the wrong type", replaced(R"({"id":2,"vector":[0.5,0.5],"top_layer":0,"layer_neighbors":[[1]],"quantized":null})", "5"),
         "expected struct HnswNode"},
        {"config of the wrong type", replaced(R"({"m":16,"m0":32,"ef_construction":64,"ef_search":32,"quantize_sq8":false})", "[]"),
         "expected struct HnswConfig with 5 elements"},
        {"quantized of the wrong type", replaced("\"quantized\":null}]", "\"quantized\":true}]"),
         "expected struct QuantizedVector8"},
        {"snapshot of the wrong type", R"({"table_name":"docs","snapshot":"x"})", "expected struct HnswSnapshot"},
        {"not an object or array", R"("docs")", ""},
        {"a number", "42", ""},
        {"text after the record", good + " x", ""},
        {"two records", good + good, ""},
        {"nested 128 levels or more", deep, ""},
        {"empty", "", ""},
    };
    // Every refusal, whatever its cause, must report EngineError::Kind::Serialization.
    for (const auto& c : cases) {
        auto r = read_vector_snapshot_record(c.json);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Serialization) << c.name;
        EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << c.name << ": " << r.error().message();
    }
    // Nesting just below the limit is fine.
    std::string shallow = good.substr(0, good.size() - 1) + ",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
    // Here the arrays nest 101 levels counting the outer object, and this must parse.
    EXPECT_TRUE(read_vector_snapshot_record(shallow).ok());
}

TEST(SnapshotJson, IndexRoundTripsThroughItsRecord) {
    // Turns on quantize_sq8 and a non-default m, so the written config differs from the defaults.
    HnswConfig config;
    config.quantize_sq8 = true;
    config.m = 6;
    HnswSnapshot empty;
    empty.dimensions = 5;
    empty.metric = DistanceMetric::DotProduct;
    empty.config = config;
    HnswIndex ix = HnswIndex::from_snapshot(empty);
    for (uint64_t id = 1; id <= 200; ++id) {
        std::vector<float> v;
        // Deterministic coordinates: the modulus gives 0..999, and since 999/37 is exactly 27,
        // each value lies in [-13, 14]. For id 1 and i 0: 7919 % 1000 = 919, and 919/37 - 13 ≈
        // 11.84.
        for (uint64_t i = 0; i < 5; ++i) v.push_back(static_cast<float>((id * 7919 + i * 104729) % 1000) / 37.0f - 13.0f);
        // Ids are 11, 22, ..., 2200, so the tombstone 5 added below is not a node id, while 11 and
        // 22 are.
        ASSERT_TRUE(ix.insert(id * 11, v).ok());
    }
    HnswSnapshot snap = ix.snapshot();
    snap.tombstones = {5, 11, 22};
    // Fingerprint 7 goes through the optional field, so the comparison below also covers it.
    const VectorSnapshotRecord record{"docs", snap, 7};
    const std::string json = vector_snapshot_record_to_json(record);
    auto back = read_vector_snapshot_record(json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, record);
    // Restored from the text, the index writes the same bytes again.
    const HnswIndex restored = HnswIndex::from_snapshot(back->snapshot);
    // The snapshot is restored into a live index from the parsed struct and taken again, and it
    // must give the same bytes. So from_snapshot followed by snapshot keeps node order, tombstones
    // and SQ8 forms.
    EXPECT_EQ(vector_snapshot_record_to_json({"docs", restored.snapshot(), 7}), json);
    // The bare snapshot form must round-trip on its own, without the record wrapper.
    auto snap_back = read_hnsw_snapshot(hnsw_snapshot_to_json(snap));
    ASSERT_TRUE(snap_back.ok());
    EXPECT_EQ(*snap_back, snap);
}

}  // namespace
}  // namespace quorvel
