// The zsync control file beside a package: made by the zsync package, then rewritten without its
// modification-time header, so that two depots holding the same package serve the same file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VEMO/Util/File/file.hpp"

namespace VEMO::Util::File::Vemo {

class ZsyncFile : public LockableFile {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  explicit ZsyncFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  // Reads the header (up to the first blank line) and the binary data behind it. Headers read
  // again overwrite their values; others stay. ValueError for a header line without ":" or not
  // UTF-8.
  void parse(const std::vector<std::string>& lines = {});
  // With a data file, makes its control file at this path first; then writes the control file
  // again without any "MTime" header (reading it first when it was not read yet).
  void generate(const std::optional<std::string>& dataFile = std::nullopt);
  const Headers& getHeaders() const { return headers_; }
  const std::string& getData() const { return data_; }
  bool isParsed() const { return parsed_; }

 private:
  Headers headers_;
  std::string data_;
  bool parsed_ = false;
};

}  // namespace VEMO::Util::File::Vemo
