// WIM files (the system images of Windows installation media), captured from a directory and
// described through the outside program wimlib-imagex. Logs under "vemocommon.package".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/record.hpp"

namespace vemocommon::package {

class WIMImageWindowsInfo : public types::Record {
 public:
  static const types::RecordSchema& schema();
  // Every field by name; ValidationError for missing required ones and bad values.
  explicit WIMImageWindowsInfo(const Map& values) : Record(schema(), values) {}
};

class WIMImageInfo : public types::Record {
 public:
  static const types::RecordSchema& schema();
  explicit WIMImageInfo(const Map& values) : Record(schema(), values) {}
  int64_t index() const { return get("index").as_int(); }
  std::string name() const { return get("name").text(); }
  std::optional<WIMImageWindowsInfo> windows_info() const;
};

class WIMInfo : public types::Record {
 public:
  static const types::RecordSchema& schema();
  explicit WIMInfo(const Map& values) : Record(schema(), values) {}
  std::string guid() const { return get("guid").text(); }
  std::vector<WIMImageInfo> images() const;
};

struct WimCaptureOptions {
  // Both must be chosen; either may be left out (a description alone gets an empty name).
  std::optional<std::string> image_name = std::nullopt;
  std::optional<std::string> image_description = std::nullopt;
  bool boot = false;
  // On Linux and macOS only.
  bool dereference = false;
  // On Linux only.
  bool unix_data = true;
};

// wimlib-imagex capture <source> <wim_file> [name [description]] [options].
void wim_capture(const std::filesystem::path& source, const std::filesystem::path& wim_file,
                 const WimCaptureOptions& options);
// wimlib-imagex info <wim_file>, parsed.
WIMInfo wim_info(const std::filesystem::path& wim_file);
// What wimlib-imagex info <wim_file> printed (standard error merged), for readers with rules of
// their own. RuntimeError holding the output when the tool fails.
std::string wim_info_output(const std::filesystem::path& wim_file);

// What the info command printed, as a WIMInfo. ValueError (ValidationError for missing or
// unconvertible fields) ends the parse.
WIMInfo parse_wim_info(std::string_view output);

namespace detail {
// The capture command for a system ("linux", "darwin", "windows").
std::vector<std::string> wim_capture_command(const std::filesystem::path& source,
                                             const std::filesystem::path& wim_file,
                                             const WimCaptureOptions& options,
                                             std::string_view system);
}  // namespace detail

}  // namespace vemocommon::package
