// Database files on disk for end-to-end tests of compressed and encrypted storage.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crypto/page_cipher.h"

namespace quorvel::testing {

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Sets the header's `compressed` byte in a closed database file. No engine operation sets it;
// files are compressed only when made so by another writer of the format.
void mark_file_compressed(const std::string& db_path);

// Credentials whose key and salt are derived from `seed`.
EncryptionCredentials test_credentials(uint8_t seed);

// A process id that certainly named a process once and names none now: a lock file's dead owner.
uint32_t gone_process_id();

// Every entry of `dir` as it stands, links not followed: a regular file by its permission bits,
// length and a hash of its bytes, a link by where it points, anything else by its kind. What a
// refusal must leave as it was.
std::map<std::string, std::string> entries_of(const std::string& dir);

// Whether `needle` occurs anywhere in `haystack`.
bool contains(const std::vector<uint8_t>& haystack, const std::string& needle);

}  // namespace quorvel::testing
