// The configuration file's system calls: reading without blocking on what is not a regular
// file, and writing a new file only the current user can read. One implementation in
// config_linux.cpp and one in config_windows.cpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "internal/result.hpp"

namespace ravik::config::detail {

// A descriptor for reading, or -1 with errno set.
int OpenForReading(const std::string& path);
bool IsRegularFile(int fd);
// Bytes read, 0 at the end, -1 with errno set.
long long ReadSome(int fd, char* buf, std::size_t n);
void CloseFile(int fd);

// Writes text into tmp, which must not exist yet (exists tells when it did), readable by the
// current user alone, and flushes it to disk; nothing is left behind on failure.
Result<void> WriteNew(const std::filesystem::path& tmp, const std::string& text, bool& exists);
// Puts tmp in target's place in one step; tmp is removed on failure.
Result<void> Replace(const std::filesystem::path& tmp, const std::filesystem::path& target);

}  // namespace ravik::config::detail
