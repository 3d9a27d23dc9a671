// The handle's agent-memory operations: stores checked by the store's rules, replacement by
// external id, the "__sys_memory" rows under statement atomicity (ROLLBACK, export, reopen),
// recall ranking on a fixed clock, hybrid search, hop expansion, RaBitQ codes, and the Qiv JSON.
#include <cmath>

#include <gtest/gtest.h>

#include "database/database.h"
#include "memory/rabitq.h"
#include "platform/temp_dir.h"
#include "qiv/qiv_json.h"
#include "traits/json.h"

namespace quorvel {
namespace {

// One day in milliseconds (24 × 60 × 60 × 1000). This is the step the recall test moves the clock
// by between stores.
constexpr uint64_t kDay = 86400000;
constexpr uint64_t kNow = 1800000000000;  // 2027-01-15T08:00:00.000Z

// Opens an in-memory handle and pins its clock to kNow, so stored timestamps and recency scores
// repeat exactly from run to run.
Database fresh() {
    Result<Database> db = Database::open_in_memory();
    EXPECT_TRUE(db.ok());
    db->set_clock_for_testing([] { return kNow; });
    return std::move(db).value();
}

// Stores one JSON memory document and returns its id. A refusal fails the test with the document
// and its message, and 0 is returned so the test can go on.
uint64_t store(const Database& db, std::string_view doc) {
    Result<uint64_t> id = db.store_memory_json(doc);
    EXPECT_TRUE(id.ok()) << doc << ": " << id.error().message();
    return id.ok() ? *id : 0;
}

// On an error result the message is recorded and a null JSON value comes back. Later comparisons
// then fail instead of parse throwing on missing text.
nlohmann::json json_of(const Result<std::string>& text) {
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
}

// With id_path "entry" it reads the nested entry.id that search_memories_json hits carry. Any
// other path reads the top-level "id".
std::vector<uint64_t> ids_of(const nlohmann::json& results, const char* id_path = "id") {
    std::vector<uint64_t> ids;
    for (const auto& r : results) ids.push_back(std::string(id_path) == "entry" ? r["entry"]["id"].get<uint64_t>() : r["id"].get<uint64_t>());
    return ids;
}

TEST(MemoryOpsTest, StoresAreCheckedWithTheStoreTexts) {
    Database db = fresh();
    // Pairs a refused document with the whole expected error text, including its "Constraint
    // violation:" prefix.
    struct Case {
        const char* document;
        const char* message;
    };
    const Case cases[] = {
        {R"({"content":"   "})", "Constraint violation: Memory content is empty or exceeds max_document_bytes"},
        {R"({"content":"x","importance":1.5})", "Constraint violation: Memory importance must be between zero and one"},
        {R"({"content":"x","tags":[""]})",
         "Constraint violation: Memory tags must be nonempty, at most 256 bytes each and 256 per document"},
        {R"({"content":"x","namespace":" "})",
         "Constraint violation: Memory identifiers must be nonempty, at most 512 bytes and contain no control characters"},
        {R"({"content":"x","embedding_model":"m"})", "Constraint violation: embedding_model requires an embedding"},
        {R"({"content":"x","embedding":[]})",
         "Constraint violation: Embedding dimensions/components exceed memory limits"},
        {R"({"content":"x","embedding":[1e300]})",
         "Constraint violation: Embedding dimensions/components exceed memory limits"},
        {R"(["x"])", "Constraint violation: Memory document must be a JSON object"},
        {R"({"text":"x"})", "Constraint violation: Memory document field 'content' must be text"},
        {R"({"content":"x","tags":"a,b"})", "Constraint violation: Memory document field 'tags' must be an array of texts"},
    };
    // Every case must be refused, and its message must match exactly, not just start the same way.
    for (const Case& c : cases) {
        Result<uint64_t> id = db.store_memory_json(c.document);
        ASSERT_FALSE(id.ok()) << c.document;
        EXPECT_EQ(id.error().message(), c.message) << c.document;
    }
    // The positional remember call checks the same importance range as the JSON path: -0.1 is
    // below zero.
    Result<uint64_t> bad_importance = db.memory_remember("x", -0.1, "");
    ASSERT_FALSE(bad_importance.ok());
    EXPECT_EQ(bad_importance.error().message(), "Constraint violation: Memory importance must be between zero and one");
    // Nothing refused reached the table.
    EXPECT_EQ(db.query_json("SELECT COUNT(*) FROM __sys_memory").ok(), false);
    // The store's own entry map is empty too, so no refused document was half-applied.
    EXPECT_TRUE(db.memory_store_for_testing()->entries().empty());
}

// Ids are handed out from 1 in store order, and a plain remember gets importance 0.5 (checked
// below).
TEST(MemoryOpsTest, StoredFieldsTagsAndExternalIdReplacement) {
    Database db = fresh();
    EXPECT_EQ(db.remember("plain note").value(), 1u);
    // Tags are split on commas, trimmed and emptied pieces dropped: " red, ,blue ,, " becomes
    // {"red","blue"}.
    EXPECT_EQ(db.memory_remember("tagged", 0.9, " red, ,blue ,, ").value(), 2u);
    const uint64_t doc = store(db, R"({"content":"v1","namespace":"Docs","session_id":"s","external_id":"doc-1",
        "embedding":[1,0],"embedding_model":"m","source_version":"a","expires_at":5,"associations":[1]})");
    // The third store takes id 3 even with associations naming id 1, which already exists.
    EXPECT_EQ(doc, 3u);

    // entries() is keyed by id, so at(n) finds the n-th stored memory.
    auto entries = db.memory_store_for_testing()->entries();
    EXPECT_FLOAT_EQ(entries.at(1).importance, 0.5f);
    EXPECT_EQ(entries.at(2).tags, (std::vector<std::string>{"red", "blue"}));
    // timestamp is the clock at first store, and a new memory starts at revision 1.
    EXPECT_EQ(entries.at(3).timestamp, kNow);
    EXPECT_EQ(entries.at(3).revision, 1u);

    // The same external id under the same (case-folded) namespace and session replaces it.
    db.set_clock_for_testing([] { return kNow + 1000; });
    // "docs" matches the stored "Docs" with the same session and external id, so the call returns
    // the existing id 3 rather than a new one.
    EXPECT_EQ(store(db, R"({"content":"v2","namespace":"docs","session_id":"s","external_id":"doc-1"})"), 3u);
    // Another session is another memory.
    EXPECT_EQ(store(db, R"({"content":"v3","namespace":"docs","session_id":"t","external_id":"doc-1"})"), 4u);
    entries = db.memory_store_for_testing()->entries();
    // Four entries, not five: the replacement made no new memory.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries.at(3).content, "v2");
    EXPECT_EQ(entries.at(3).revision, 2u);
    // Replacement keeps the original creation timestamp, raises revision to 2 and records the
    // later clock in updated_at.
    EXPECT_EQ(entries.at(3).timestamp, kNow);
    EXPECT_EQ(entries.at(3).updated_at, kNow + 1000);
}

// Memory changes follow the enclosing SQL transaction and survive both a reopen and an exported
// image.
TEST(MemoryOpsTest, ChangesAreRowsUnderStatementAtomicity) {
    platform::TempDir dir;
    const std::string path = dir.file("memory.quorv");
    std::vector<uint8_t> image;
    {
        Result<Database> db = Database::open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->remember("kept before").ok());
        // Inside the explicit transaction, "undone" (id 2) is added and memory 1 forgotten, so the
        // store briefly holds one entry, and it is not the one kept after ROLLBACK.
        ASSERT_TRUE(db->execute("BEGIN").ok());
        ASSERT_TRUE(db->remember("undone").ok());
        ASSERT_TRUE(db->forget_memory(1).value());
        EXPECT_EQ(db->memory_store_for_testing()->entries().size(), 1u);
        ASSERT_TRUE(db->execute("ROLLBACK").ok());
        auto entries = db->memory_store_for_testing()->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.begin()->second.content, "kept before");

        ASSERT_TRUE(db->execute("BEGIN").ok());
        ASSERT_TRUE(db->remember("committed").ok());
        ASSERT_TRUE(db->execute("COMMIT").ok());
        // Forgetting an unknown id succeeds with false rather than an error.
        EXPECT_FALSE(db->forget_memory(99).value());
        // The image is taken after COMMIT, while the handle is still open.
        image = db->export_image().value();
    }
    // A native open and an image both load what was committed.
    for (int route = 0; route < 2; ++route) {
        // Route 0 reads the file, route 1 the exported image. Each then forgets memory 1 in its
        // own handle.
        Result<Database> db = route == 0 ? Database::open(path) : Database::open_image(image, std::nullopt);
        ASSERT_TRUE(db.ok()) << db.error().message();
        std::vector<std::string> contents;
        for (const auto& [id, e] : db->memory_store_for_testing()->entries()) contents.push_back(e.content);
        EXPECT_EQ(contents, (std::vector<std::string>{"kept before", "committed"})) << route;
        ASSERT_TRUE(db->forget_memory(1).value());
        EXPECT_EQ(db->memory_store_for_testing()->entries().count(1), 0u);
    }
    // Only route 0's forget reached the file, so the reopen finds one of the two committed
    // memories.
    Result<Database> reopened = Database::open(path);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->memory_store_for_testing()->entries().size(), 1u);
}

TEST(MemoryOpsTest, RecallRanksByFusedBm25AndRecencyOnAFixedClock) {
    Result<Database> opened = Database::open_in_memory();
    ASSERT_TRUE(opened.ok());
    Database& db = *opened;
    uint64_t now = kNow;
    // The clock reads the local now by reference, so each remember below is dated one day after
    // the previous one.
    db.set_clock_for_testing([&] { return now; });
    ASSERT_TRUE(db.memory_remember("apple pie recipe", 0.8, "").ok());  // 1, oldest
    now += kDay;
    ASSERT_TRUE(db.memory_remember("apple juice", 0.5, "").ok());  // 2
    now += kDay;
    // Its content has no "apple"; the query's "billing" can only meet its "Billing" tag.
    ASSERT_TRUE(db.memory_remember("car repair invoice", 1.0, "Billing").ok());  // 3, tag only
    now += kDay;
    ASSERT_TRUE(db.memory_remember("weather report", 0.2, "").ok());  // 4, no match
    // Recall runs one day after the last store, giving ages of 4, 3, 2 and 1 days for memories 1
    // to 4.
    now += kDay;

    // The limit is 10 and the fusion constant k is 60. Memory 4 matches neither word and is left
    // out, though it is on the recency ranking.
    nlohmann::json r = json_of(db.memory_recall_rrf_json("Apple billing", 10, 60));
    ASSERT_EQ(r.size(), 3u);
    // Recency values: 1: e^(-4/14) 0.8 = 0.601, 2: e^(-3/14) 0.5 = 0.404, 3: e^(-2/14) 1.0 = 0.867,
    // 4: e^(-1/14) 0.2 = 0.186, so recency ranks 3, 1, 2, 4. BM25 of "apple" (df 2 of N 4, average
    // length 10/4): idf ln(1 + 2.5/2.5) = ln 2; entry 1 (length 3) and 2 (length 2).
    const double idf = std::log(2.0);
    // BM25 with k1 = 1.2, b = 0.75 and term frequency 1: idf × 2.2 / (1 + 1.2 × (0.25 + 0.75 ×
    // length / average)).
    auto bm25 = [&](double length) { return idf * 2.2 / (1 + 1.2 * (0.25 + 0.75 * length / 2.5)); };
    // The shorter "apple juice" scores higher, so it takes lexical rank 1.
    ASSERT_GT(bm25(2), bm25(3));  // entry 2 lexical rank 1, entry 1 rank 2
    // Importance is kept as a 32-bit float.
    const double s1 = (1.0 / 62 + 1.0 / 62) * (0.5 + 0.5 * double{0.8f});
    const double s2 = (1.0 / 61 + 1.0 / 63) * (0.5 + 0.5 * 0.5);
    const double s3 = 0.5 / 61 * (0.5 + 0.5 * 1.0);
    // The order follows s1 ≈ 0.02903 > s2 = (1/61 + 1/63) × 0.75 ≈ 0.02420 > s3 = 0.5/61 ≈
    // 0.00820.
    EXPECT_EQ(ids_of(r), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(r[0]["score"].get<double>(), s1);
    EXPECT_DOUBLE_EQ(r[1]["score"].get<double>(), s2);
    EXPECT_DOUBLE_EQ(r[2]["score"].get<double>(), s3);
    // Memory 3 was stored two days after kNow, and it is rendered as UTC text with milliseconds.
    EXPECT_EQ(r[2]["created_at"], "2027-01-17T08:00:00.000Z");
    EXPECT_EQ(r[2]["tags"], nlohmann::json::array({"Billing"}));
    EXPECT_FLOAT_EQ(r[0]["importance"].get<float>(), 0.8f);

    // A limit of 1 cuts the fused list to its best hit.
    EXPECT_EQ(json_of(db.memory_recall_rrf_json("apple", 1, 60)).size(), 1u);
    EXPECT_EQ(json_of(db.recall_json("a b c", 10)), nlohmann::json::array());  // one-letter words only
    // The plain memory_recall_json call gives the same JSON as the fused call with k 60, and the
    // query's case does not matter.
    EXPECT_EQ(json_of(db.memory_recall_json("apple billing", 10)), r);
    Result<std::string> prompt = db.recall_prompt("apple", 5);
    ASSERT_TRUE(prompt.ok());
    // Hits are numbered from 1 in ranked order, one per line, each ending in a newline. Only the
    // two apple memories match "apple".
    EXPECT_EQ(*prompt, "Relevant memories:\n1. apple pie recipe\n2. apple juice\n");
}

TEST(MemoryOpsTest, RecallKeepsStoreOrderBetweenEqualScores) {
    Database db = fresh();
    // Same content under the fixed clock means equal BM25 and equal recency. The expected order 1,
    // 2, 3 shows ties fall back to store order.
    ASSERT_TRUE(db.remember("same words here").ok());
    ASSERT_TRUE(db.remember("same words here").ok());
    ASSERT_TRUE(db.remember("same words here").ok());
    EXPECT_EQ(ids_of(json_of(db.recall_json("words", 10))), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(MemoryOpsTest, SearchFiltersNamespaceSessionAndExpiryAndFusesRankings) {
    Database db = fresh();
    // Namespaces differ only in case for 1, 2 and 5. The results keep the stored spelling "Work".
    store(db, R"({"content":"rust compiler notes","namespace":"Work","session_id":"a","embedding":[1,0,0]})");  // 1
    store(db, R"({"content":"compiler errors explained","namespace":"work","session_id":"b","embedding":[0,1,0]})");  // 2
    store(db, R"({"content":"compiler at home","namespace":"home","embedding":[1,0,0]})");  // 3
    // expires_at equals kNow, and the memory already counts as expired at that instant.
    store(db, R"({"content":"expired compiler memo","namespace":"work","expires_at":1800000000000})");  // 4: expired now
    // A four-component embedding never enters a ranking for a three-component query.
    store(db, R"({"content":"gardening","namespace":"WORK","embedding":[0.9,0.1,0,0]})");  // 5: other length

    auto search = [&](const std::string& request) { return json_of(db.search_memories_json(request)); };
    // 3 is another namespace, 4 has expired and 5 lacks "compiler", which leaves 1 and 2.
    nlohmann::json r = search(R"({"query":"compiler","namespace":"WoRk"})");
    EXPECT_EQ(ids_of(r, "entry"), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(r[0]["entry"]["namespace"], "Work");
    EXPECT_GT(r[0]["lexical_score"].get<double>(), 0);
    // The request has no embedding, so the semantic score stays 0.
    EXPECT_EQ(r[0]["semantic_score"].get<double>(), 0);

    // Adding a session narrows the same namespace to memory 2 alone.
    EXPECT_EQ(ids_of(search(R"({"query":"compiler","namespace":"work","session_id":"b"})"), "entry"),
              (std::vector<uint64_t>{2}));
    // The embedding ranks vectors of its own length only; with both, every ranking a memory is in
    // adds to its score: 2 is the only lexical hit and also in the semantic ranking (third).
    r = search(R"({"embedding":[1,0,0],"namespace":"work"})");
    EXPECT_EQ(ids_of(r, "entry"), (std::vector<uint64_t>{1, 2}));
    // The identical vector [1,0,0] scores exactly 1.0.
    EXPECT_DOUBLE_EQ(r[0]["semantic_score"].get<double>(), 1.0);
    r = search(R"({"query":"errors","embedding":[1,0,0]})");
    EXPECT_EQ(ids_of(r, "entry"), (std::vector<uint64_t>{2, 1, 3}));
    EXPECT_DOUBLE_EQ(r[0]["combined_score"].get<double>(), 1.0 / 62 + 1.0 / 61 + 1.0 / 63);
    EXPECT_DOUBLE_EQ(r[1]["combined_score"].get<double>(), 1.0 / 61 + 1.0 / 61);
    // Neither query nor embedding: every live memory of the filter by recency, then the limit.
    r = search(R"({"namespace":"work","limit":2})");
    EXPECT_EQ(r.size(), 2u);
    // Memory 4 has expired, so even the unranked listing leaves it out.
    for (const auto& hit : r) EXPECT_NE(hit["entry"]["id"], 4);

    // An embedding given as a string is refused, not parsed.
    Result<std::string> bad = db.search_memories_json(R"({"embedding":"1,2"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Constraint violation: Memory search embedding must be an array of numbers");
    nlohmann::json explain = json_of(db.memory_request_json("explain_search", R"({"query":"compiler"})"));
    // With no namespace filter, three memories (1, 2, 3) are lexical hits. Memory 4 also holds
    // "compiler" but is counted as skipped, not as a hit.
    EXPECT_EQ(explain["expired_skipped"], 1);
    EXPECT_EQ(explain["lexical_hits"], 3);
    EXPECT_EQ(explain["query_terms"], nlohmann::json::array({"compiler"}));
}

TEST(MemoryOpsTest, GraphRagExpandsAlongAssociationsBothWaysUpToTheHopLimit) {
    Database db = fresh();
    store(db, R"({"content":"kubernetes outage postmortem","associations":[2]})");  // 1: the seed
    store(db, R"({"content":"load balancer settings","associations":[3]})");         // 2: one hop out
    store(db, R"({"content":"certificate rotation"})");                                // 3: two hops
    store(db, R"({"content":"on-call rota","associations":[1]})");                     // 4: one hop in
    store(db, R"({"content":"unrelated"})");                                           // 5
    // One seed (the best match for the query), then expansion up to hops, with at most 10 results.
    auto ids = [&](uint64_t hops) {
        nlohmann::json r = json_of(db.graph_rag_query_json("kubernetes outage", 1, hops, 10));
        EXPECT_EQ(r["seeds"], nlohmann::json::array({1}));
        std::vector<uint64_t> out = ids_of(r["results"]);
        return out;
    };
    EXPECT_EQ(ids(0), (std::vector<uint64_t>{1}));
    // One hop follows 1's own association to 2, and 4's association back to 1.
    EXPECT_EQ(ids(1), (std::vector<uint64_t>{1, 2, 4}));
    // The second hop reaches 3 through 2, after the one-hop memories.
    EXPECT_EQ(ids(2), (std::vector<uint64_t>{1, 2, 4, 3}));
    // Nothing lies beyond two hops, so a larger hop limit changes nothing.
    EXPECT_EQ(ids(50), ids(2));
}

TEST(MemoryOpsTest, RabitqCodesAndRefusals) {
    nlohmann::json one = json_of(rabitq_quantize_json("[3, -4, 0]", 1));
    // With 1 bit, components 3 and 0 give code 1 and -4 gives 0. Packing puts dimension 0 in the
    // lowest bit: 1 | 0 << 1 | 1 << 2 = 0b101.
    EXPECT_EQ(one["codes"], nlohmann::json::array({1, 0, 1}));
    EXPECT_EQ(one["packed"], nlohmann::json::array({0b101}));
    // The norm is the Euclidean length sqrt(9 + 16) = 5.
    EXPECT_DOUBLE_EQ(one["norm"].get<double>(), 5.0);
    EXPECT_EQ(one["dimensions"], 3);
    EXPECT_DOUBLE_EQ(one["compression_ratio"].get<double>(), 12.0);
    // Unit components 0.6, -0.8, 0 over [-0.8, 0.8] in four steps.
    nlohmann::json two = json_of(rabitq_quantize_json("[3, -4, 0]", 2));
    // 0.6 maps to (0.6 + 0.8) / 1.6 × 3 = 2.625 → 3. -0.8 maps to 0. 0 maps to 1.5 → 2.
    EXPECT_EQ(two["codes"], nlohmann::json::array({3, 0, 2}));
    // Two bits per dimension, lowest first: 3 | 0 << 2 | 2 << 4 = 35.
    EXPECT_EQ(two["packed"], nlohmann::json::array({3 | (0 << 2) | (2 << 4)}));

    // Widths of zero, three and eight bits all get the same refusal.
    for (uint32_t bits : {0u, 3u, 8u}) {
        Result<std::string> r = rabitq_quantize_json("[1]", bits);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Constraint violation: RaBitQ supports 1 or 2 bits per dimension");
    }
    // Refused in turn: an empty vector, a non-number, an object, and 1e999, which overflows a
    // double.
    for (const char* bad : {"[]", "[1, \"a\"]", "{}", "[1e999]"}) EXPECT_FALSE(rabitq_quantize_json(bad, 1).ok()) << bad;
}

TEST(MemoryOpsTest, MemoryRequests) {
    // An empty image opens a new database, here with a three-document budget.
    Result<Database> opened = Database::open_image({}, std::nullopt, [] {
        MemoryConfig c;
        c.max_documents = 3;
        return c;
    }());
    ASSERT_TRUE(opened.ok());
    Database& db = *opened;
    nlohmann::json config = json_of(db.memory_request_json("config", "{}"));
    EXPECT_EQ(config.size(), 10u);
    EXPECT_EQ(config["max_documents"], 3);
    // Config reports ten settings, and ef_search is left at 64.
    EXPECT_EQ(config["ef_search"], 64);

    store(db, R"({"content":"a1","external_id":"src","source_version":"1"})");
    // Same external id but a different session, so this is a new memory rather than a replacement.
    store(db, R"({"content":"a2","external_id":"src","session_id":"x"})");
    store(db, R"({"content":"b"})");
    // A fourth memory exceeds max_documents 3 and is refused.
    Result<uint64_t> over = db.remember("one too many");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "Constraint violation: Memory document budget exceeded");
    EXPECT_EQ(json_of(db.memory_request_json("stats", ""))["documents"], 3);
    EXPECT_EQ(json_of(db.memory_request_json("health", ""))["status"], "ok");

    // forget_source removes every memory with that external id across sessions, listing the ids in
    // ascending order.
    nlohmann::json forgot = json_of(db.memory_request_json("forget_source", R"({"external_id":"src"})"));
    EXPECT_EQ(forgot["forgotten"], 2);
    EXPECT_EQ(forgot["ids"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(db.memory_store_for_testing()->entries().size(), 1u);

    Result<std::string> unknown = db.memory_request_json("compact", "{}");
    ASSERT_FALSE(unknown.ok());
    // An unknown request name is refused with the name quoted.
    EXPECT_EQ(unknown.error().message(), "Constraint violation: Unknown memory request 'compact'");
}

TEST(MemoryOpsTest, QivJsonAgreesWithTheSqlFunctions) {
    Database db = fresh();
    const std::string text = "my card was charged twice for the invoice";
    nlohmann::json classify = json_of(qiv::qiv_classify(text, "billing, technical, infrastructure"));
    // The text is spliced into a single-quoted SQL literal, so it must not contain a quote.
    Result<std::vector<Row>> sql = db.query(
        "SELECT QIV_CLASSIFY('" + text + "', 'billing, technical, infrastructure'), QIV_VERIFY('the server is up', "
        "'the server is up'), QIV_VERIFY('the server is up', 'the cat sleeps')");
    ASSERT_TRUE(sql.ok()) << sql.error().message();
    EXPECT_EQ(classify["label"], (*sql)[0].values[0].text_value());
    EXPECT_EQ(classify["ranked"].size(), 3u);
    // A label list of blanks only gives the label "unknown".
    EXPECT_EQ(json_of(qiv::qiv_classify(text, " , "))["label"], "unknown");
    for (int i = 1; i <= 2; ++i) {
        nlohmann::json verify =
            json_of(qiv::qiv_verify("the server is up", i == 1 ? "the server is up" : "the cat sleeps"));
        // Columns 1 and 2 hold QIV_VERIFY's integer. verified must be true exactly when that
        // integer is 1.
        EXPECT_EQ(verify["verified"].get<bool>(), (*sql)[0].values[i].integer_value() == 1) << i;
    }
}

}  // namespace
}  // namespace quorvel
