// Placeholders in templates shipped to machines: "{{ KEY }}" and the older "#@KEY#", replaced
// line by line by values from the kernel command line, a parameters file and the script.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemoscript::file {

// The greedy first group makes a search find the last placeholder of a line.
inline constexpr std::string_view PLACEHOLDER_REGEX_NEW = R"(^(.*){{\s*(.*?)\s*}}(.*)$)";
inline constexpr std::string_view PLACEHOLDER_REGEX = R"(^(.*)#\@(\w+)\**#+(.*)$)";

// A value may bring placeholders along, its own among them; a line gives up after this many
// replacements of one syntax, or once it would grow past MAX_PATCHED_LINE_BASE plus eight times
// its own length and the longest value's.
inline constexpr int MAX_REPLACEMENTS_PER_LINE = 1000;
inline constexpr std::size_t MAX_PATCHED_LINE_BASE = 1 << 20;

// Keys and values in the order they were first given; a later value of a key replaces the
// earlier one in place.
class PatchParams {
 public:
  void set(const std::string& key, const std::string& value);
  void merge(const PatchParams& other);
  const std::string* find(const std::string& key) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  std::size_t longest_value() const { return longest_value_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::size_t longest_value_ = 0;
};

struct PatchOptions {
  std::optional<PatchParams> params = std::nullopt;
  std::optional<std::string> params_file = std::nullopt;
  bool kernel_params = false;
};

// The parameters of a patch from its sources, each later one replacing the values of the
// earlier ones, every source named in the log as it is taken.
// OperatingSystemUnsupportedError for kernel parameters off Linux; OSError for a parameters file
// that cannot be read.
PatchParams collect_patch_params(const PatchOptions& options);

// The records a patch of `path` starts with: the parameters, then the file.
void log_patch_start(const PatchParams& params, const std::string& path);

// KEY=VALUE lines of a parameters file (UTF-8, malformed bytes replaced; "#" and ";" comment
// lines; values C-unescaped). OSError when the file cannot be read; no retry.
PatchParams get_params_from_file(const std::string& params_file);

// The backslash escapes of a C string literal on UTF-8 bytes, read back as UTF-8. ValueError
// with Python's reason ("Trailing \ in string", "invalid \x escape at position N", a decoding
// error) when the value cannot be unescaped.
std::string c_unescape(std::string_view value);

// Whether the line holds the opening marker of either syntax: a line without one has no
// placeholder, and looking for the markers costs far less than a search that fails.
bool may_hold_placeholder(std::string_view line);

// The last placeholder of one syntax on a line, as its pattern above finds it (the patterns
// themselves are not run: a scan finds the same in linear time): where it starts and its key.
std::optional<std::pair<std::size_t, std::string>> find_placeholder(std::string_view line,
                                                                    bool older_syntax);

// Replaces the placeholders of one line, the current syntax first; true when it changed.
// `path` only names the file in the log.
bool patch_line(std::string& line, const PatchParams& params, const std::string& path);

}  // namespace vemoscript::file
