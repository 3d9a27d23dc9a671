// The 100-byte header at the start of page 1 of every database file (integers little-endian).
//
//   offset size  field
//   0      8     magic "QUORVEL" and a zero byte
//   8      2     page_size, a power of two in 512..32768
//   10     2     format_version, 1
//   12     4     commit_sequence, commits since the file was made
//   16     4     page_count, the highest page number in use
//   20     4     freelist_head, the first freelist trunk page, 0 = none
//   24     4     freelist_count, pages on the freelist, trunks included
//   28     4     reserved word 0: the catalog's schema counter
//   32     4     reserved word 1
//   36     4     reserved word 2: root of the vector-snapshot table, 0 = none
//   40     4     reserved word 3
//   44     4     crc32 of bytes 0..43 (nothing after byte 43 is covered)
//   48     1     encrypted, 1 = pages are sealed
//   49     16    salt given with the key
//   65     16    key_check made from the key
//   81     1     compressed, 1 = pages above page 1 are stored compressed
//   82     12    identity: random bytes given to each new file and each copy VACUUM INTO makes,
//                carried unchanged by every header write; all zero in files made before it was
//                kept (a log is then matched to its file by the commit sequence alone)
//   94     6     writer mark: 4 random bytes drawn by every open of the file, written with its
//                commits, so that two copies of one file written apart never share a header,
//                then 2 bytes of writer state (98..99): kHeldState while the log beside the file
//                may hold commits the file lacks (set once a commit is in the log), zero once
//                every commit is in the file (every checkpoint, and so a clean close, sets it);
//                a writer that keeps these bytes zero leaves its files closed; any other value
//                is the random mark of an earlier version, which did not say
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "traits/error.h"

namespace quorvel {

inline constexpr size_t kFileHeaderSize = 100;
// Bytes 0..43 are covered by the header checksum.
inline constexpr size_t kFileHeaderChecksummed = 44;
inline constexpr size_t kFileIdentityOffset = 82;
inline constexpr size_t kFileIdentityBytes = 12;
inline constexpr size_t kWriterMarkOffset = 94;
inline constexpr size_t kWriterMarkBytes = 6;
// The part of the writer mark that tells openings apart; the rest is the writer state.
inline constexpr size_t kWriterMarkRandomBytes = 4;
inline constexpr size_t kWriterStateOffset = kWriterMarkOffset + kWriterMarkRandomBytes;
inline constexpr size_t kWriterStateBytes = 2;
// Two bytes a random mark of an earlier version matches once in 65,536 files.
inline constexpr std::array<uint8_t, kWriterStateBytes> kHeldState = {0xC1, 0x5E};
inline constexpr std::array<uint8_t, kWriterStateBytes> kClosedState = {0, 0};
inline constexpr std::array<uint8_t, 8> kFileMagic = {'Q', 'U', 'O', 'R', 'V', 'E', 'L', 0};

// What the writer state bytes say (see the table above).
enum class WriterState : uint8_t { Closed, Held, Unknown };

struct FileHeader {
    std::array<uint8_t, 8> magic = kFileMagic;
    uint16_t page_size = 4096;
    uint16_t format_version = 1;
    uint32_t commit_sequence = 0;
    uint32_t page_count = 1;
    uint32_t freelist_head = 0;
    uint32_t freelist_count = 0;
    // Words the pager carries over unchanged; the catalog uses words 0 and 2.
    std::array<uint32_t, 4> reserved = {0, 0, 0, 0};
    uint32_t crc32 = 0;
    // Raw flag bytes as stored; only the value 1 means "set".
    uint8_t encrypted = 0;
    std::array<uint8_t, 16> salt = {};
    std::array<uint8_t, 16> key_check = {};
    uint8_t compressed = 0;
    // Tells this file's log frames from another file's; all zero: none recorded.
    std::array<uint8_t, kFileIdentityBytes> identity = {};
    // Tells the commits of one opening of the file from those of another.
    std::array<uint8_t, kWriterMarkBytes> writer_mark = {};

    // A new database's header for the given page size (not encrypted, not compressed).
    static FileHeader fresh(uint16_t page_size);

    // Decodes and checks the first 100 bytes of a database file.
    static Result<FileHeader> parse(std::span<const uint8_t> bytes);
    // Encodes a header; the checksum is computed afresh, the record's own crc32 is not used.
    static std::array<uint8_t, kFileHeaderSize> from_pager(const FileHeader& header);
    // CRC-32 of the encoded bytes 0..43.
    static uint32_t compute_crc(const FileHeader& header);

    bool is_encrypted() const { return encrypted == 1; }
    bool is_compressed() const { return compressed == 1; }
    bool has_identity() const;
    // Whether the header says that its file's last writer had commits in its log that the file
    // lacks, and did not close it since.
    bool says_held() const;
    WriterState writer_state() const;
    void set_writer_state(const std::array<uint8_t, kWriterStateBytes>& state);

    // Incremented by the catalog on every schema change.
    uint32_t schema_counter() const { return reserved[0]; }
    void set_schema_counter(uint32_t v) { reserved[0] = v; }
    // Root page of the vector-snapshot system table; 0 = none.
    uint32_t vector_snapshot_root() const { return reserved[2]; }
    void set_vector_snapshot_root(uint32_t v) { reserved[2] = v; }

    bool operator==(const FileHeader&) const = default;
};

// The same for encoded header bytes (at least kFileHeaderSize of them).
bool header_says_held(std::span<const uint8_t> header);
void set_header_writer_state(std::span<uint8_t> header, const std::array<uint8_t, kWriterStateBytes>& state);
// Whether two encoded headers are equal but for the writer state: a log's image of page 1 and the
// file's header that a checkpoint or a commit marked since.
bool same_header_but_writer_state(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quorvel
