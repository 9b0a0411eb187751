// A streaming pass over a POSIX tar stream that stores directory members without the trailing
// "/" libarchive always gives them (in the ustar name and in a pax "path" record); every other
// byte passes as it came, however the stream is cut into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vemocommon::package {

class TarDirectoryNameFilter {
 public:
  using Output = std::function<void(const char* data, std::size_t size)>;
  // A pax extended header larger than this is refused instead of being held in memory.
  static constexpr std::size_t MAX_EXTENDED_HEADER = 1 << 20;

  explicit TarDirectoryNameFilter(Output output);
  // RuntimeError for a stream that is not tar (a header whose checksum does not match, a size
  // beyond the limits).
  void write(const char* data, std::size_t size);
  // RuntimeError when the stream ended inside a block, a member or before an extended header's
  // member.
  void finish();

 private:
  void header_complete();
  void pass_member_data(const char*& data, std::size_t& size);

  Output output_;
  std::string block_;     // the header block being gathered
  std::string extended_;  // a pax 'x' header and its padded data, held until its member's header
  std::size_t extended_left_ = 0;  // of `extended_`'s data still to come
  uint64_t data_left_ = 0;         // of the current member's padded data still to pass
};

}  // namespace vemocommon::package
