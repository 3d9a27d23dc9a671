#include "lock_holder.h"

#include <fstream>

#include <fmt/format.h>

#include "pager/lock_file.h"
#include "pager/log_place.h"
#include "platform/platform.h"

namespace quorvel::studio {

namespace {

// The command name the system keeps for a process ("" when it does not say).
std::string process_name(uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    // A process names itself: no control byte of that name reaches the page.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return name;
}

}  // namespace

std::string open_failure_text(const EngineError& error, const std::string& path) {
    std::string text = error.message();
    platform::Platform& platform = platform::default_platform();
    // The fixed refusal says little to a person: what the log is and where it belongs follows it.
    if (std::optional<std::string> why = orphan_log_explanation(platform, error, path)) return text + ": " + *why;
    if (error.kind() != EngineError::Kind::Busy) return text;
    std::optional<uint32_t> owner = lock_file_owner(platform, path);
    if (!owner) return text;
    if (*owner == platform.current_process_id()) return fmt::format("{}; held by this studio (process {})", text, *owner);
    std::string name = process_name(*owner);
    if (name.empty()) return fmt::format("{}; held by process {}", text, *owner);
    return fmt::format("{}; held by process {} ({})", text, *owner, name);
}

}  // namespace quorvel::studio
