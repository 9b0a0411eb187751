// Whole files in and out, for tests that compare with what a peer wrote.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

std::string read_file(const std::filesystem::path& p);

std::vector<std::string> read_lines(const std::filesystem::path& p);

void write_file(const std::filesystem::path& p, const std::string& data);

// The names in a directory (hidden ones included), in the directory's own order.
std::vector<std::string> directory_entries(const std::filesystem::path& dir);

// n bytes that look random but are the same for the same seed.
std::string seeded_bytes(std::size_t n, unsigned seed);

}  // namespace support
