// The agent-memory operations of the handle: changes write their "__sys_memory" rows with a
// statement's atomicity before the store follows; reads rank the store as it stands.
#include <mutex>

#include <fmt/format.h>

#include "btree/btree.h"
#include "database.h"
#include "memory/memory_indexes.h"
#include "memory/memory_record.h"
#include "memory/memory_search.h"
#include "sql/executor/system_tables.h"
#include "traits/json.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

// The reciprocal-rank-fusion constant used by the recall calls and reported by `explain_search`.
constexpr double kRecallK = 60.0;
// The importance a memory gets when its document or caller gives none.
constexpr float kDefaultImportance = 0.5f;

EngineError field_error(std::string_view key, std::string_view what) {
    return EngineError::constraint(fmt::format("Memory document field '{}' must be {}", key, what));
}

// An absent key or a JSON null both give an empty optional, so null is the same as leaving the
// field out. Any value that is not a string is refused.
Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return field_error(key, "text");
    return std::optional<std::string>(it->get<std::string>());
}

// A stored document's fields; ids, times and revision are the store's to set.
Result<MemoryEntry> parse_memory_document(std::string_view json_text) {
    // Only the keys looked up below are read; any other key in the document is ignored, including
    // ids and times.
    QV_ASSIGN_OR_RETURN(nlohmann::json j, parse_json(json_text));
    if (!j.is_object()) return EngineError::constraint("Memory document must be a JSON object");
    MemoryEntry e;
    e.importance = kDefaultImportance;
    auto content = j.find("content");
    // `content` is the only required field, and it must be a string.
    if (content == j.end() || !content->is_string()) return field_error("content", "text");
    e.content = content->get<std::string>();
    QV_ASSIGN_OR_RETURN(e.namespace_, optional_text(j, "namespace"));
    QV_ASSIGN_OR_RETURN(e.session_id, optional_text(j, "session_id"));
    QV_ASSIGN_OR_RETURN(e.external_id, optional_text(j, "external_id"));
    QV_ASSIGN_OR_RETURN(e.source_version, optional_text(j, "source_version"));
    QV_ASSIGN_OR_RETURN(e.embedding_model, optional_text(j, "embedding_model"));
    if (auto v = j.find("embedding"); v != j.end() && !v->is_null()) {
        if (!v->is_array()) return field_error("embedding", "an array of numbers");
        std::vector<float> vector;
        vector.reserve(v->size());
        for (const auto& x : *v) {
            if (!x.is_number()) return field_error("embedding", "an array of numbers");
            // Each number is read as a double and narrowed to float, so large or precise values
            // lose precision.
            vector.push_back(static_cast<float>(x.get<double>()));
        }
        e.vector = std::move(vector);
    }
    if (auto tags = j.find("tags"); tags != j.end() && !tags->is_null()) {
        if (!tags->is_array()) return field_error("tags", "an array of texts");
        for (const auto& t : *tags) {
            if (!t.is_string()) return field_error("tags", "an array of texts");
            e.tags.push_back(t.get<std::string>());
        }
    }
    if (auto imp = j.find("importance"); imp != j.end() && !imp->is_null()) {
        if (!imp->is_number()) return field_error("importance", "a number");
        e.importance = static_cast<float>(imp->get<double>());
    }
    if (auto exp = j.find("expires_at"); exp != j.end() && !exp->is_null()) {
        // Negative or fractional numbers are refused here, since only unsigned integers pass.
        if (!exp->is_number_unsigned()) return field_error("expires_at", "an unsigned integer");
        e.expires_at = exp->get<uint64_t>();
    }
    if (auto assoc = j.find("associations"); assoc != j.end() && !assoc->is_null()) {
        if (!assoc->is_array()) return field_error("associations", "an array of ids");
        for (const auto& a : *assoc) {
            if (!a.is_number_unsigned()) return field_error("associations", "an array of ids");
            e.associations.push_back(a.get<uint64_t>());
        }
    }
    return e;
}

// Gives a new memory its id, times and revision (an external id already stored under the same
// namespace and session keeps that memory's id and creation time, one revision on), then checks
// it against the store.
Result<MemoryEntry> complete_new_memory(const MemoryStore& store, MemoryEntry e, uint64_t now_ms) {
    // Every time field starts at `now_ms`. A replaced memory keeps its old creation time and
    // access count but has its access and update times reset.
    e.timestamp = now_ms;
    e.last_accessed = now_ms;
    e.updated_at = now_ms;
    e.revision = 1;
    // The store's next id is taken by default; a match on the external-id key below overrides it.
    e.id = store.next_id();
    if (std::optional<ExternalIdKey> key = external_id_key(e)) {
        auto held = store.indexes().external_ids().find(*key);
        if (held != store.indexes().external_ids().end()) {
            const MemoryEntry& old = store.entries().at(held->second);
            e.id = old.id;
            e.timestamp = old.timestamp;
            e.access_count = old.access_count;
            // Replacing a memory at revision 3 stores revision 4 under the same id.
            e.revision = old.revision + 1;
        }
    }
    // The hash is computed only after every field is final, so it always matches the stored
    // content.
    e.content_hash = memory_content_hash(e.content);
    QV_TRY(validate_memory_entry(store, e));
    return e;
}

// The plan that stores one new memory made from `document`; its id is the answer. `Change` is
// the handle's own change type, named by the members that call this.
template <typename Change>
auto plan_new_memory(const MemoryEntry& document) {
    // `document` is captured by reference, so the plan must run while it lives. The callers here
    // pass it straight to `change_memories`, which runs it at once. The plan copies the document
    // before completing it.
    return [&document](const MemoryStore& store, uint64_t now) -> Result<Change> {
        QV_ASSIGN_OR_RETURN(MemoryEntry e, complete_new_memory(store, document, now));
        Change change;
        change.answer = e.id;
        change.puts.push_back(std::move(e));
        return change;
    };
}

// Splits a comma-separated list and drops blank items. For example, "a, ,b," gives ["a","b"] and
// "" gives nothing. The loop runs while start <= size so that the last item, the one after the
// final comma, is still read.
std::vector<std::string> split_tags(std::string_view tags) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= tags.size()) {
        size_t comma = tags.find(',', start);
        if (comma == std::string_view::npos) comma = tags.size();
        std::string_view tag = trim_white_space(tags.substr(start, comma - start));
        if (!tag.empty()) out.emplace_back(tag);
        start = comma + 1;
    }
    return out;
}

void write_config(JsonWriter& w, const MemoryConfig& c) {
    // The keys are written in this fixed order.
    const std::pair<const char*, uint64_t> fields[] = {
        {"max_documents", c.max_documents},       {"max_estimated_bytes", c.max_estimated_bytes},
        {"max_document_bytes", c.max_document_bytes}, {"max_vector_dimensions", c.max_vector_dimensions},
        {"max_vector_spaces", c.max_vector_spaces}, {"max_batch_documents", c.max_batch_documents},
        {"max_candidates", c.max_candidates},     {"hnsw_m", c.hnsw_m},
        {"ef_construction", c.ef_construction},   {"ef_search", c.ef_search}};
    w.begin_object();
    for (const auto& [name, value] : fields) {
        w.key(name);
        w.unsigned_integer(value);
    }
    w.end_object();
}

}  // namespace

uint64_t Database::now_ms() const {
    // A clock set for testing takes precedence over the platform's wall clock.
    if (parts_->clock) return parts_->clock();
    return platform::default_platform().unix_time_millis();
}

void Database::set_clock_for_testing(std::function<uint64_t()> now_ms) const { parts_->clock = std::move(now_ms); }

// Runs `plan` against the loaded store and applies the change it returns. The rows in
// "__sys_memory" are written inside a statement savepoint first, and the in-memory store is
// updated only after that write succeeds. It returns the plan's answer, and returns it without
// writing anything when the plan changes nothing.
Result<uint64_t> Database::change_memories(
    const std::function<Result<MemoryChange>(const MemoryStore&, uint64_t now_ms)>& plan) const {
    std::unique_lock pager_lock(parts_->pager->lock);
    std::unique_lock executor_lock(parts_->executor->lock);
    Pager& pager = parts_->pager->pager;
    Executor& executor = parts_->executor->executor;
    QV_TRY(ensure_current_state(executor, pager));
    // The store has to be loaded before the plan runs, because the plan reads it.
    QV_TRY(load_memory_store(pager, executor));

    MemoryChange change;
    {
        // The plan runs under a shared memory lock, so readers may run alongside it; nothing
        // changes until the rows below are written.
        std::shared_lock memory_lock(parts_->memory->lock);
        QV_ASSIGN_OR_RETURN(change, plan(*parts_->memory->state.store, now_ms()));
    }
    if (change.puts.empty() && change.removes.empty()) return change.answer;

    // Cleared before the savepoint so that the value read afterwards reflects only this write.
    executor.rolled_back = PagerRollback::None;
    Result<std::vector<Row>> written = rows_in_statement_savepoint(executor, pager, [&]() -> Result<std::vector<Row>> {
        QV_ASSIGN_OR_RETURN(uint32_t root, ensure_memory_table(executor.catalog, pager));
        // In the table, removes are applied before puts, the same order used for the store below.
        for (uint64_t id : change.removes) QV_TRY(btree_delete(pager, root, id));
        for (const MemoryEntry& e : change.puts) {
            const std::string text = memory_entry_to_json(e);
            QV_TRY(btree_insert(pager, root, e.id,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
        }
        return std::vector<Row>{};
    });
    const PagerRollback rolled_back = executor.rolled_back;
    executor.rolled_back = PagerRollback::None;
    if (!written.ok()) {
        // Both locks are released before `flush_pending_changes` runs. It runs only when the
        // failure rolled back the whole transaction, not just the savepoint.
        executor_lock.unlock();
        pager_lock.unlock();
        if (rolled_back == PagerRollback::Transaction) flush_pending_changes(false);
        return std::move(written).error();
    }

    // The rows are written; the store follows, copied first when a reader still holds it.
    bool followed = true;
    {
        std::unique_lock memory_lock(parts_->memory->lock);
        std::shared_ptr<MemoryStore>& store = parts_->memory->state.store;
        // When another holder still shares the store pointer, the changes go into a copy. The old
        // store that holder sees stays unchanged.
        if (store.use_count() > 1) store = std::make_shared<MemoryStore>(*store);
        for (uint64_t id : change.removes) store->remove_entry(id);
        // The && short-circuits: after the first entry that fails to load, no later entry is
        // loaded, and the reload below replaces the store.
        for (MemoryEntry& e : change.puts) followed = followed && store->load_entry(std::move(e)).ok();
    }
    // Checked before writing, so this does not happen; if it did, the table is the truth.
    if (!followed) QV_TRY(reload_memory_store(pager, executor));
    return change.answer;
}

Result<uint64_t> Database::store_memory_json(std::string_view document_json) const {
    QV_ASSIGN_OR_RETURN(MemoryEntry document, parse_memory_document(document_json));
    return change_memories(plan_new_memory<MemoryChange>(document));
}

Result<uint64_t> Database::remember(std::string_view content) const {
    return memory_remember(content, kDefaultImportance, "");
}

// `importance` is narrowed to float, and `tags` is split with `split_tags`.
Result<uint64_t> Database::memory_remember(std::string_view content, double importance, std::string_view tags) const {
    MemoryEntry document;
    document.content = std::string(content);
    document.importance = static_cast<float>(importance);
    document.tags = split_tags(tags);
    return change_memories(plan_new_memory<MemoryChange>(document));
}

// The plan answers 1 only when the id is present. An unknown id yields an empty change, so nothing
// is written and the answer is false.
Result<bool> Database::forget_memory(uint64_t id) const {
    QV_ASSIGN_OR_RETURN(uint64_t forgotten,
                        change_memories([&](const MemoryStore& store, uint64_t) -> Result<MemoryChange> {
                            MemoryChange change;
                            if (store.entries().count(id) != 0) {
                                change.removes.push_back(id);
                                change.answer = 1;
                            }
                            return change;
                        }));
    return forgotten != 0;
}

Result<std::string> Database::memory_recall_rrf_json(std::string_view query, uint64_t limit, double rrf_k) const {
    // The time is read before the store is loaded, so it reflects the moment of the call.
    const uint64_t now = now_ms();
    QV_TRY(ensure_memory_loaded());
    std::shared_lock lock(parts_->memory->lock);
    const MemoryStore& store = *parts_->memory->state.store;
    return recall_hits_to_json(store, recall_memories(store, query, limit, rrf_k, now));
}

Result<std::string> Database::memory_recall_json(std::string_view query, uint64_t limit) const {
    return memory_recall_rrf_json(query, limit, kRecallK);
}

Result<std::string> Database::recall_json(std::string_view query, uint64_t limit) const {
    return memory_recall_rrf_json(query, limit, kRecallK);
}

Result<std::string> Database::recall_prompt(std::string_view query, uint64_t limit) const {
    const uint64_t now = now_ms();
    QV_TRY(ensure_memory_loaded());
    std::shared_lock lock(parts_->memory->lock);
    const MemoryStore& store = *parts_->memory->state.store;
    return recall_hits_to_prompt(store, recall_memories(store, query, limit, kRecallK, now));
}

// A malformed request is refused before the store is loaded.
Result<std::string> Database::search_memories_json(std::string_view search_json) const {
    QV_ASSIGN_OR_RETURN(MemorySearchRequest request, parse_memory_search_request(search_json));
    const uint64_t now = now_ms();
    QV_TRY(ensure_memory_loaded());
    std::shared_lock lock(parts_->memory->lock);
    const MemoryStore& store = *parts_->memory->state.store;
    return search_hits_to_json(store, search_memories(store, request, now).hits);
}

Result<std::string> Database::graph_rag_query_json(std::string_view query, uint64_t top_seeds, uint64_t max_hops,
                                                   uint64_t limit) const {
    const uint64_t now = now_ms();
    QV_TRY(ensure_memory_loaded());
    std::shared_lock lock(parts_->memory->lock);
    const MemoryStore& store = *parts_->memory->state.store;
    return graph_rag_to_json(store, graph_rag_query(store, query, top_seeds, max_hops, limit, now));
}

Result<std::string> Database::memory_request_json(std::string_view operation, std::string_view payload_json) const {
    std::string out;
    JsonWriter w(out);
    // Removes every memory with the given external id. An optional source version and session id
    // narrow the match by exact equality, and a namespace narrows it ignoring case. It replies
    // with the count and ids removed; when none match, nothing is written and the reply is
    // {"forgotten":0,"ids":[]}.
    if (operation == "forget_source") {
        QV_ASSIGN_OR_RETURN(nlohmann::json payload, parse_json(payload_json));
        if (!payload.is_object()) return EngineError::constraint("Memory request payload must be a JSON object");
        QV_ASSIGN_OR_RETURN(std::optional<std::string> external_id, optional_text(payload, "external_id"));
        QV_ASSIGN_OR_RETURN(std::optional<std::string> source_version, optional_text(payload, "source_version"));
        QV_ASSIGN_OR_RETURN(std::optional<std::string> namespace_, optional_text(payload, "namespace"));
        QV_ASSIGN_OR_RETURN(std::optional<std::string> session_id, optional_text(payload, "session_id"));
        // Without an external id the request is refused. Because of this, memories that have no
        // external id can never match below.
        if (!external_id) return field_error("external_id", "text");
        std::vector<uint64_t> ids;
        QV_TRY(change_memories([&](const MemoryStore& store, uint64_t) -> Result<MemoryChange> {
            MemoryChange change;
            const std::optional<std::string> folded =
                namespace_ ? std::optional<std::string>(unicode::to_lower(*namespace_)) : std::nullopt;
            for (const auto& [id, e] : store.entries()) {
                if (e.external_id != external_id) continue;
                if (source_version && e.source_version != source_version) continue;
                if (folded && (!e.namespace_ || unicode::to_lower(*e.namespace_) != *folded)) continue;
                if (session_id && e.session_id != session_id) continue;
                change.removes.push_back(id);
            }
            // The ids are copied out of the plan because `change` itself stays inside
            // `change_memories`.
            ids = change.removes;
            change.answer = change.removes.size();
            return change;
        }));
        w.begin_object();
        w.key("forgotten");
        w.unsigned_integer(ids.size());
        w.key("ids");
        w.begin_array();
        for (uint64_t id : ids) w.unsigned_integer(id);
        w.end_array();
        w.end_object();
        return out;
    }
    // Runs a search and reports its counters and query terms next to its hits, so the ranking can
    // be inspected.
    if (operation == "explain_search") {
        QV_ASSIGN_OR_RETURN(MemorySearchRequest request, parse_memory_search_request(payload_json));
        const uint64_t now = now_ms();
        QV_TRY(ensure_memory_loaded());
    std::shared_lock lock(parts_->memory->lock);
        const MemoryStore& store = *parts_->memory->state.store;
        const MemorySearchOutcome outcome = search_memories(store, request, now);
        w.begin_object();
        w.key("query_terms");
        w.begin_array();
        for (const std::string& t : outcome.query_terms) w.string(t);
        w.end_array();
        w.key("filtered");
        w.unsigned_integer(outcome.filtered);
        w.key("expired_skipped");
        w.unsigned_integer(outcome.expired_skipped);
        w.key("lexical_hits");
        w.unsigned_integer(outcome.lexical_hits);
        w.key("semantic_hits");
        w.unsigned_integer(outcome.semantic_hits);
        w.key("rrf_k");
        // `kRecallK` (60.0) is written as the integer 60.
        w.unsigned_integer(static_cast<uint64_t>(kRecallK));
        w.key("results");
        w.raw(search_hits_to_json(store, outcome.hits));
        w.end_object();
        return out;
    }
    // An unknown operation is refused before the store is loaded.
    if (operation != "config" && operation != "stats" && operation != "health") {
        return EngineError::constraint(fmt::format("Unknown memory request '{}'", operation));
    }
    const uint64_t now = now_ms();
    QV_TRY(ensure_memory_loaded());
    std::shared_lock lock(parts_->memory->lock);
    const MemoryStore& store = *parts_->memory->state.store;
    const MemoryConfig& config = store.config();
    if (operation == "config") {
        write_config(w, config);
        return out;
    }
    const uint64_t documents = store.entries().size();
    const uint64_t bytes = store.indexes().estimated_bytes();
    w.begin_object();
    if (operation == "stats") {
        w.key("documents");
        w.unsigned_integer(documents);
        w.key("estimated_bytes");
        w.unsigned_integer(bytes);
        w.key("terms");
        w.unsigned_integer(store.text_index().postings().size());
        w.key("total_terms");
        w.unsigned_integer(store.text_index().total_length());
        w.key("vector_spaces");
        w.unsigned_integer(store.indexes().vector_spaces().size());
        w.key("next_id");
        w.unsigned_integer(store.next_id());
    } else {
        uint64_t expired = 0;
        // A memory counts as expired once its `expires_at` is at or before now; a memory with no
        // expiry never counts.
        for (const auto& [id, e] : store.entries()) expired += e.expires_at && *e.expires_at <= now ? 1 : 0;
        w.key("status");
        // The limits are inclusive: with `max_documents` set to 1000, exactly 1000 documents is
        // "ok" and 1001 is "over_budget". Exceeding either limit gives "over_budget".
        w.string(documents <= config.max_documents && bytes <= config.max_estimated_bytes ? "ok" : "over_budget");
        w.key("documents");
        w.unsigned_integer(documents);
        w.key("max_documents");
        w.unsigned_integer(config.max_documents);
        w.key("estimated_bytes");
        w.unsigned_integer(bytes);
        w.key("max_estimated_bytes");
        w.unsigned_integer(config.max_estimated_bytes);
        w.key("expired");
        w.unsigned_integer(expired);
    }
    w.end_object();
    return out;
}

}  // namespace quorvel
