// Ordering of product and package versions as the service side's legacy version scheme orders
// them, and the version test that package dependencies use.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::system {

class LegacyVersion {
 public:
  explicit LegacyVersion(std::string version);

  // The text it was built from.
  const std::string& text() const { return text_; }
  // The ordering key: numbers as 8-digit zero-padded texts, words behind "*", ending "*final".
  const std::vector<std::string>& key() const { return key_; }
  std::size_t hash() const;

  friend bool operator==(const LegacyVersion& a, const LegacyVersion& b) {
    return a.key_ == b.key_;
  }
  friend std::strong_ordering operator<=>(const LegacyVersion& a, const LegacyVersion& b) {
    return a.key_ <=> b.key_;
  }

 private:
  std::string text_;
  std::vector<std::string> key_;
};

// "==", "=", "" (equality), "<", "<=", ">", ">=". Anything after the first "~" is a custom name
// and takes no part. Raises ValueError "Bad package version provided: '<version>'" and
// "Bad condition <condition> provided to compare_versions".
bool compare_versions(std::string_view version1, std::string_view condition,
                      std::string_view version2);

// "<productVersion>-<packageVersion>" of a product, product-on-depot or product-on-client.
template <typename ProductLike>
std::string combine_versions(const ProductLike& obj) {
  return Value(obj.getProductVersion()).text() + "-" + Value(obj.getPackageVersion()).text();
}

}  // namespace vemocommon::system

template <>
struct std::hash<vemocommon::system::LegacyVersion> {
  std::size_t operator()(const vemocommon::system::LegacyVersion& v) const { return v.hash(); }
};
