#include "sql/executor/index_build.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "btree/btree.h"
#include "btree/walk.h"
#include "coding/fixed.h"
#include "pager/pager.h"
#include "platform/platform.h"
#include "sql/catalog/catalog.h"
#include "sql/codec/row_codec.h"
#include "sql/executor/hash_value.h"
#include "sql/executor/index_postings.h"
#include "traits/json.h"
#include "traits/row.h"
#include "traits/text.h"

namespace quorvel {

namespace {

constexpr size_t kRecordHeadBytes = 16;  // key, row id count, head length
// A run record lists at most this many row ids, so that a reader never buffers much more.
constexpr size_t kMaxGroupIds = 8192;
// Runs merged at once; more are merged in passes. Each reader buffers kReadBufferBytes.
constexpr size_t kMergeFanIn = 64;
constexpr size_t kReadBufferBytes = size_t{64} << 10;
constexpr size_t kWriteBufferBytes = size_t{1} << 20;

// One posting held in memory: its entry head lies in the arena.
struct Posting {
    uint64_t key = 0;
    uint64_t row_id = 0;
    uint32_t at = 0;
    uint32_t length = 0;
};

void store_u64(uint8_t* p, uint64_t v) {
    store_u32_le(p, static_cast<uint32_t>(v));
    store_u32_le(p + 4, static_cast<uint32_t>(v >> 32));
}

bool posting_before(uint64_t key_a, uint64_t row_a, uint64_t key_b, uint64_t row_b) {
    return key_a != key_b ? key_a < key_b : row_a < row_b;
}

// The JSON of an entry up to its row-id list, written by the bucket's own writer so that the
// bytes are the ones IndexBucket::to_json writes.
void entry_head(Value value, std::string& out) {
    out.clear();
    JsonWriter w(out);
    IndexPostingEntry{std::move(value), {}}.serialize(w);
    out.resize(out.size() - 2);  // the empty list's "]}"
}

void append_row_id(std::string& out, uint64_t row_id) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, row_id).ptr);
}

// Turns postings arriving in (key, row id) order into bucket records, inserted in key order.
class BucketWriter {
public:
    BucketWriter(Pager& pager, uint32_t root) : pager_(pager), root_(root) {
        // A bucket is its entries between these (the text of a bucket without entries, split).
        const std::string empty = IndexBucket{}.to_json();
        bucket_start_ = empty.substr(0, empty.size() - 2);
        bucket_end_ = empty.substr(empty.size() - 2);
    }

    Status add(uint64_t key, uint64_t row_id, std::string_view head) {
        if (open_ && key != key_) QV_TRY(finish());
        if (!open_) {
            open_ = true;
            key_ = key;
            head_.assign(head);
            ids_.clear();
            append_row_id(ids_, row_id);
            return ok_status();
        }
        if (mixed_.empty() && head == head_) {
            ids_ += ',';
            append_row_id(ids_, row_id);
            return ok_status();
        }
        // Another value under the key (a hash collision): the entries are made as adding each
        // row in turn makes them.
        if (mixed_.empty()) {
            for (size_t at = 0; at <= ids_.size();) {
                size_t comma = ids_.find(',', at);
                if (comma == std::string::npos) comma = ids_.size();
                uint64_t id = 0;
                std::from_chars(ids_.data() + at, ids_.data() + comma, id);
                mixed_.emplace_back(head_, id);
                at = comma + 1;
            }
        }
        mixed_.emplace_back(std::string(head), row_id);
        return ok_status();
    }

    Status finish() {
        if (!open_) return ok_status();
        open_ = false;
        if (mixed_.empty()) {
            json_.assign(bucket_start_);
            json_ += head_;
            json_ += ids_;
            json_ += "]}";
            json_ += bucket_end_;
        } else {
            QV_ASSIGN_OR_RETURN(IndexBucket bucket, mixed_bucket());
            mixed_.clear();
            json_ = bucket.to_json();
        }
        ++buckets_;
        return btree_insert(pager_, root_, key_, bytes_of(json_));
    }

    uint64_t buckets() const { return buckets_; }

private:
    Result<IndexBucket> mixed_bucket() {
        std::vector<std::pair<std::string, Value>> values;
        IndexBucket bucket;
        for (const auto& posting : mixed_) {
            const std::string& head = posting.first;
            auto known = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == head; });
            if (known == values.end()) {
                std::string one = bucket_start_ + head + "]}" + bucket_end_;
                QV_ASSIGN_OR_RETURN(IndexBucket parsed, IndexBucket::deserialize(one));
                if (parsed.entries.size() != 1) return EngineError::internal("An index entry did not read back");
                values.emplace_back(head, std::move(parsed.entries[0].value));
                known = values.end() - 1;
            }
            bucket.add_row_id(known->second, posting.second);
        }
        return bucket;
    }

    Pager& pager_;
    uint32_t root_;
    std::string bucket_start_, bucket_end_;
    bool open_ = false;
    uint64_t key_ = 0;
    std::string head_;  // the one value's entry head, while only one came
    std::string ids_;   // its row ids, as the list writes them
    std::vector<std::pair<std::string, uint64_t>> mixed_;  // every posting of a key with several values
    std::string json_;
    uint64_t buckets_ = 0;
};

// Sorted runs, one after another in one file.
class RunFile {
public:
    struct Run {
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    static Result<std::unique_ptr<RunFile>> create(platform::Platform& platform, const std::string& beside) {
        const std::string base = platform::short_name_beside(beside, "index-sort") + "-" +
                                 std::to_string(platform.current_process_id());
        for (int attempt = 0;; ++attempt) {
            std::string path = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
            Result<std::unique_ptr<platform::File>> file = platform.open_file(path, platform::OpenMode::CreateExclusive);
            if (!file.ok()) {
                if (attempt < 16 && platform.file_exists(path)) continue;
                return EngineError::io_text(
                    fmt::format("cannot make a temporary file for sorting index entries at {}: {}", path,
                                file.error().message()));
            }
            auto runs = std::unique_ptr<RunFile>(new RunFile(platform, std::move(*file)));
            // Unlinked while open: the file goes with the handle, also when the process dies.
            if (platform.remove_file(path).ok()) {
                runs->path_.clear();
            } else {
                runs->path_ = std::move(path);
            }
            return runs;
        }
    }

    ~RunFile() {
        file_.reset();
        if (!path_.empty()) (void)platform_.remove_file(path_);
    }

    platform::File& file() { return *file_; }
    uint64_t end() const { return end_ + buffer_.size(); }

    void begin_run() { run_start_ = end(); }
    // One record: the row ids (ascending, at most kMaxGroupIds) of one value under a key,
    // given as `count` little-endian 8-byte numbers at `ids`.
    Status append(uint64_t key, std::string_view head, const uint8_t* ids, size_t count) {
        uint8_t fixed[kRecordHeadBytes];
        store_u64(fixed, key);
        store_u32_le(fixed + 8, static_cast<uint32_t>(count));
        store_u32_le(fixed + 12, static_cast<uint32_t>(head.size()));
        buffer_.insert(buffer_.end(), fixed, fixed + kRecordHeadBytes);
        buffer_.insert(buffer_.end(), head.begin(), head.end());
        buffer_.insert(buffer_.end(), ids, ids + count * 8);
        if (buffer_.size() >= kWriteBufferBytes) return flush();
        return ok_status();
    }
    Result<Run> end_run() {
        QV_TRY(flush());
        return Run{run_start_, end_ - run_start_};
    }

private:
    RunFile(platform::Platform& platform, std::unique_ptr<platform::File> file)
        : platform_(platform), file_(std::move(file)) {}

    Status flush() {
        if (buffer_.empty()) return ok_status();
        QV_TRY(file_->write_at(end_, buffer_.data(), buffer_.size()));
        end_ += buffer_.size();
        buffer_.clear();
        return ok_status();
    }

    platform::Platform& platform_;
    std::unique_ptr<platform::File> file_;
    std::string path_;  // set while the file still has its name
    uint64_t end_ = 0;
    uint64_t run_start_ = 0;
    std::vector<uint8_t> buffer_;
};

// Reads one run back record by record.
class RunReader {
public:
    RunReader(platform::File& file, RunFile::Run run) : file_(file), next_(run.offset), end_(run.offset + run.length) {}

    // Moves to the next record; false at the run's end.
    Result<bool> advance() {
        pos_ += current_;
        current_ = 0;
        QV_ASSIGN_OR_RETURN(bool more, have(kRecordHeadBytes));
        if (!more) {
            if (pos_ != buffer_.size()) return truncated();
            return false;
        }
        const uint8_t* p = buffer_.data() + pos_;
        key_ = load_u64_le(p);
        count_ = load_u32_le(p + 8);
        const uint32_t length = load_u32_le(p + 12);
        const size_t size = kRecordHeadBytes + size_t{length} + size_t{count_} * 8;
        if (count_ == 0 || count_ > kMaxGroupIds) return truncated();
        QV_ASSIGN_OR_RETURN(bool whole, have(size));
        if (!whole) return truncated();
        head_ = std::string_view(reinterpret_cast<const char*>(buffer_.data()) + pos_ + kRecordHeadBytes, length);
        ids_ = buffer_.data() + pos_ + kRecordHeadBytes + length;
        current_ = size;
        return true;
    }

    uint64_t key() const { return key_; }
    // The record's row ids: the first orders records of one key across runs.
    uint64_t row_id() const { return id(0); }
    uint32_t count() const { return count_; }
    uint64_t id(size_t i) const { return load_u64_le(ids_ + 8 * i); }
    const uint8_t* ids() const { return ids_; }
    std::string_view head() const { return head_; }

private:
    static EngineError truncated() {
        return EngineError::io_text("a temporary file of sorted index entries does not read back as written");
    }

    // Whether `n` bytes from pos_ are buffered, reading more when the run has them.
    Result<bool> have(size_t n) {
        if (buffer_.size() - pos_ >= n) return true;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
        while (buffer_.size() < n && next_ < end_) {
            const size_t had = buffer_.size();
            const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n - had, kReadBufferBytes), end_ - next_));
            buffer_.resize(had + want);
            QV_TRY(file_.read_exact_at(next_, buffer_.data() + had, want));
            next_ += want;
        }
        return buffer_.size() >= n;
    }

    platform::File& file_;
    uint64_t next_;
    uint64_t end_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    size_t current_ = 0;
    uint64_t key_ = 0;
    uint32_t count_ = 0;
    const uint8_t* ids_ = nullptr;
    std::string_view head_;
};

// Merges runs, handing each record to `out(reader)` in (key, first row id) order. Runs hold
// rows of ascending row-id ranges one after another (the table is read in row-id order), so the
// records of one value arrive with their row ids ascending.
template <typename Out>
Status merge_runs(platform::File& file, std::span<const RunFile::Run> runs, Out&& out) {
    std::vector<RunReader> readers;
    readers.reserve(runs.size());
    auto later = [&readers](size_t a, size_t b) {
        return posting_before(readers[b].key(), readers[b].row_id(), readers[a].key(), readers[a].row_id());
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
    for (const RunFile::Run& run : runs) {
        readers.emplace_back(file, run);
        QV_ASSIGN_OR_RETURN(bool any, readers.back().advance());
        if (any) heap.push(readers.size() - 1);
    }
    while (!heap.empty()) {
        const size_t i = heap.top();
        heap.pop();
        QV_TRY(out(readers[i]));
        QV_ASSIGN_OR_RETURN(bool more, readers[i].advance());
        if (more) heap.push(i);
    }
    return ok_status();
}

class PostingSorter {
public:
    PostingSorter(const IndexBuildOptions& options, platform::Platform& platform)
        : options_(options), platform_(platform) {
        const uint64_t budget = std::max<uint64_t>(options.memory_budget, 1024);
        // Entry heads take the larger share; the postings' fixed part is 24 bytes each.
        arena_limit_ = static_cast<size_t>(std::min<uint64_t>(budget / 3 * 2, UINT32_MAX));
        postings_limit_ = std::max<size_t>(static_cast<size_t>(budget / 3 / sizeof(Posting)), 1);
    }

    Status add(uint64_t key, uint64_t row_id, std::string_view head) {
        const bool full = postings_.size() >= postings_limit_ || arena_.size() + head.size() > arena_limit_;
        if (full && !postings_.empty() && !options_.spill_beside.empty() && !spill_refused_) {
            Status spilled = spill();
            // Where no file can be made beside the database (its folder refuses one), the
            // postings stay in memory, as they all did before runs were written.
            if (!spilled.ok() && !runs_) {
                spill_refused_ = true;
            } else {
                QV_TRY(spilled);
            }
        }
        if (arena_.size() + head.size() > UINT32_MAX) {
            return EngineError::internal("Index entries to sort exceed what one run holds");
        }
        postings_.push_back(Posting{key, row_id, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(head.size())});
        arena_.append(head);
        return ok_status();
    }

    // Hands every posting to `out` in (key, row id) order.
    template <typename Out>
    Status drain(Out&& out) {
        if (!runs_) {
            sort();
            for (const Posting& p : postings_) {
                QV_TRY(out(p.key, p.row_id, std::string_view(arena_).substr(p.at, p.length)));
            }
            return ok_status();
        }
        if (!postings_.empty()) QV_TRY(spill());
        release_memory();
        std::vector<RunFile::Run> runs = std::move(run_list_);
        while (runs.size() > kMergeFanIn) {
            std::vector<RunFile::Run> merged;
            for (size_t i = 0; i < runs.size(); i += kMergeFanIn) {
                const std::span<const RunFile::Run> group =
                    std::span<const RunFile::Run>(runs).subspan(i, std::min(kMergeFanIn, runs.size() - i));
                if (group.size() == 1) {
                    merged.push_back(group[0]);
                    continue;
                }
                runs_->begin_run();
                QV_TRY(merge_runs(runs_->file(), group, [&](const RunReader& r) {
                    return runs_->append(r.key(), r.head(), r.ids(), r.count());
                }));
                QV_ASSIGN_OR_RETURN(RunFile::Run run, runs_->end_run());
                merged.push_back(run);
                ++runs_spilled_;
            }
            runs = std::move(merged);
        }
        return merge_runs(runs_->file(), runs, [&](const RunReader& r) -> Status {
            for (uint32_t i = 0; i < r.count(); ++i) QV_TRY(out(r.key(), r.id(i), r.head()));
            return ok_status();
        });
    }

    uint64_t runs_spilled() const { return runs_spilled_; }

private:
    void sort() {
        std::sort(postings_.begin(), postings_.end(), [](const Posting& a, const Posting& b) {
            return posting_before(a.key, a.row_id, b.key, b.row_id);
        });
    }

    Status spill() {
        if (!runs_) {
            QV_ASSIGN_OR_RETURN(runs_, RunFile::create(platform_, options_.spill_beside));
        }
        sort();
        runs_->begin_run();
        // Postings of one value under one key go as one record: a column of few values writes
        // each value once per run rather than once per row.
        std::vector<uint8_t> ids;
        for (size_t i = 0; i < postings_.size();) {
            const Posting& first = postings_[i];
            const std::string_view head = std::string_view(arena_).substr(first.at, first.length);
            ids.clear();
            size_t j = i;
            for (; j < postings_.size() && j - i < kMaxGroupIds && postings_[j].key == first.key &&
                   std::string_view(arena_).substr(postings_[j].at, postings_[j].length) == head;
                 ++j) {
                uint8_t id[8];
                store_u64(id, postings_[j].row_id);
                ids.insert(ids.end(), id, id + 8);
            }
            QV_TRY(runs_->append(first.key, head, ids.data(), j - i));
            i = j;
        }
        QV_ASSIGN_OR_RETURN(RunFile::Run run, runs_->end_run());
        run_list_.push_back(run);
        ++runs_spilled_;
        postings_.clear();
        arena_.clear();
        return ok_status();
    }

    void release_memory() {
        std::vector<Posting>().swap(postings_);
        std::string().swap(arena_);
    }

    const IndexBuildOptions& options_;
    platform::Platform& platform_;
    size_t arena_limit_ = 0;
    size_t postings_limit_ = 0;
    std::vector<Posting> postings_;
    std::string arena_;
    std::unique_ptr<RunFile> runs_;
    std::vector<RunFile::Run> run_list_;
    uint64_t runs_spilled_ = 0;
    bool spill_refused_ = false;
};

}  // namespace

Result<IndexBuildStats> fill_index_in_key_order(Pager& pager, const TableDef& table, std::string_view column,
                                                uint32_t root, const IndexBuildOptions& options) {
    platform::Platform& platform = options.platform ? *options.platform : platform::default_platform();
    std::vector<std::string> names;
    for (const ColumnDef& c : table.columns) names.push_back(c.name);
    const ColumnList columns = make_column_list(std::move(names));

    IndexBuildStats stats;
    PostingSorter sorter(options, platform);
    std::string head;
    // The walk changes no page: postings go to memory and the run file only.
    QV_TRY(btree_walk(
        pager, table.root_page,
        [&](uint64_t row_id, std::span<const uint8_t> payload) -> Result<bool> {
            QV_ASSIGN_OR_RETURN(Row row, decode_row_padded(payload, columns));
            std::optional<Value> v = row.resolve(column);
            if (!v || !is_indexable(*v)) return true;
            const uint64_t key = options.key_of ? options.key_of(*v) : hash_value(*v);
            entry_head(std::move(*v), head);
            QV_TRY(sorter.add(key, row_id, head));
            ++stats.rows_indexed;
            return true;
        },
        WalkPages::InPlace));

    BucketWriter writer(pager, root);
    QV_TRY(sorter.drain([&](uint64_t key, uint64_t row_id, std::string_view entry) { return writer.add(key, row_id, entry); }));
    QV_TRY(writer.finish());
    stats.buckets = writer.buckets();
    stats.runs_spilled = sorter.runs_spilled();
    return stats;
}

}  // namespace quorvel
