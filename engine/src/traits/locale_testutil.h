// Switches LC_NUMERIC to a locale whose decimal point is a comma for one test's scope, as a host
// program might, so that number reading and writing can be checked not to depend on it.
#pragma once

#include <memory>
#include <string>

#include "platform/temp_dir.h"

namespace quorvel {

class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    // False when no such locale could be installed or built (the test should skip).
    bool active() const { return active_; }

private:
    std::string previous_;
    std::unique_ptr<platform::TempDir> built_;
    bool active_ = false;
};

}  // namespace quorvel
