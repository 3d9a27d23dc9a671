#include "sql/executor/index_postings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "btree/btree.h"
#include "pager/pager.h"
#include "sql/catalog/catalog.h"
#include "sql/executor/hash_value.h"
#include "traits/json.h"
#include "traits/record_reader.h"
#include "traits/row.h"
#include "traits/text.h"

namespace quorvel {

namespace {

// Equality inside a bucket: same kind; Real and Vector components by IEEE equality.
bool same_posting_value(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    return a.is_null() || a.partial_eq(b);
}

// Whether two values write the same posting JSON: same kind and the same bytes (a Real's bits).
bool same_stored_posting(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (const double* x = a.if_real()) {
        const double y = b.real_value();
        return std::memcmp(x, &y, sizeof y) == 0;
    }
    if (a.is_vector()) {
        const Value::Vector &x = a.vector_value(), &y = b.vector_value();
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
    }
    return a.is_null() || a.partial_eq(b);
}

Status read_posting_value(RecordReader& r, void* record) {
    static constexpr RecordVariant kVariants[] = {
        {"Null", true}, {"Integer", false}, {"Real", false}, {"Text", false}, {"Blob", false}, {"Vector", false},
    };
    Value& out = static_cast<IndexPostingEntry*>(record)->value;
    size_t index = 0;
    return r.read_variant("Value", kVariants, index, [&](size_t i) -> Status {
        switch (static_cast<ValueKind>(i)) {
            case ValueKind::Integer: {
                int64_t x = 0;
                QV_TRY(r.read(x));
                out = Value::integer(x);
                return ok_status();
            }
            case ValueKind::Real: {
                double x = 0;
                QV_TRY(r.read(x));
                out = Value::real(x);
                return ok_status();
            }
            case ValueKind::Text: {
                std::string s;
                QV_TRY(r.read(s));
                out = Value::text(std::move(s));
                return ok_status();
            }
            case ValueKind::Blob: {
                Value::Blob b;
                QV_TRY(r.read(b));
                out = Value::blob(std::move(b));
                return ok_status();
            }
            case ValueKind::Vector: {
                Value::Vector v;
                QV_TRY(r.read(v));
                out = Value::vector(std::move(v));
                return ok_status();
            }
            case ValueKind::Null: break;
        }
        out = Value();
        return ok_status();
    });
}

}  // namespace

namespace {

// The bucket JSON is written as text around each value's own JSON: every insert writes a
// bucket, and the general writer's per-call work showed in their profile.
void append_posting(std::string& out, const Value& value, std::span<const uint64_t> row_ids) {
    out += "{\"value\":";
    // Text and Integer, the kinds most indexed, are written as Value::serialize writes them
    // without the writer's steps; the other kinds go through it.
    if (value.kind() == ValueKind::Text) {
        out += "{\"Text\":";
        append_json_string(out, value.text_value());
        out += '}';
    } else if (const int64_t* i = value.if_integer()) {
        out += "{\"Integer\":";
        char digits[24];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, *i);
        out.append(digits, r.ptr);
        out += '}';
    } else {
        JsonWriter w(out);
        value.serialize(w);
    }
    out += ",\"row_ids\":[";
    for (size_t i = 0; i < row_ids.size(); ++i) {
        if (i > 0) out += ',';
        char digits[24];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, row_ids[i]);
        out.append(digits, r.ptr);
    }
    out += "]}";
}

constexpr std::string_view kBucketStart = "{\"entries\":[";
constexpr std::string_view kBucketEnd = "]}";

char* put(char* at, std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
}

bool needs_json_escape(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    return false;
}

// The bucket {value, [row id]} of a new key, as IndexBucket::to_json writes it, laid out in
// `small` when it fits and else in `large`. A Text without bytes to escape or an Integer, the
// values most indexed, is written in one piece: this runs for every posting of a fresh value.
std::string_view new_bucket_json(const Value& value, uint64_t row_id, std::span<char> small, std::string& large) {
    static constexpr std::string_view kTextStart = "{\"entries\":[{\"value\":{\"Text\":\"";
    static constexpr std::string_view kTextEnd = "\"},\"row_ids\":[";
    static constexpr std::string_view kIntegerStart = "{\"entries\":[{\"value\":{\"Integer\":";
    static constexpr std::string_view kIntegerEnd = "},\"row_ids\":[";
    static constexpr std::string_view kEnd = "]}]}";
    char id[24];
    const std::string_view id_digits(id, static_cast<size_t>(std::to_chars(id, id + sizeof id, row_id).ptr - id));
    std::string_view start, body, end;
    char number[24];
    if (const std::string* text = value.if_text(); text != nullptr && !needs_json_escape(*text)) {
        start = kTextStart;
        body = *text;
        end = kTextEnd;
    } else if (const int64_t* i = value.if_integer()) {
        start = kIntegerStart;
        body = std::string_view(number, static_cast<size_t>(std::to_chars(number, number + sizeof number, *i).ptr - number));
        end = kIntegerEnd;
    } else {
        const uint64_t ids[] = {row_id};
        large.assign(kBucketStart);
        append_posting(large, value, ids);
        large += kBucketEnd;
        return large;
    }
    const size_t length = start.size() + body.size() + end.size() + id_digits.size() + kEnd.size();
    char* out = small.data();
    if (length > small.size()) {
        large.resize(length);
        out = large.data();
    }
    char* at = put(out, start);
    at = put(at, body);
    at = put(at, end);
    at = put(at, id_digits);
    put(at, kEnd);
    return std::string_view(out, length);
}

}  // namespace

void IndexPostingEntry::serialize(JsonWriter& w) const {
    std::string json;
    append_posting(json, value, row_ids);
    w.raw(json);
}

Status read_json(RecordReader& r, IndexPostingEntry& e) {
    static constexpr RecordField kFields[] = {
        {"value", true, &read_posting_value},
        record_field<&IndexPostingEntry::row_ids>("row_ids"),
    };
    return r.read_struct("IndexPostingEntry", kFields, &e);
}

Status read_json(RecordReader& r, IndexBucket& b) {
    static constexpr RecordField kFields[] = {record_field<&IndexBucket::entries>("entries")};
    return r.read_struct("IndexBucket", kFields, &b);
}

void IndexBucket::add_row_id(Value value, uint64_t row_id) {
    for (IndexPostingEntry& e : entries) {
        if (!same_posting_value(e.value, value)) continue;
        if (std::find(e.row_ids.begin(), e.row_ids.end(), row_id) == e.row_ids.end()) e.row_ids.push_back(row_id);
        return;
    }
    entries.push_back(IndexPostingEntry{std::move(value), {row_id}});
}

const std::vector<uint64_t>* IndexBucket::row_ids_for(const Value& value) const {
    for (const IndexPostingEntry& e : entries) {
        if (same_posting_value(e.value, value)) return &e.row_ids;
    }
    return nullptr;
}

bool IndexBucket::remove_row_id(const Value& value, uint64_t row_id) {
    bool removed = false;
    for (IndexPostingEntry& e : entries) {
        if (!same_posting_value(e.value, value)) continue;
        auto end = std::remove(e.row_ids.begin(), e.row_ids.end(), row_id);
        removed = end != e.row_ids.end();
        e.row_ids.erase(end, e.row_ids.end());
        break;
    }
    std::erase_if(entries, [](const IndexPostingEntry& e) { return e.row_ids.empty(); });
    return removed;
}

std::string IndexBucket::to_json() const {
    std::string out(kBucketStart);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        append_posting(out, entries[i].value, entries[i].row_ids);
    }
    out += kBucketEnd;
    return out;
}

Result<IndexBucket> IndexBucket::deserialize(std::string_view json) { return read_record<IndexBucket>(json); }

bool is_indexable(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null: return false;
        case ValueKind::Real: return std::isfinite(v.real_value());
        case ValueKind::Vector:
            return std::all_of(v.vector_value().begin(), v.vector_value().end(), [](float f) { return std::isfinite(f); });
        default: return true;
    }
}

namespace {

RecordEdit replacement_of(std::string_view json) {
    RecordEdit change;
    change.kind = RecordEdit::Kind::Replace;
    change.payload.assign(json.begin(), json.end());
    return change;
}

// A replacement whose bytes stay in the caller's buffer until the edit returns.
RecordEdit borrowed_replacement(std::string_view json) {
    RecordEdit change;
    change.kind = RecordEdit::Kind::Replace;
    change.borrowed = std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    return change;
}

std::string_view text_of(std::span<const uint8_t> stored) {
    return std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size());
}

// Buffers that a run of bucket edits reuses, so editing a bucket as text allocates nothing once
// they have grown.
struct BucketEditBuffers {
    std::string prefix;  // the bucket text before the row-id list
    std::string out;     // the edited bucket
    std::vector<uint64_t> ids;

};

// Buffers kept per thread between edits let go, when an edit ends, of what a very large bucket
// grew them to.
struct KeptBucketBuffersRelease {
    BucketEditBuffers& b;
    ~KeptBucketBuffersRelease() {
        constexpr size_t kKept = size_t{1} << 20;
        if (b.out.capacity() > kKept) std::string().swap(b.out);
        if (b.ids.capacity() * sizeof(uint64_t) > kKept) std::vector<uint64_t>().swap(b.ids);
    }
};

constexpr std::string_view kSingleEntryEnd = "]}]}";

// The row-id list of a bucket that holds one entry, for `value`, written exactly as to_json
// writes it: the text between "row_ids":[ and ]}]}. Nothing for any other form (several
// entries, another value, other spacing), which the caller parses instead.
std::optional<std::string_view> single_entry_row_ids(std::string_view stored, const Value& value, std::string& prefix) {
    prefix.assign(kBucketStart);
    append_posting(prefix, value, {});
    prefix.resize(prefix.size() - 2);  // the empty list's "]}"
    if (stored.size() < prefix.size() + kSingleEntryEnd.size() || stored.compare(0, prefix.size(), prefix) != 0 ||
        stored.compare(stored.size() - kSingleEntryEnd.size(), kSingleEntryEnd.size(), kSingleEntryEnd) != 0) {
        return std::nullopt;
    }
    return stored.substr(prefix.size(), stored.size() - prefix.size() - kSingleEntryEnd.size());
}

// The canonical digits of a row id in a bucket's list, or nothing. Read digit by digit: a range
// delete reads every row id of every bucket it touches.
std::optional<uint64_t> read_row_id(std::string_view digits) {
    if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    uint64_t id = 0;
    for (char ch : digits) {
        const auto d = static_cast<unsigned>(static_cast<unsigned char>(ch) - '0');
        if (d > 9) return std::nullopt;
        if (id > (UINT64_MAX - d) / 10) return std::nullopt;  // past the largest row id
        id = id * 10 + d;
    }
    return id;
}

// Calls `each(digits, id)` for the row ids of a list "1,22,3" in order. False, at the first
// piece that is not a canonical row id (an empty list included).
template <typename Each>
bool for_each_listed_row_id(std::string_view list, Each&& each) {
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string_view::npos) comma = list.size();
        const std::string_view digits = list.substr(at, comma - at);
        const std::optional<uint64_t> id = read_row_id(digits);
        if (!id) return false;
        each(digits, *id);
        at = comma + 1;
    }
    return true;
}

// The outcome of editing a one-entry bucket as text.
enum class BucketTextEdit : uint8_t { OtherForm, Unchanged, Emptied, Edited };

// Removes the row ids (sorted) from a one-entry bucket for `value`, editing its text into
// `b.out`: the bytes the parse, removal and to_json would give. OtherForm when the bucket is
// not in that form; Emptied when no row id is left.
BucketTextEdit remove_from_single_entry(std::string_view stored, const Value& value, std::span<const uint64_t> row_ids,
                                        BucketEditBuffers& b) {
    const std::optional<std::string_view> list = single_entry_row_ids(stored, value, b.prefix);
    if (!list) return BucketTextEdit::OtherForm;
    b.out.assign(b.prefix);
    size_t kept = 0;
    bool removed = false;
    const bool canonical = for_each_listed_row_id(*list, [&](std::string_view digits, uint64_t id) {
        if (std::binary_search(row_ids.begin(), row_ids.end(), id)) {
            removed = true;
            return;
        }
        if (kept++ > 0) b.out += ',';
        b.out.append(digits);
    });
    if (!canonical) return BucketTextEdit::OtherForm;
    if (!removed) return BucketTextEdit::Unchanged;
    if (kept == 0) return BucketTextEdit::Emptied;
    b.out += kSingleEntryEnd;
    return BucketTextEdit::Edited;
}

// Adds the row id to a one-entry bucket for `value`, editing its text into `b.out`: the bytes
// the parse, add_row_id and to_json would give (the same text when the row id is listed).
// OtherForm when the bucket is not in that form. `largest`: the largest row id listed after it.
BucketTextEdit add_to_single_entry(std::string_view stored, const Value& value, uint64_t row_id, BucketEditBuffers& b,
                                   uint64_t& largest) {
    const std::optional<std::string_view> list = single_entry_row_ids(stored, value, b.prefix);
    if (!list) return BucketTextEdit::OtherForm;
    bool listed = false;
    largest = row_id;
    if (!for_each_listed_row_id(*list, [&](std::string_view, uint64_t id) {
            listed = listed || id == row_id;
            largest = std::max(largest, id);
        })) {
        return BucketTextEdit::OtherForm;
    }
    b.out.assign(stored.substr(0, stored.size() - kSingleEntryEnd.size()));
    if (!listed) {
        char digits[24];
        b.out += ',';
        b.out.append(digits, std::to_chars(digits, digits + sizeof digits, row_id).ptr);
    }
    b.out += kSingleEntryEnd;
    return BucketTextEdit::Edited;
}

// Learns where the chain of a bucket just written as one entry of `value` ends.
Status learn_tail(Pager& pager, const IndexDef& index, uint64_t key, const Value& value, uint64_t largest,
                  BucketTails& tails) {
    QV_ASSIGN_OR_RETURN(std::optional<uint32_t> first, btree_overflow_page(pager, index.root_page, key));
    if (!first) return ok_status();
    QV_ASSIGN_OR_RETURN(OverflowTail chain, find_overflow_tail(pager, *first));
    tails.remember(index.root_page, key, BucketTails::Tail{value, largest, chain});
    return ok_status();
}

// add_posting under a key that has a bucket already: read, add, write back.
Status add_to_stored_bucket(Pager& pager, const IndexDef& index, uint64_t key, const Value& value, uint64_t row_id,
                            BucketTails* tails) {
    thread_local BucketEditBuffers buffers;
    const KeptBucketBuffersRelease release{buffers};
    BtreeRecordEditor editor(pager, index.root_page);
    if (tails != nullptr) tails->forget(index.root_page, key);
    // Whether the bucket was left as one entry of the value, and the largest row id it lists.
    bool one_entry = false;
    uint64_t largest = 0;
    size_t length = 0;
    QV_ASSIGN_OR_RETURN(bool stored, editor.edit(key, [&](std::span<const uint8_t> bytes) -> Result<RecordEdit> {
        // A bucket of the value alone (the usual case) is edited as text: no parse, no Value per row id.
        if (add_to_single_entry(text_of(bytes), value, row_id, buffers, largest) == BucketTextEdit::Edited) {
            one_entry = true;
            length = buffers.out.size();
            return borrowed_replacement(buffers.out);
        }
        // A damaged bucket is replaced: the rows it listed cannot be recovered from it anyway.
        Result<IndexBucket> parsed = IndexBucket::deserialize(text_of(bytes));
        IndexBucket bucket = parsed.ok() ? std::move(*parsed) : IndexBucket();
        bucket.add_row_id(value, row_id);
        return replacement_of(bucket.to_json());
    }));
    // Only a bucket that no longer fits its cell has a chain whose end is worth knowing.
    if (stored && one_entry && tails != nullptr && length > kMaxLocalPayload) {
        return learn_tail(pager, index, key, value, largest, *tails);
    }
    if (stored) return ok_status();
    IndexBucket bucket;
    bucket.add_row_id(value, row_id);
    return btree_insert(pager, index.root_page, key, bytes_of(bucket.to_json()));
}

// Appends a row id above every listed one to a remembered bucket of the value; false, writing
// nothing, when the bucket is not remembered or the row id is not above them.
Result<bool> append_to_known_tail(Pager& pager, uint32_t root, uint64_t key, const Value& value, uint64_t row_id,
                                  BucketTails& tails) {
    BucketTails::Tail* tail = tails.find(pager, root, key);
    if (tail == nullptr) return false;
    if (row_id <= tail->largest || !same_posting_value(tail->value, value)) return false;
    char piece[32];
    piece[0] = ',';
    char* at = std::to_chars(piece + 1, piece + 24, row_id).ptr;
    at = put(at, kSingleEntryEnd);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(piece), static_cast<size_t>(at - piece));
    Result<std::optional<OverflowTail>> moved = replace_overflow_tail(pager, tail->chain, kSingleEntryEnd.size(), bytes);
    if (!moved.ok() || !*moved) {
        // Not the end it was: the bucket is read and rewritten as it is.
        tails.forget(root, key);
        if (!moved.ok()) return std::move(moved).error();
        return false;
    }
    tail->chain = **moved;
    tail->largest = row_id;
    return true;
}

}  // namespace

Status add_posting(Pager& pager, const IndexDef& index, const Value& value, uint64_t row_id, BucketTails* tails) {
    if (!is_indexable(value)) return ok_status();
    uint64_t key = hash_value(value);
    if (tails != nullptr) {
        QV_ASSIGN_OR_RETURN(bool appended, append_to_known_tail(pager, index.root_page, key, value, row_id, *tails));
        if (appended) return ok_status();
    }
    // A value whose hash has no bucket yet (every value of a distinct column) is one descent,
    // with the bucket {value, [row id]} written straight from the value: a short one on the
    // stack, a longer one in a buffer kept between calls, so a run of inserts allocates none.
    char small[160];
    thread_local std::string large;
    const std::string_view json = new_bucket_json(value, row_id, small, large);
    QV_ASSIGN_OR_RETURN(bool placed, btree_insert_new(pager, index.root_page, key,
                                                      std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
    if (placed) {
        if (tails != nullptr) tails->forget(index.root_page, key);
        return ok_status();
    }
    return add_to_stored_bucket(pager, index, key, value, row_id, tails);
}

namespace {

// Removes (value, row id) pairs that share one bucket key, reading and writing the bucket once.
Status remove_from_bucket(BtreeRecordEditor& editor, uint64_t key, std::span<const std::pair<Value, uint64_t>> removals,
                          BucketEditBuffers& buffers) {
    auto change = [&removals, &buffers](std::span<const uint8_t> stored) -> Result<RecordEdit> {
        const std::string_view text = text_of(stored);
        // A run of one value (the usual case) edits the text of a one-entry bucket.
        bool one_value = true;
        for (const auto& r : removals) one_value = one_value && same_stored_posting(r.first, removals.front().first);
        if (one_value) {
            std::vector<uint64_t>& ids = buffers.ids;
            ids.clear();
            for (const auto& r : removals) ids.push_back(r.second);
            std::sort(ids.begin(), ids.end());  // a range delete can take thousands from one bucket
            switch (remove_from_single_entry(text, removals.front().first, ids, buffers)) {
                case BucketTextEdit::OtherForm: break;
                case BucketTextEdit::Unchanged: return RecordEdit{};
                case BucketTextEdit::Emptied: return RecordEdit{RecordEdit::Kind::Remove, {}};
                case BucketTextEdit::Edited: return borrowed_replacement(buffers.out);
            }
        }
        Result<IndexBucket> bucket = IndexBucket::deserialize(text);
        if (!bucket.ok()) return RecordEdit{};  // left for whoever can tell what it held
        for (const auto& [value, row_id] : removals) bucket->remove_row_id(value, row_id);
        if (bucket->entries.empty()) return RecordEdit{RecordEdit::Kind::Remove, {}};
        return replacement_of(bucket->to_json());
    };
    QV_TRY(editor.edit(key, change));
    return ok_status();
}

}  // namespace

Status remove_posting(Pager& pager, const IndexDef& index, const Value& value, uint64_t row_id, BucketTails* tails) {
    if (!is_indexable(value)) return ok_status();
    if (tails != nullptr) tails->forget(index.root_page, hash_value(value));
    const std::pair<Value, uint64_t> one[] = {{value, row_id}};
    thread_local BucketEditBuffers buffers;
    const KeptBucketBuffersRelease release{buffers};
    BtreeRecordEditor editor(pager, index.root_page);
    return remove_from_bucket(editor, hash_value(value), one, buffers);
}

void PostingRemovals::add(const Value& value, uint64_t row_id) {
    if (!is_indexable(value)) return;
    const uint64_t key = hash_value(value);
    items_.push_back(Item{key, {value, row_id}});
    keys_.insert(key);
}

void PostingRemovals::add(Value&& value, uint64_t row_id) {
    if (!is_indexable(value)) return;
    const uint64_t key = hash_value(value);
    items_.push_back(Item{key, {std::move(value), row_id}});
    keys_.insert(key);
}

Status PostingRemovals::apply_key(Pager& pager, const IndexDef& index, uint64_t key, BucketTails* tails) {
    if (keys_.erase(key) == 0) return ok_status();
    std::vector<std::pair<Value, uint64_t>> run;
    size_t kept = 0;
    for (Item& item : items_) {
        if (item.key == key) {
            run.push_back(std::move(item.removal));
        } else {
            if (&items_[kept] != &item) items_[kept] = std::move(item);
            ++kept;
        }
    }
    items_.resize(kept);
    if (tails != nullptr) tails->forget(index.root_page, key);
    BucketEditBuffers buffers;
    BtreeRecordEditor editor(pager, index.root_page);
    return remove_from_bucket(editor, key, run, buffers);
}

Status PostingRemovals::apply(Pager& pager, const IndexDef& index, BucketTails* tails) {
    // Grouped by bucket, each group in the order its removals came: (key, position) pairs sort
    // without moving the values.
    std::vector<std::pair<uint64_t, size_t>> order(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) order[i] = {items_[i].key, i};
    std::sort(order.begin(), order.end());
    std::vector<std::pair<Value, uint64_t>> run;
    BucketEditBuffers buffers;
    BtreeRecordEditor editor(pager, index.root_page);
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        run.clear();
        for (; j < order.size() && order[j].first == order[i].first; ++j) {
            // The items lie in the order they came, far apart in key order: fetch ahead.
            if (j + 8 < order.size()) __builtin_prefetch(&items_[order[j + 8].second]);
            run.push_back(std::move(items_[order[j].second].removal));
        }
        if (tails != nullptr) tails->forget(index.root_page, order[i].first);
        QV_TRY(remove_from_bucket(editor, order[i].first, run, buffers));
        i = j;
    }
    items_.clear();
    keys_.clear();
    return ok_status();
}

void BucketTails::clear() {
    tails_.clear();
    held_ = 0;
}

uint64_t BucketTails::cost(const Tail& t) {
    // The entry, its map node and what the value holds beyond itself.
    uint64_t bytes = sizeof(Tail) + sizeof(Where) + 32;
    if (const std::string* text = t.value.if_text()) bytes += text->size();
    if (t.value.is_blob()) bytes += t.value.blob_value().size();
    if (t.value.is_vector()) bytes += t.value.vector_value().size() * sizeof(float);
    return bytes;
}

void BucketTails::check(const Pager& pager, uint64_t catalog_version, uint64_t memory_limit) {
    memory_limit_ = memory_limit;
    if (pager.undo_mark() == undo_mark_ && catalog_version == catalog_version_ &&
        (memory_limit == 0 || held_ <= memory_limit)) {
        return;
    }
    clear();
    undo_mark_ = pager.undo_mark();
    catalog_version_ = catalog_version;
}

BucketTails::Tail* BucketTails::find(const Pager& pager, uint32_t root, uint64_t key) {
    if (tails_.empty()) return nullptr;
    if (pager.undo_mark() != undo_mark_) {
        clear();
        return nullptr;
    }
    auto it = tails_.find(Where{root, key});
    return it == tails_.end() ? nullptr : &it->second;
}

void BucketTails::remember(uint32_t root, uint64_t key, Tail tail) {
    // A bound on the count as well, so a statement touching many large buckets keeps a few.
    constexpr size_t kMostBuckets = 4096;
    forget(root, key);
    const uint64_t c = cost(tail);
    if (tails_.size() >= kMostBuckets || (memory_limit_ != 0 && held_ + c > memory_limit_)) return;
    held_ += c;
    tails_.emplace(Where{root, key}, std::move(tail));
}

void BucketTails::forget(uint32_t root, uint64_t key) {
    if (tails_.empty()) return;
    auto it = tails_.find(Where{root, key});
    if (it == tails_.end()) return;
    held_ -= cost(it->second);
    tails_.erase(it);
}

std::vector<IndexDef> indexes_of_table(const Catalog& catalog, std::string_view table) {
    std::vector<IndexDef> out;
    std::string key = catalog_key(table);
    for (IndexDef& def : catalog.all_indexes()) {
        if (catalog_key(def.table) == key) out.push_back(std::move(def));
    }
    return out;
}

std::optional<Value> indexed_value(const IndexDef& index, const Row& row) { return row.resolve(index.column); }

Status add_row_postings(Pager& pager, std::span<const IndexDef> indexes, const Row& row, uint64_t row_id,
                        BucketTails* tails) {
    for (const IndexDef& index : indexes) {
        if (std::optional<Value> v = indexed_value(index, row)) QV_TRY(add_posting(pager, index, *v, row_id, tails));
    }
    return ok_status();
}

Status remove_row_postings(Pager& pager, std::span<const IndexDef> indexes, const Row& row, uint64_t row_id,
                           BucketTails* tails) {
    for (const IndexDef& index : indexes) {
        if (std::optional<Value> v = indexed_value(index, row)) QV_TRY(remove_posting(pager, index, *v, row_id, tails));
    }
    return ok_status();
}

}  // namespace quorvel
