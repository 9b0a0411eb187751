// Plain descriptor reads that the zsync code shares: whole reads that go on after a short one,
// and errors as OSError with the file's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zsyncer {

int open_for_reading(const std::filesystem::path& file);
int64_t file_size_of(int fd, const std::filesystem::path& file);
// Reads until `length` bytes or the end of the file, from the current position or, with
// `offset`, from there (the position stays); the count read.
std::size_t read_fully(int fd, unsigned char* buffer, std::size_t length,
                       const std::filesystem::path& file,
                       std::optional<int64_t> offset = std::nullopt);

// The raw "sha1" or "sha256" digest of the whole file, read in pieces of 64 KiB.
std::string file_digest(const std::filesystem::path& file, const std::string& algorithm);
// The raw digests of everything an open file holds, one per algorithm, in one pass from its
// start (`file` names it in errors).
std::vector<std::string> fd_digests(int fd, const std::filesystem::path& file,
                                    const std::vector<std::string>& algorithms);

}  // namespace zsyncer
