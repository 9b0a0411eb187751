// Probe commands for the identifier patterns, the codecs, versions and file hashing.
#include <algorithm>
#include <iostream>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/versions.hpp"
#include "vemocommon/types/patterns.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace {

using vemocommon::List;
using vemocommon::Value;

// Each line: [pattern name, text]; out: the list of groups (null for a group that took no part)
// or null when the text does not match.
int regex_match(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    const Value in = probe::read_value(line);
    const auto& pair = in.as_list();
    const auto* re = vemocommon::types::find_pattern(pair.at(0).as_text());
    if (!re) throw vemocommon::KeyError("unknown pattern " + pair.at(0).display());
    const auto m = re->match(pair.at(1).as_text());
    Value out;
    if (m) {
      List groups;
      for (const auto& g : m->groups()) groups.push_back(g ? Value(*g) : Value());
      out = Value(std::move(groups));
    }
    std::cout << probe::write_value(out) << '\n';
  });
  return 0;
}

probe::Registrar regex_match_cmd{
    "regex-match", "[pattern name, text] lines -> groups of the match or null", regex_match};

// Tagged JSON in, json_encode's bytes out as they are.
int json_encode_cmd(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    std::cout << vemocommon::utils::json_encode(probe::read_value(line)) << '\n';
  });
  return 0;
}

// Plain JSON in (decoded by json_decode), the display form of the value out.
int json_decode_cmd(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    std::cout << vemocommon::utils::json_decode(line).display() << '\n';
  });
  return 0;
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw vemocommon::ValueError("not a hex digit");
  };
  if (hex.size() % 2) throw vemocommon::ValueError("odd number of hex digits");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  return out;
}

// Tagged JSON in, MessagePack bytes out as hex.
int msgpack_encode_cmd(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    std::cout << to_hex(vemocommon::utils::msgpack_encode(probe::read_value(line))) << '\n';
  });
  return 0;
}

// MessagePack as hex in, tagged JSON out.
int msgpack_decode_cmd(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    std::cout << probe::write_value(vemocommon::utils::msgpack_decode(from_hex(line))) << '\n';
  });
  return 0;
}

// hash <blake3|md5> <file>: the digest on one line.
int hash_cmd(const probe::Args& args) {
  if (args.size() != 2) {
    std::cerr << "usage: vemo-probe hash <blake3|md5> <file>\n";
    return 2;
  }
  std::cout << vemocommon::utils::compute_file_hash(args[1], args[0]) << '\n';
  return 0;
}

// One version text per line in (raw, not JSON); the same texts out, sorted by LegacyVersion
// (equal versions keep their input order).
int version_sort_cmd(const probe::Args&) {
  std::vector<vemocommon::system::LegacyVersion> versions;
  std::string line;
  while (std::getline(std::cin, line)) versions.emplace_back(line);
  std::stable_sort(versions.begin(), versions.end());
  for (const auto& v : versions) std::cout << v.text() << '\n';
  return 0;
}

// compare-versions v1 cond v2: "true" or "false" (errors as "!Class: message").
int compare_versions_cmd(const probe::Args& args) {
  if (args.size() != 3) {
    std::cerr << "usage: vemo-probe compare-versions <v1> <condition> <v2>\n";
    return 2;
  }
  try {
    std::cout << (vemocommon::system::compare_versions(args[0], args[1], args[2]) ? "true"
                                                                                  : "false")
              << '\n';
  } catch (const std::exception& e) {
    probe::print_error(e);
  }
  return 0;
}

probe::Registrar hash_reg{"hash", "<blake3|md5> <file>: hex digest of the file", hash_cmd};
probe::Registrar version_sort_reg{"version-sort", "version lines -> sorted by LegacyVersion",
                                  version_sort_cmd};
probe::Registrar compare_versions_reg{"compare-versions", "<v1> <condition> <v2>: true or false",
                                      compare_versions_cmd};
probe::Registrar json_encode_reg{"json-encode", "tagged JSON lines -> json_encode bytes",
                                 json_encode_cmd};
probe::Registrar json_decode_reg{"json-decode", "JSON lines -> display form of json_decode",
                                 json_decode_cmd};
probe::Registrar msgpack_encode_reg{"msgpack-encode", "tagged JSON lines -> MessagePack hex",
                                    msgpack_encode_cmd};
probe::Registrar msgpack_decode_reg{"msgpack-decode", "MessagePack hex lines -> tagged JSON",
                                    msgpack_decode_cmd};

}  // namespace
