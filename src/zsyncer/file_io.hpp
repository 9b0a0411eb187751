// Plain descriptor reads that the zsync code shares: whole reads that go on after a short one,
// and errors as OSError with the file's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zsyncer {

int open_for_reading(const std::filesystem::path& file);
int64_t file_size_of(int fd, const std::filesystem::path& file);
// Reads until `length` bytes or the end of the file; the count read.
std::size_t read_fully(int fd, unsigned char* buffer, std::size_t length,
                       const std::filesystem::path& file);
std::size_t pread_fully(int fd, unsigned char* buffer, std::size_t length, int64_t offset,
                        const std::filesystem::path& file);

}  // namespace zsyncer
