/*
 * mkdtemp replaces the six X characters in place and creates the directory; the destructor removes
 * the whole tree and ignores any errors.
 */
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "platform/temp_dir.h"

namespace quorvel::platform {

TempDir::TempDir() {
    char pattern[] = "/tmp/quorvel-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvel::platform
