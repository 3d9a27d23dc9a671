// The 100-byte header at the start of page 1 of every database file.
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
inline constexpr std::array<uint8_t, 8> kFileMagic = {'Q', 'U', 'O', 'R', 'V', 'E', 'L', 0};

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

    // Incremented by the catalog on every schema change.
    uint32_t schema_counter() const { return reserved[0]; }
    void set_schema_counter(uint32_t v) { reserved[0] = v; }
    // Root page of the vector-snapshot system table; 0 = none.
    uint32_t vector_snapshot_root() const { return reserved[2]; }
    void set_vector_snapshot_root(uint32_t v) { reserved[2] = v; }

    bool operator==(const FileHeader&) const = default;
};

}  // namespace quorvel
