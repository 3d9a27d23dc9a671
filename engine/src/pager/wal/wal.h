// The write-ahead log: committed page images are appended here as frames before a checkpoint
// copies them into the database file. The in-memory database keeps a log without a file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "traits/error.h"

namespace quorvel {

inline constexpr size_t kWalHeaderSize = 32;
inline constexpr size_t kWalFrameHeaderSize = 24;
inline constexpr size_t kWalWriteBufferSize = 131072;
inline constexpr std::array<uint8_t, 8> kWalMagic = {'Q', 'U', 'O', 'R', 'V', 'W', 'A', 'L'};
// Fixed salts of every new log; frames carrying other salts belong to no log of ours.
inline constexpr uint32_t kWalSalt1 = 0x51B7E0C3u;
inline constexpr uint32_t kWalSalt2 = 0x9A4D2F61u;

struct WalHeader {
    std::array<uint8_t, 8> magic = kWalMagic;
    uint32_t version = 1;
    uint32_t page_size = 0;
    uint32_t checkpoint_sequence = 1;
    uint32_t salt1 = kWalSalt1;
    uint32_t salt2 = kWalSalt2;
    uint32_t crc32 = 0;

    // Decodes and checks the first 32 bytes of a log file.
    static Result<WalHeader> parse(std::span<const uint8_t> bytes);
    // The 32 bytes of a new log's header.
    static std::array<uint8_t, kWalHeaderSize> encode(uint32_t page_size);
    static WalHeader fresh(uint32_t page_size);

    uint32_t compute_crc() const;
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
};

struct WalFrame {
    uint32_t page_number = 0;
    uint32_t commit_marker = 0;
    std::vector<uint8_t> image;

    bool is_commit() const { return commit_marker != 0; }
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
    Status append_frame(uint32_t page_number, std::span<const uint8_t> image, bool commit, uint32_t page_count);
    // Removes every frame after the last commit frame.
    Status drop_uncommitted_tail();
    // Writes every committed frame's image into the database file; returns the frames written.
    Result<uint64_t> apply_committed(platform::File& database);
    // A copy of the newest logged image of a page.
    std::optional<std::vector<uint8_t>> find_page(uint32_t page_number) const;
    // The same image without a copy; valid until the log changes.
    const std::vector<uint8_t>* find_page_image(uint32_t page_number) const;
    // Cuts the log back to its first `frame_count` frames.
    Status truncate(uint64_t frame_count);
    // The last step of a checkpoint once the database holds every logged page: the next
    // checkpoint sequence, the file back to a bare header, no frames.
    Status reset_after_checkpoint();

    uint64_t frame_count() const { return frames_.size(); }
    const std::vector<WalFrame>& frames() const { return frames_; }
    const std::unordered_map<uint32_t, size_t>& page_index() const { return page_index_; }
    const WalHeader& header() const { return header_; }
    uint32_t page_size() const { return header_.page_size; }
    uint32_t commit_sequence() const { return commit_sequence_; }
    bool needs_reopen() const { return needs_reopen_; }
    bool has_file() const { return writer_.file != nullptr; }

private:
    Wal() = default;

    // Buffered appends at the end of the file; `offset` is where the buffer's first byte goes.
    struct Writer {
        std::unique_ptr<platform::File> file;
        std::vector<uint8_t> buffer;
        uint64_t offset = 0;
    };
    Status buffer_bytes(const uint8_t* data, size_t len);
    Status flush_buffer();
    uint64_t frame_size() const { return kWalFrameHeaderSize + static_cast<uint64_t>(header_.page_size); }
    void rebuild_page_index();

    WalHeader header_;
    Writer writer_;
    std::vector<WalFrame> frames_;
    std::unordered_map<uint32_t, size_t> page_index_;
    uint32_t commit_sequence_ = 0;
    bool needs_reopen_ = false;
};

}  // namespace quorvel
