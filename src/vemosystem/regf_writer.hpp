// The smallest registry hive a hive library accepts: hivex edits hives but cannot start one, so
// new stores (the boot store template, offline SYSTEM hives of the tests) begin from this seed.
#pragma once

#include <string>
#include <string_view>

namespace vemosystem {

// A hive file of one empty root key named `root_name` (ASCII), with one security descriptor
// (owner Administrators, full access for Administrators and SYSTEM, read for Everyone) that
// every key added later shares. The base block carries `file_name` (the name Windows records
// for the hive; may be empty) and a valid checksum.
std::string make_seed_hive(std::string_view root_name, std::string_view file_name = {});

// The checksum of a base block: the XOR of its first 127 little-endian 32-bit words, with the
// two values the format reserves moved aside.
uint32_t regf_header_checksum(std::string_view base_block);

}  // namespace vemosystem
