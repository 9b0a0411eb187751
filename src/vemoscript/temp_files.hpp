// Scratch files and directories nobody else can guess or read: names drawn from the secure
// random source, created exclusively (never through an entry that was there before) with owner
// rights only, directly in the system's temporary directory. Creation and removal run under the
// retry policy.
#pragma once

#include <optional>
#include <string>

#include "vemoscript/retry.hpp"

namespace vemoscript {

inline constexpr const char* TEMP_DIR_PREFIX = "vemoscript_temp_";
inline constexpr const char* TEMP_FILE_PREFIX = "vemoscript_temp_";

// The system's temporary directory (TMPDIR, TEMP, TMP, else /tmp).
std::string system_temp_dir();
// A new name below it: the prefix, 8 random characters of [a-z0-9] and, for a file, "." and
// the extension.
std::string temp_dir_path();
std::string temp_file_path(const std::string& extension);

// Single attempts, for callers that run their own retry loop. create_file_once opens an entry
// that `created` says this caller made earlier again (truncating it) and otherwise creates the
// file exclusively; it sets `created` once the file exists.
void create_temp_dir_once(const std::string& path);
void create_temp_file_once(const std::string& path, const std::string& content, bool& created);
// Removal tolerates a missing entry; a directory goes with everything below it (links removed,
// not followed).
void remove_temp_dir_once(const std::string& path);
void remove_temp_file_once(const std::string& path);

class TempDir {
 public:
  explicit TempDir(RetryConfig retry_config = get_retry_config());
  const std::string& path() const { return path_; }
  const std::string& create();
  void remove();

 private:
  RetryConfig retry_config_;
  std::string path_;
};

class TempFile {
 public:
  // `content`: the bytes the file is to hold (none: empty).
  explicit TempFile(std::optional<std::string> content = std::nullopt,
                    const std::string& extension = "tmp",
                    RetryConfig retry_config = get_retry_config());
  const std::string& path() const { return path_; }
  const std::string& create();
  void remove();

 private:
  RetryConfig retry_config_;
  std::string path_;
  std::optional<std::string> content_;
  bool created_ = false;
};

std::string create_temp_dir(const RetryConfig& retry_config = get_retry_config());
std::string create_temp_file(const std::optional<std::string>& content = std::nullopt,
                             const std::string& extension = "tmp",
                             const RetryConfig& retry_config = get_retry_config());

}  // namespace vemoscript
