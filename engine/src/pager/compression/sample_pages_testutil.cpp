/*
 * Builds repeatable test page images from a seeded Mersenne Twister. random_bytes takes one
 * generator byte per position. table_leaf_page asks row_cell for row cells and packs them down
 * from the end of the usable area, while a cell-pointer array grows up from a 12-byte header.
 * row_cell encodes each field with put_varint and put_be into a header of type codes followed by a
 * body of values, so the same seed always gives the same page.
 */
#include "pager/compression/sample_pages_testutil.h"

#include <cstring>
#include <random>
#include <string>

namespace quorvel::testing {
namespace {

constexpr size_t kTail = 40;

const char* const kFirstNames[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi",
                                   "ivan",  "judy", "mallory", "niaj", "olivia", "peggy", "rupert", "sybil"};
const char* const kCities[] = {"Lisbon", "Oslo", "Nairobi", "Osaka", "Lima", "Austin", "Tallinn", "Porto"};
const char* const kStatuses[] = {"active", "pending", "suspended", "closed"};
const char* const kWords[] = {"order", "shipped", "invoice", "refund", "customer", "priority",
                              "warehouse", "delayed", "express", "standard", "note", "call back"};

// Base-128 varint with the low seven bits first and the high bit set on every byte but the last,
// so 300 becomes 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Writes the low `bytes` bytes of v, most significant first; any higher bytes are dropped.
void put_be(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// One row: (id, name, email, city, status, created, balance, note) as a header of type codes
// followed by the values, behind the cell's payload length and row id.
std::string row_cell(std::mt19937& rng, uint64_t row_id) {
    std::string header;
    std::string body;
    auto text = [&](const std::string& s) {
        // The text type code grows with the length, so a 5-byte string gets 23.
        put_varint(header, 13 + 2 * s.size());
        body += s;
    };
    auto integer = [&](uint64_t v, int bytes, int code) {
        put_varint(header, code);
        put_be(body, v, bytes);
    };
    const std::string name = kFirstNames[rng() % 16];
    integer(row_id, 4, 4);
    text(name + " " + kFirstNames[rng() % 16]);
    text(name + std::to_string(rng() % 1000) + "@example.com");
    text(kCities[rng() % 8]);
    text(kStatuses[rng() % 4]);
    integer(1700000000 + rng() % 5000000, 4, 4);
    integer(rng() % 100000, 4, 4);
    std::string note;
    for (uint32_t i = 0, n = rng() % 6; i < n; ++i) note += std::string(i ? " " : "") + kWords[rng() % 12];
    text(note);
    std::string record;
    // The record header's length counts its own length byte.
    put_varint(record, header.size() + 1);
    record += header;
    record += body;
    std::string cell;
    put_varint(cell, record.size());
    put_varint(cell, row_id);
    return cell + record;
}

}  // namespace

std::vector<uint8_t> random_bytes(uint32_t seed, size_t len) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(len);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

std::vector<uint8_t> table_leaf_page(uint32_t seed, size_t page_size, double fill) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> page(page_size, 0);
    const size_t usable = page_size - kTail;
    const size_t header = 12;
    size_t content = usable;
    size_t cells = 0;
    uint64_t row_id = 1 + (rng() % 100000);
    // Byte budget for cells: a 4096-byte page at fill 0.85 allows (4056 - 12) * 0.85 = 3437 bytes.
    const size_t target = static_cast<size_t>(static_cast<double>(usable - header) * fill);
    for (;;) {
        const std::string cell = row_cell(rng, row_id);
        const size_t pointers_end = header + 2 * (cells + 1);
        // Stops at the first cell that would reach into the pointer array (counting its own new
        // pointer) or take the cell total past target; that cell is discarded.
        if (cell.size() > content || content - cell.size() < pointers_end || usable - content + cell.size() > target)
            break;
        content -= cell.size();
        std::memcpy(page.data() + content, cell.data(), cell.size());
        page[header + 2 * cells] = static_cast<uint8_t>(content >> 8);
        page[header + 2 * cells + 1] = static_cast<uint8_t>(content);
        ++cells;
        row_id += 1 + rng() % 3;
    }
    page[0] = 13;  // leaf
    // Bytes 3-4 hold the cell count and bytes 5-6 the start of the cell content, both big-endian.
    page[3] = static_cast<uint8_t>(cells >> 8);
    page[4] = static_cast<uint8_t>(cells);
    page[5] = static_cast<uint8_t>(content >> 8);
    page[6] = static_cast<uint8_t>(content);
    return page;
}

}  // namespace quorvel::testing
