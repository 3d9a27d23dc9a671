// VACUUM INTO and byte images: a consistent page-for-page copy of an open database in another file, built in a
// temporary file beside the destination and renamed into place in one step; or the same copy
// into memory as the bytes of a database file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "traits/error.h"

namespace quorvel {

class Pager;

// Refuses while the pager cannot hand out a consistent snapshot: a log that needs a reopen, or an
// open transaction.
Status ensure_exportable(const Pager& pager);

// Copies pages 1..page_count to `destination` and returns the number of pages written. Refuses
// the database's own file, a destination whose lock file exists or whose log still holds frames,
// and an existing destination that is not a database file of this format.
Result<uint32_t> vacuum_into(Pager& pager, const std::string& destination,
                             platform::Platform& platform = platform::default_platform());

// The same copy as vacuum_into, into memory: the bytes of a database file holding pages
// 1..page_count, sealed again under fresh nonces when the database is encrypted.
Result<std::vector<uint8_t>> export_image(Pager& pager, platform::Platform& platform = platform::default_platform());

// Whether two paths name the same file: both resolved (symbolic links followed) when they can be,
// else compared component by component as given.
bool same_file_path(const std::string& a, const std::string& b);

}  // namespace quorvel
