/*
 * Builds and parses ZIP archives whose entries are stored uncompressed. The writer appends each
 * entry's local header, name and data to the output while building the matching central-directory
 * record in a separate buffer, then appends that directory and an end record pointing at it. The
 * reader works backwards from the end record, walks the directory, and follows each record's
 * offset to its local header to slice out the data and check its CRC-32. Every multi-byte field is
 * little-endian through the put and get helpers.
 */
#include "zip_store.h"

#include <cstdint>

#include "platform/crc32.h"

namespace quorvel::trainer {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
// Fixed header lengths before the variable name, extra and comment fields; the reader uses them to
// step from one field block to the next.
constexpr size_t kLocalBytes = 30;
constexpr size_t kCentralBytes = 46;
constexpr size_t kEndBytes = 22;
// 1 January 2026, 00:00: fixed so that the same model gives the same bundle bytes.
constexpr uint16_t kDosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;

// Low byte first, so put32 with kLocalSig emits the bytes 50 4b 03 04.
void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Casting through uint8_t keeps bytes of 0x80 and above from sign-extending; the caller must
// ensure at + 1 is in range.
uint32_t get16(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8);
}
uint32_t get32(std::string_view b, size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }

uint32_t crc_of(std::string_view data) {
    return platform::crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

EngineError damaged(const char* what) { return EngineError::corrupted(std::string("Damaged model bundle: ") + what); }

}  // namespace

std::string write_stored_zip(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string central;
    for (const ZipEntry& e : entries) {
        // Captured before the header is written; the central record stores it at its offset 42 so
        // the reader can find this local header.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = crc_of(e.data);
        const uint32_t size = static_cast<uint32_t>(e.data.size());
        put32(out, kLocalSig);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, size);
        // Compressed and uncompressed sizes are equal because the data is stored as is.
        put32(out, size);
        put16(out, static_cast<uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.data;

        put32(central, kCentralSig);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, kDosDate);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += e.name;
    }
    // The directory begins right after the last entry's data.
    const uint32_t dir_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, kEndSig);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, dir_offset);
    put16(out, 0);
    return out;
}

Result<std::vector<ZipEntry>> read_stored_zip(std::string_view bytes) {
    if (bytes.size() < kEndBytes) return damaged("too short");
    // Assumes the end record fills exactly the last 22 bytes, so an archive with a trailing
    // comment fails the signature check.
    const size_t end = bytes.size() - kEndBytes;  // no archive comment is written
    if (get32(bytes, end) != kEndSig) return damaged("no end record");
    const uint32_t count = get16(bytes, end + 10);
    const uint64_t dir_size = get32(bytes, end + 12);
    const uint64_t dir_offset = get32(bytes, end + 16);
    // Widened to 64 bits so the sum cannot wrap; for a 1000-byte file, end is 978, and offset 900
    // with size 78 passes while size 79 fails.
    if (dir_offset + dir_size > end) return damaged("directory out of range");

    std::vector<ZipEntry> entries;
    size_t at = dir_offset;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + kCentralBytes > dir_offset + dir_size) return damaged("directory truncated");
        if (get32(bytes, at) != kCentralSig) return damaged("bad directory entry");
        if (get16(bytes, at + 10) != 0) return damaged("compressed entry");
        const uint32_t crc = get32(bytes, at + 16);
        const uint64_t size = get32(bytes, at + 20);
        if (get32(bytes, at + 24) != size) return damaged("size mismatch");
        const size_t name_len = get16(bytes, at + 28);
        // Name, extra and comment lengths together, so at lands on the next record.
        const size_t skip = name_len + get16(bytes, at + 30) + get16(bytes, at + 32);
        const uint64_t local = get32(bytes, at + 42);
        if (at + kCentralBytes + skip > dir_offset + dir_size) return damaged("directory truncated");
        std::string_view name = bytes.substr(at + kCentralBytes, name_len);
        at += kCentralBytes + skip;

        // Each local header must lie wholly before the directory.
        if (local + kLocalBytes > dir_offset) return damaged("entry out of range");
        if (get32(bytes, local) != kLocalSig) return damaged("bad local header");
        // Uses the local header's own name and extra lengths, which may differ from the central
        // record's.
        const uint64_t data_at = local + kLocalBytes + get16(bytes, local + 26) + get16(bytes, local + 28);
        if (data_at + size > dir_offset) return damaged("entry out of range");
        std::string_view data = bytes.substr(data_at, size);
        if (crc_of(data) != crc) return damaged("CRC-32 mismatch");
        entries.push_back({std::string(name), std::string(data)});
    }
    return entries;
}

}  // namespace quorvel::trainer
