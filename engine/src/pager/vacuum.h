// VACUUM INTO and byte images: a consistent copy of an open database in another file (page for
// page, or only the pages a plan keeps), built in a file beside the destination named after it
// (vacuum_partial_path) and renamed into place in one step; or the page-for-page copy into memory
// as the bytes of a database file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pager/page_cache.h"
#include "platform/platform.h"
#include "traits/error.h"

namespace quorvel {

class Pager;

// Refuses while the pager cannot hand out a consistent snapshot: a log that needs a reopen, or an
// open transaction.
Status ensure_exportable(const Pager& pager);

// A copy that keeps only some pages, numbered afresh: the copy's page n is the database's page
// keep[n - 1] (keep ascending, starting with page 1), its image passed through `rewrite` first so
// that the page numbers it holds name the copy's pages. The rewrite of page 1 leaves the copy's
// header to the copy, which sets its page count to the pages kept and gives it no freelist.
struct PagePlan {
    std::vector<uint32_t> keep;
    std::function<Status(uint32_t page, PageImage& image)> rewrite;
};

// Copies pages 1..page_count to `destination` and returns the number of pages written. A
// symbolic link is written through to its target. Refuses the database's own file, a destination
// that an open or another copy holds (a lock file whose process is gone is taken over), one whose
// log still holds frames, one with more than one name, a folder, and an existing destination that
// is not a database file of this format. What a killed copy left behind goes with the next copy
// there; anything else found where the copy is built (or at the destination's log and lock
// names) refuses the copy and is left as it is.
// With a plan, only the plan's pages are copied (after the same refusals).
Result<uint32_t> vacuum_into(Pager& pager, const std::string& destination, const PagePlan* plan,
                             platform::Platform& platform = platform::default_platform());
inline Result<uint32_t> vacuum_into(Pager& pager, const std::string& destination,
                                    platform::Platform& platform = platform::default_platform()) {
    return vacuum_into(pager, destination, nullptr, platform);
}

// Where vacuum_into builds the copy of `destination` (a path with its links resolved): in the same
// folder, ".vacuum-partial-" and 16 hex digits of a hash of the destination's name.
std::string vacuum_partial_path(const std::string& destination);

// The same copy as vacuum_into, into memory: the bytes of a database file holding pages
// 1..page_count, sealed again under fresh nonces when the database is encrypted.
Result<std::vector<uint8_t>> export_image(Pager& pager, platform::Platform& platform = platform::default_platform());

// Whether two paths name the same file: both resolved (symbolic links followed) when they can be,
// else compared component by component as given.
bool same_file_path(const std::string& a, const std::string& b);

}  // namespace quorvel
