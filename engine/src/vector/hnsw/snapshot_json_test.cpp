#include "vector/hnsw/snapshot_json.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

constexpr const char* kDocsRecord =
    R"({"table_name":"docs","snapshot":{"dimensions":2,"metric":"Cosine","config":{"m":16,"m0":32,)"
    R"("ef_construction":64,"ef_search":32,"quantize_sq8":false},"entry_point":1,"max_level":0,"nodes":[)"
    R"({"id":1,"vector":[1.0,0.0],"top_layer":0,"layer_neighbors":[[2]],"quantized":null},)"
    R"({"id":2,"vector":[0.5,0.5],"top_layer":0,"layer_neighbors":[[1]],"quantized":null}],"tombstones":[]},)"
    R"("table_fingerprint":4242})";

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
    HnswIndex ix = HnswIndex::from_snapshot(empty);
    ASSERT_TRUE(ix.insert(3, {0.0f, 1.0f}).ok());
    ASSERT_TRUE(ix.insert(1, {1.0f, 0.0f}).ok());
    ASSERT_TRUE(ix.insert(2, {0.6f, 0.4f}).ok());  // nearer to 1 than to 3
    EXPECT_EQ(hnsw_snapshot_to_json(ix.snapshot()),
              R"({"dimensions":2,"metric":"Cosine","config":{"m":16,"m0":32,"ef_construction":64,"ef_search":32,)"
              R"("quantize_sq8":false},"entry_point":3,"max_level":1,"nodes":[)"
              R"({"id":1,"vector":[1.0,0.0],"top_layer":0,"layer_neighbors":[[3,2]],"quantized":null},)"
              R"({"id":2,"vector":[0.6,0.4],"top_layer":0,"layer_neighbors":[[1,3]],"quantized":null},)"
              R"({"id":3,"vector":[0.0,1.0],"top_layer":1,"layer_neighbors":[[1,2],[]],"quantized":null}],)"
              R"("tombstones":[]})");

    // Other metrics, SQ8 forms, floats that need their shortest digits, no entry point, tombstones.
    HnswSnapshot s;
    s.dimensions = 3;
    s.metric = DistanceMetric::DotProduct;
    s.config = {4, 8, 10, 20, true};
    s.max_level = 7;
    s.nodes = {{18446744073709551615ull, {0.1f, -2.5e-7f, 3e20f}, 1, {{}, {5}},
                QuantizedVector8{{0, 255, 7}, -2.5e-7f, 3e20f, 1.1764706e18f}}};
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

}  // namespace
}  // namespace quorvel
