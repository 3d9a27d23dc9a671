#include "sql/catalog/catalog.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "btree/btree.h"
#include "btree/page.h"
#include "pager/pager.h"
#include "sql/executor/system_tables.h"
#include "traits/text.h"
#include "unicode/unicode.h"

namespace quorvel {

namespace {

std::string_view payload_text(const LeafCell& cell) {
    return std::string_view(reinterpret_cast<const char*>(cell.payload.data()), cell.payload.size());
}

// The key of the first record, in key order, that reads as a Def named `name` (ASCII case
// folded); records of other kinds and unreadable ones are passed over.
template <typename Def>
Result<std::optional<uint64_t>> find_record(Pager& pager, std::string_view name) {
    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> records, btree_scan(pager, kCatalogRoot));
    for (const LeafCell& cell : records) {
        Result<Def> def = Def::deserialize(payload_text(cell));
        if (def.ok() && ascii_iequals(def->name, name)) return std::optional<uint64_t>(cell.row_id);
    }
    return std::optional<uint64_t>();
}

template <typename Map>
auto* find_in(Map& map, std::string_view name) {
    auto it = map.find(catalog_key(name));
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::string catalog_key(std::string_view name) { return unicode::to_lower(name); }

uint64_t CatalogVersion::next() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<size_t> TableDef::column_index(std::string_view column) const {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (ascii_iequals(columns[i].name, column)) return i;
    }
    return std::nullopt;
}

void TableDef::advance_past(uint64_t row_id) {
    if (row_id == UINT64_MAX) {
        row_ids_exhausted = true;
    } else if (row_id >= next_row_id) {
        next_row_id = row_id + 1;
    }
}

Status refresh_file_header(Pager& pager) {
    FileHeader& h = pager.header();
    h.set_schema_counter(h.schema_counter() + 1);  // wraps to 0 after its largest value
    return pager.write_header_page();
}

bool Catalog::takes_row_ids(std::string_view key) { return !is_engine_table_key(key) || key == kTimeTravelTable; }

Result<Catalog> Catalog::load(Pager& pager) {
    Catalog catalog;
    QV_ASSIGN_OR_RETURN(PageImage page1, pager.read_page(kCatalogRoot));
    const std::span<const uint8_t> after_header = std::span<const uint8_t>(page1).subspan(kFileHeaderBytes);
    if (std::all_of(after_header.begin(), after_header.end(), [](uint8_t b) { return b == 0; })) {
        // A new database: the catalog tree starts as an empty leaf.
        PageImage copy = page1;
        QV_TRY(init_table_leaf_page(copy, kCatalogRoot));
        QV_TRY(pager.write_page(kCatalogRoot, copy));
        return catalog;
    }
    // Anything else must be a catalog tree; formatting it would lose its records.
    QV_TRY(parse_page_header(after_header));

    QV_ASSIGN_OR_RETURN(std::vector<LeafCell> records, btree_scan(pager, kCatalogRoot));
    for (const LeafCell& cell : records) {
        std::optional<CatalogRecord> record = read_catalog_record(payload_text(cell));
        if (!record) continue;  // stays in the tree; its key may be taken again
        catalog.next_record_id_ = std::max(catalog.next_record_id_, cell.row_id + 1);
        if (auto* t = std::get_if<TableDef>(&*record)) {
            std::string key = catalog_key(t->name);
            catalog.tables_.insert_or_assign(std::move(key), std::move(*t));
        } else if (auto* v = std::get_if<ViewDef>(&*record)) {
            std::string key = catalog_key(v->name);
            catalog.views_.insert_or_assign(std::move(key), std::move(*v));
        } else {
            IndexDef& i = std::get<IndexDef>(*record);
            std::string key = catalog_key(i.name);
            catalog.indexes_.insert_or_assign(std::move(key), std::move(i));
        }
    }
    // Row ids never repeat: whatever the record says (its value is that of its last write),
    // new ids continue past the largest stored row.
    for (auto& [key, table] : catalog.tables_) {
        if (!takes_row_ids(key)) continue;
        QV_ASSIGN_OR_RETURN(std::optional<uint64_t> largest, btree_max_key(pager, table.root_page));
        if (largest) table.advance_past(*largest);
    }
    return catalog;
}

bool Catalog::has_table(std::string_view name) const { return get_table(name) != nullptr; }

const TableDef* Catalog::get_table(std::string_view name) const {
    return const_cast<Catalog*>(this)->find_table(name);
}

TableDef* Catalog::get_table_mut(std::string_view name) {
    version_.renew();
    return find_table(name);
}

void Catalog::advance_row_ids_past(std::string_view table, uint64_t row_id) {
    if (TableDef* def = find_table(table)) def->advance_past(row_id);
}

TableDef* Catalog::find_table(std::string_view name) {
    // Statements mostly pass a name that already is its key.
    auto it = tables_.find(std::string(name));
    if (it != tables_.end()) return &it->second;
    // Lower-case ASCII is its own key: a miss stays a miss without folding (a frequent case:
    // every row change asks after the history table, which mostly does not exist).
    const bool already_key = std::none_of(name.begin(), name.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0x80) != 0 || (c >= 'A' && c <= 'Z');
    });
    if (already_key) return nullptr;
    return find_in(tables_, name);
}

Status Catalog::add_record(Pager& pager, std::string json) {
    const uint64_t key = next_record_id_++;  // stays advanced even when a later step fails
    QV_TRY(btree_insert(pager, kCatalogRoot, key, bytes_of(json)));
    return refresh_file_header(pager);
}

template <typename Def>
Result<bool> Catalog::drop(Pager& pager, std::unordered_map<std::string, Def>& map, std::string_view name) {
    version_.renew();
    auto it = map.find(catalog_key(name));
    if (it == map.end()) return false;
    const std::string dropped = std::move(it->second.name);
    map.erase(it);
    // The header is refreshed even when no record is found.
    QV_ASSIGN_OR_RETURN(std::optional<uint64_t> key, find_record<Def>(pager, dropped));
    if (key) QV_TRY(btree_delete(pager, kCatalogRoot, *key));
    QV_TRY(refresh_file_header(pager));
    return true;
}

Status Catalog::create_table(Pager& pager, TableDef def) {
    version_.renew();
    std::string key = catalog_key(def.name);
    if (tables_.count(key)) return EngineError::table_exists(def.name);
    if (is_engine_table_key(key)) {
        // A user table there would hold row records where the engine's own records are expected.
        return reserved_table_error(def.name);
    }
    QV_TRY(add_record(pager, def.serialize()));
    tables_.insert_or_assign(std::move(key), std::move(def));
    return ok_status();
}

Status Catalog::create_engine_table(Pager& pager, TableDef def) {
    version_.renew();
    std::string key = catalog_key(def.name);
    if (!is_engine_table_key(key)) return EngineError::internal("create_engine_table names another table");
    if (tables_.count(key)) return EngineError::table_exists(def.name);
    QV_TRY(add_record(pager, def.serialize()));
    tables_.insert_or_assign(std::move(key), std::move(def));
    return ok_status();
}

Result<bool> Catalog::drop_table(Pager& pager, std::string_view name) { return drop(pager, tables_, name); }

bool Catalog::has_view(std::string_view name) const { return get_view(name) != nullptr; }

const ViewDef* Catalog::get_view(std::string_view name) const { return find_in(views_, name); }

Status Catalog::create_view(Pager& pager, ViewDef def) {
    // A view's name takes the place of a table's in the plans of statements that read it.
    version_.renew();
    std::string key = catalog_key(def.name);
    if (tables_.count(key)) {
        return EngineError::sentence(EngineError::Kind::TableExists,
                                     fmt::format("Table with name '{}' already exists", def.name));
    }
    if (views_.count(key)) {
        return EngineError::sentence(EngineError::Kind::TableExists, fmt::format("View '{}' already exists", def.name));
    }
    QV_TRY(add_record(pager, def.serialize()));
    views_.insert_or_assign(std::move(key), std::move(def));
    return ok_status();
}

Result<bool> Catalog::drop_view(Pager& pager, std::string_view name) { return drop(pager, views_, name); }

bool Catalog::has_index(std::string_view name) const { return get_index(name) != nullptr; }

const IndexDef* Catalog::get_index(std::string_view name) const { return find_in(indexes_, name); }

Status Catalog::create_index(Pager& pager, IndexDef def) {
    version_.renew();
    std::string key = catalog_key(def.name);
    if (indexes_.count(key)) {
        return EngineError::sentence(EngineError::Kind::TableExists, fmt::format("Index '{}' already exists", def.name));
    }
    QV_TRY(add_record(pager, def.serialize()));
    indexes_.insert_or_assign(std::move(key), std::move(def));
    return ok_status();
}

Result<bool> Catalog::drop_index(Pager& pager, std::string_view name) { return drop(pager, indexes_, name); }

const IndexDef* Catalog::find_index_on_column(std::string_view table, std::string_view column) const {
    for (const auto& [key, index] : indexes_) {
        if (ascii_iequals(index.table, table) && ascii_iequals(index.column, column)) return &index;
    }
    return nullptr;
}

std::vector<TableDef> Catalog::all_tables() const {
    std::vector<TableDef> out;
    out.reserve(tables_.size());
    for (const auto& [key, table] : tables_) out.push_back(table);
    return out;
}

std::vector<IndexDef> Catalog::all_indexes() const {
    std::vector<IndexDef> out;
    out.reserve(indexes_.size());
    for (const auto& [key, index] : indexes_) out.push_back(index);
    return out;
}

const TableStats* Catalog::table_stats(std::string_view table) const { return find_in(stats_, table); }

void Catalog::set_table_stats(std::string_view table, TableStats stats) {
    // Plans chose their access paths by the figures this replaces.
    version_.renew();
    stats_.insert_or_assign(catalog_key(table), std::move(stats));
}

Status Catalog::rewrite_table(Pager& pager, std::string_view name, const TableDef& changed) {
    QV_ASSIGN_OR_RETURN(std::optional<uint64_t> key, find_record<TableDef>(pager, name));
    if (key) {
        QV_TRY(btree_delete(pager, kCatalogRoot, *key));
        QV_TRY(btree_insert(pager, kCatalogRoot, *key, bytes_of(changed.serialize())));
    }
    return refresh_file_header(pager);
}

Result<uint64_t> Catalog::take_row_id(std::string_view table) {
    TableDef* def = find_table(table);
    if (!def) return EngineError::table_not_found(std::string(table));
    if (def->row_ids_exhausted) {
        return EngineError::constraint(fmt::format("Row id space of table '{}' is exhausted", table));
    }
    const uint64_t id = def->next_row_id;
    def->advance_past(id);
    return id;
}

}  // namespace quorvel
