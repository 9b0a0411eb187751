#include "VEMO/Util/File/Vemo/zsync_file.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/utf8_check.hpp"
#include "zsyncer/control_file.hpp"

namespace VEMO::Util::File::Vemo {

using vemocommon::ValueError;

ZsyncFile::ZsyncFile(const vemocommon::Value& filename, int64_t lockFailTimeout)
    : LockableFile(filename, lockFailTimeout) {}

void ZsyncFile::parse(const std::vector<std::string>&) {
  vemocommon::logging::get_logger("vemo.general").debug("Parsing zsync file %s", filename_);
  parsed_ = false;
  // Read without a lock: the control file is written whole by one writer and read by clients.
  File::open("rb");
  std::string bytes;
  try {
    bytes = stream_->read();
  } catch (...) {
    File::close();
    throw;
  }
  File::close();
  Headers headers = headers_;
  std::size_t pos = 0;
  std::string data;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    end = end == std::string::npos ? bytes.size() : end + 1;
    const std::string line =
        vemocommon::utils::trim(std::string_view(bytes).substr(pos, end - pos));
    pos = end;
    if (line.empty()) {
      data = bytes.substr(pos);
      break;
    }
    if (!vemocommon::utils::is_valid_utf8(line))
      throw ValueError("Header line of zsync file '" + filename_ + "' is not UTF-8");
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      throw ValueError("Bad header line in zsync file '" + filename_ + "': '" + line + "'");
    const std::string name = vemocommon::utils::trim(std::string_view(line).substr(0, colon));
    const std::string value = vemocommon::utils::trim(std::string_view(line).substr(colon + 1));
    bool found = false;
    for (auto& [key, old] : headers)
      if (key == name) {
        old = value;
        found = true;
      }
    if (!found) headers.emplace_back(name, value);
  }
  headers_ = std::move(headers);
  data_ = std::move(data);
  parsed_ = true;
}

void ZsyncFile::generate(const std::optional<std::string>& dataFile) {
  if (dataFile) {
    zsyncer::create_zsync_file(*dataFile, filename_);
    parse();
  } else if (!parsed_) {
    // A rewrite of a file never read would replace it with an empty header and no data.
    parse();
  }
  std::string out;
  for (const auto& [name, value] : headers_) {
    if (vemocommon::utils::lower_ascii(name) == "mtime") continue;
    out += name + ": " + value + "\n";
  }
  out += "\n";
  out += data_;
  LockableFile::open("wb", std::nullopt, "strict");
  try {
    stream_->write(out);
  } catch (...) {
    abandon();
    throw;
  }
  close();
}

}  // namespace VEMO::Util::File::Vemo
