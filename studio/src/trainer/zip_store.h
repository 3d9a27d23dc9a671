// ZIP archives of stored (uncompressed) entries: the model bundle's container.
//
// Local file header (30 bytes + name):          Central directory entry (46 bytes + name):
//   0  4  signature 0x04034b50                     0  4  signature 0x02014b50
//   4  2  version needed (20)                      4  2  version made by (20)
//   6  2  flags (0)                                6  2  version needed (20)
//   8  2  method (0, stored)                       8  2  flags   10 2 method
//  10  2  time  12 2 date                          12  2  time    14 2 date
//  14  4  crc-32                                   16  4  crc-32
//  18  4  compressed size                          20  4  compressed size
//  22  4  uncompressed size                        24  4  uncompressed size
//  26  2  name length                              28  2  name length
//  28  2  extra length (0)                         30  2  extra  32 2 comment  34 2 disk
//  30     name, then the data                      36  2  internal attrs  38 4 external attrs
//                                                  42  4  offset of the local header, 46 name
// End of central directory (22 bytes): signature 0x06054b50, disk numbers (2+2), entries on
// this disk and in total (2+2), directory size (4), directory offset (4), comment length (2).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "traits/error.h"

namespace quorvel::trainer {

struct ZipEntry {
    std::string name;
    std::string data;
};

// The archive's bytes, entries in the given order, each stored with its CRC-32.
std::string write_stored_zip(const std::vector<ZipEntry>& entries);

// Reads an archive written by write_stored_zip (stored entries only). Every offset and length is
// checked and every entry's CRC-32 verified; damage gives EngineError::Corrupted.
Result<std::vector<ZipEntry>> read_stored_zip(std::string_view bytes);

}  // namespace quorvel::trainer
