// The write-ahead log: page images are appended here as frames before a checkpoint copies the
// committed ones into the database file. A log over a file keeps only the frames' page numbers and
// marks in memory and reads images back from the file; the in-memory database's log keeps them.
//
// The log file (integers little-endian): a 32-byte header, then frames of 24 + page_size bytes.
//
//   header  offset size  field
//           0      8     magic "QUORVWAL"
//           8      4     version, 1
//           12     4     page_size, a power of two in 512..65536
//           16     4     checkpoint_sequence, raised by every checkpoint
//           20     4     salt1   } fixed values that every frame of this log repeats
//           24     4     salt2   }
//           28     4     crc32 of bytes 0..27
//
//   frame   offset size  field
//           0      4     page_number, never 0
//           4      4     commit_marker: on a commit frame the database's page count, else 0
//           8      4     commit_sequence: the commit's number on a commit frame, else the last one
//           12     4     salt1 } as in the header
//           16     4     salt2 }
//           20     4     crc32 of frame bytes 0..19 followed by the page image
//           24     page_size  the page as stored (compressed and sealed as the database is)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "traits/error.h"

namespace quorvel {

inline constexpr size_t kWalHeaderSize = 32;
inline constexpr size_t kWalFrameHeaderSize = 24;
inline constexpr size_t kWalWriteBufferSize = 131072;
// Flushed log bytes are handed to the device in runs of this size while a commit goes on.
inline constexpr uint64_t kWalWritebackRun = uint64_t{1} << 20;
inline constexpr std::array<uint8_t, 8> kWalMagic = {'Q', 'U', 'O', 'R', 'V', 'W', 'A', 'L'};
// Frames carrying other salts than their log's belong to no log of ours. A log with these salts
// (the second one xor the log's checkpoint sequence) began when its database file's header held
// the writer mark of its first page 1, so that page names the exact file state the log continues.
// They go in with the first frame of a writer that put its mark into the file. Earlier versions
// keep a log's salts for their own frames without marking the file first, so no log that such a
// version may go on writing claims a marked start: a log without frames never carries these
// salts, and the checkpoint of an earlier version, which raises the sequence and keeps the salts,
// leaves a log that no longer does.
inline constexpr uint32_t kWalSalt1 = 0x51B7E0C5u;
inline constexpr uint32_t kWalSalt2 = 0x9A4D2F63u;
// The salts with which the previous version marked its logs, whatever their sequence: still read
// as a marked start.
inline constexpr uint32_t kWalFirstMarkedSalt1 = 0x51B7E0C4u;
inline constexpr uint32_t kWalFirstMarkedSalt2 = 0x9A4D2F62u;
// The salts of every log without frames, and of logs written by earlier versions, which did not
// mark the file first: such a log continues a file at the commit count before its first page 1,
// whatever mark the file holds.
inline constexpr uint32_t kWalUnmarkedSalt1 = 0x51B7E0C3u;
inline constexpr uint32_t kWalUnmarkedSalt2 = 0x9A4D2F61u;

struct WalHeader {
    std::array<uint8_t, 8> magic = kWalMagic;
    uint32_t version = 1;
    uint32_t page_size = 0;
    uint32_t checkpoint_sequence = 1;
    uint32_t salt1 = kWalUnmarkedSalt1;
    uint32_t salt2 = kWalUnmarkedSalt2;
    uint32_t crc32 = 0;

    // Decodes and checks the first 32 bytes of a log file.
    static Result<WalHeader> parse(std::span<const uint8_t> bytes);
    // The 32 bytes of a new log's header.
    static std::array<uint8_t, kWalHeaderSize> encode(uint32_t page_size);
    static WalHeader fresh(uint32_t page_size);

    uint32_t compute_crc() const;
    // Whether the log began at a marked file state (see kWalSalt1).
    bool began_at_mark() const {
        return (salt1 == kWalSalt1 && salt2 == (kWalSalt2 ^ checkpoint_sequence)) ||
               (salt1 == kWalFirstMarkedSalt1 && salt2 == kWalFirstMarkedSalt2);
    }
    // The header as stored, with its current crc32 field.
    std::array<uint8_t, kWalHeaderSize> to_bytes() const;
};

struct WalFrameHeader {
    uint32_t page_number = 0;
    uint32_t commit_marker = 0;  // the page count after the commit on a commit frame, else 0
    uint32_t commit_sequence = 0;
    uint32_t salt1 = 0;
    uint32_t salt2 = 0;
    uint32_t crc32 = 0;

    static WalFrameHeader decode(const uint8_t* p);
    void encode(uint8_t* out) const;
    // CRC over bytes 0..19 of the encoded header followed by the image.
    uint32_t compute_crc(std::span<const uint8_t> image) const;
    // Whether a frame read from the log with this header arrived whole and belongs to it.
    bool is_good_in(const WalHeader& log, std::span<const uint8_t> image) const;
};

// A good frame as read from a log file; `image` is valid during the call it is handed to.
struct WalFrameView {
    WalFrameHeader header;
    std::span<const uint8_t> image;
};

// Walks the frames of a log file whose header is `log`, from byte 32 while a whole frame fits,
// handing each good frame to `on_frame` in file order; returns the end of the last good frame.
// The first damaged frame ends the walk as a torn tail, except when a good commit frame behind it
// is two or more commits past the last commit before it (acknowledged commits lie behind the
// damage): then the walk fails with Corrupted "WAL is damaged before committed frames". Nothing
// is written.
Result<uint64_t> read_wal_frames(platform::File& file, const WalHeader& log,
                                 const std::function<Status(const WalFrameView&)>& on_frame);

struct WalFrame {
    uint32_t page_number = 0;
    uint32_t commit_marker = 0;
    std::vector<uint8_t> image;  // in the in-memory log only; frame_image reads any frame

    bool is_commit() const { return commit_marker != 0; }
};

// The newest frame of each page the log holds: an open-addressing table keyed by page number,
// so that a page the log lacks (most reads) is found absent after a probe or two, with no
// allocation and no node to chase.
class WalPageIndex {
public:
    std::optional<uint64_t> find(uint32_t page) const {
        if (count_ == 0) return std::nullopt;
        const Entry& e = entries_[position_of(page)];
        if (e.frame_plus_one == 0) return std::nullopt;
        return e.frame_plus_one - 1;
    }
    void set(uint32_t page, uint64_t frame);
    void clear();
    size_t size() const { return count_; }
    // The pages held, in no particular order.
    std::vector<uint32_t> pages() const;

private:
    struct Entry {
        uint32_t page = 0;
        uint64_t frame_plus_one = 0;  // 0 marks an empty position
    };
    // Where `page` sits, or the empty position where it would go.
    size_t position_of(uint32_t page) const {
        const size_t mask = entries_.size() - 1;
        for (size_t i = static_cast<size_t>((page * 0x9E3779B97F4A7C15ull) >> 32) & mask;; i = (i + 1) & mask) {
            const Entry& e = entries_[i];
            if (e.frame_plus_one == 0 || e.page == page) return i;
        }
    }

    std::vector<Entry> entries_;
    size_t count_ = 0;
};

class Wal {
public:
    // A log that lives only in memory.
    static Wal in_memory(uint32_t page_size);
    // A log over an open file whose header has already been read or written.
    static Wal with_file(const WalHeader& header, std::unique_ptr<platform::File> file);

    Wal(Wal&&) = default;
    Wal& operator=(Wal&&) = default;

    // Reads the frames of the file, stopping at the first damaged or incomplete one and cutting
    // the file there.
    Status load();
    // The reading half of load(): the file is not changed. `on_frame`, when given, sees each good
    // frame with its position as it is read.
    Status read_frames(const std::function<void(uint64_t index, const WalFrameView&)>& on_frame = {});
    // The cutting half of load(): the file ends after the last good frame that read_frames found.
    Status cut_after_frames();
    // A log over a file copies the image into its write buffer; only a commit frame flushes and
    // syncs the file.
    Status append_frame(uint32_t page_number, std::span<const uint8_t> image, bool commit, uint32_t page_count);
    // The same; the in-memory log keeps the given buffer as the frame's image instead of a copy.
    // A failed append leaves the buffer with the caller.
    Status append_frame(uint32_t page_number, std::vector<uint8_t>&& image, bool commit, uint32_t page_count);
    // Replaces the image of frame `index`, a frame after the last commit frame, in place; its
    // header keeps its fields and takes the new checksum. A frame whose earlier bytes may have
    // reached the file makes the next commit sync the log before it writes its commit frame, so
    // that no crash can leave that commit frame with the frame's earlier image in front of it.
    Status rewrite_frame(uint64_t index, std::span<const uint8_t> image);
    // The same; the in-memory log keeps the given buffer as the frame's image.
    Status rewrite_frame(uint64_t index, std::vector<uint8_t>&& image);
    // Removes every frame after the last commit frame.
    Status drop_uncommitted_tail();
    // Writes every committed frame's image into the database file; returns the frames written.
    Result<uint64_t> apply_committed(platform::File& database);
    // Fails with Corrupted when a committed frame names a page beyond the page count that its
    // transaction's commit frame records; such a frame must never be copied into the database.
    Status check_committed_pages() const;
    // The frame holding the newest image of a page.
    std::optional<uint64_t> newest_frame(uint32_t page_number) const;
    // The image of frame `index`. A read from the file lands in `buffer` (its earlier bytes are
    // overwritten or dropped).
    Result<std::vector<uint8_t>> frame_image(uint64_t index, std::vector<uint8_t> buffer = {}) const;
    // Cuts the log back to its first `frame_count` frames. Cut to none, it takes the unmarked
    // salts again (an open finding a log of an earlier close with the marked ones does so too).
    Status truncate(uint64_t frame_count);
    // The last step of a checkpoint once the database holds every logged page: the next
    // checkpoint sequence, the file back to a bare header with the unmarked salts, no frames.
    Status reset_after_checkpoint();
    // Goes on in `file`, a new file at the log's name, once the log holds no frames (its own file
    // was renamed or removed): the header is written there and synced.
    Status continue_in(std::unique_ptr<platform::File> file);
    // Before the first frame of a log without frames, once the writer's mark is in the database
    // file: gives it the salts of a log begun at a marked file state (kWalSalt1). The header goes
    // out in the same write as the first frames, and the commit's sync makes both durable; should
    // a crash keep the old header, those frames do not count, and they were not acknowledged.
    Status take_marked_salts();

    uint64_t frame_count() const { return frames_.size(); }
    // The frames up to and including the last commit frame.
    uint64_t committed_frames() const { return committed_frames_; }
    // Frames rewritten in place since the log was opened; for tests and benchmarks.
    uint64_t frames_rewritten() const { return frames_rewritten_; }
    const std::vector<WalFrame>& frames() const { return frames_; }
    const WalPageIndex& page_index() const { return page_index_; }
    const WalHeader& header() const { return header_; }
    uint32_t page_size() const { return header_.page_size; }
    uint32_t commit_sequence() const { return commit_sequence_; }
    bool needs_reopen() const { return needs_reopen_; }
    bool has_file() const { return writer_.file != nullptr; }
    // The log's file; null for a log in memory.
    platform::File* file() { return writer_.file.get(); }
    // Which file the log is written into, wherever it stands now (asked of the system once).
    Result<platform::FileId> file_id() {
        if (!writer_.file) return EngineError::internal("the log has no file");
        if (!file_id_) {
            QV_ASSIGN_OR_RETURN(platform::FileId id, writer_.file->id());
            file_id_ = id;
        }
        return *file_id_;
    }

private:
    Wal() = default;

    // Buffered appends at the end of the file; `offset` is where the buffer's first byte goes.
    // Flushed bytes from `writeback_from` on have not yet been handed to the device.
    struct Writer {
        std::unique_ptr<platform::File> file;
        std::vector<uint8_t> buffer;
        uint64_t offset = 0;
        uint64_t writeback_from = 0;
    };
    Status buffer_bytes(const uint8_t* data, size_t len);
    Status flush_buffer();
    Status append(uint32_t page_number, std::span<const uint8_t> image, bool commit, uint32_t page_count,
                  std::vector<uint8_t>* keep);
    Status rewrite(uint64_t index, std::span<const uint8_t> image, std::vector<uint8_t>* keep);
    // Writes `len` bytes at log offset `at`: into the write buffer for the part it still holds,
    // to the file for the part already flushed.
    Status overwrite_bytes(uint64_t at, const uint8_t* data, size_t len);
    uint64_t frame_size() const { return kWalFrameHeaderSize + static_cast<uint64_t>(header_.page_size); }
    void rebuild_page_index();

    WalHeader header_;
    Writer writer_;
    std::optional<platform::FileId> file_id_;
    std::vector<WalFrame> frames_;
    WalPageIndex page_index_;
    uint32_t commit_sequence_ = 0;
    uint64_t committed_frames_ = 0;
    bool needs_reopen_ = false;
    // A flushed frame was rewritten since the last sync: the next commit syncs before its frame.
    bool rewritten_unsynced_ = false;
    uint64_t frames_rewritten_ = 0;
};

}  // namespace quorvel
