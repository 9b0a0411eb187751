// General utilities of the management library: file digests, random names, renderings of data
// as indented JSON, shell variables and HTML, unit suffixes, the Blowfish text cipher of the
// password store, file finding, the address-in-network test, the host's name, tree removal and
// chunking. Functions of the common library are published here under the library's old names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/Util/file_size.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::types {
class Regex;
}
namespace vemocommon::objects {
struct Node;
}

namespace VEMO::Util {

// A stored format: every secret of the password store was written with this vector.
inline constexpr std::string_view BLOWFISH_IV = "WAVE7095";
inline constexpr std::string_view RANDOM_DEVICE = "/dev/urandom";
inline constexpr std::string_view UNIT_REGEX = R"(^(\d+\.*\d*)\s*(\w{0,4})$)";
inline constexpr std::string_view RANDOM_CHARACTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct Version {
  std::string product;
  std::string package;
};

// Lower-case hexadecimal MD5 of the file, read in blocks of 524288 bytes.
std::string md5sum(const std::filesystem::path& filename);

// `length` characters drawn uniformly from `characters`, from the secure random source: the
// names are used for directories and mount points, which must not be guessable.
std::string randomString(int64_t length, std::string_view characters = RANDOM_CHARACTERS);
// A new directory below `parent` named `prefix` plus random characters, created exclusively
// (an existing one is never reused); retried with a fresh name when the name is taken.
std::filesystem::path makeRandomDirectory(const std::filesystem::path& parent,
                                          std::string_view prefix = "", int64_t length = 10,
                                          unsigned mode = 0700);

// Local time "YYYY-MM-DD HH:MM:SS" of now (secs 0) or of the epoch seconds, or the date alone.
std::string timestamp(double secs = 0, bool dateOnly = false);

// JSON indented by 4, ": " after keys, every character outside ASCII as a \u escape; with
// `pythonBooleans` the booleans are spelled True and False, as Python's literals (files that
// older tools read as Python).
std::string objectToBeautifiedText(const vemocommon::Value& obj, bool pythonBooleans = false);
std::string objectToBeautifiedText(const vemocommon::objects::Node& obj);

// Shell array definitions, variable name to text ("RESULT", "RESULT1", ...), each after the
// variables it refers to (so "RESULT" comes last). Texts are escaped for double quotes, so
// evaluating the definitions runs nothing that the data holds.
vemocommon::Map objectToBash(const vemocommon::Value& obj);
vemocommon::Map objectToBash(const vemocommon::objects::Node& obj);

std::string objectToHtml(const vemocommon::Value& obj);
std::string objectToHtml(const vemocommon::objects::Node& obj);
// The value's text with CR dropped, tabs as three blanks and & " ' blank < > and line feeds
// escaped, in this order.
std::string replaceSpecialHTMLCharacters(const vemocommon::Value& text);

// "2 GB" → 2147483648, "5 mV" → 0.005; a value that does not look like a measure comes back
// as its text. A product beyond 64 bits comes back as a float.
vemocommon::Value removeUnit(const vemocommon::Value& value);

// Blowfish CBC with a hexadecimal key, zero padding and BLOWFISH_IV; lower-case hexadecimal
// cipher text. BlowfishError for a missing or malformed key and cipher failures; ValueError for
// a raw key outside 4 to 56 bytes and for cipher text that is not hexadecimal.
std::string blowfishEncrypt(const std::string& key, const vemocommon::Value& cleartext);
std::string blowfishDecrypt(const std::string& key, const std::string& crypt);

// The three look-ups the file finder makes, so it can walk a repository as well as the disk.
class FileTree {
 public:
  virtual ~FileTree() = default;
  virtual bool islink(const std::string& path) const = 0;
  virtual bool isdir(const std::string& path) const = 0;
  virtual std::vector<std::string> listdir(const std::string& path) const = 0;
};

struct FindFilesOptions {
  std::string prefix = {};
  // Searched in the entry's own name, never in its path. Null: not given.
  std::shared_ptr<const vemocommon::types::Regex> excludeDir = nullptr, excludeFile = nullptr,
                                                  includeDir = nullptr, includeFile = nullptr;
  bool returnDirs = true;
  bool returnLinks = true;
  bool followLinks = false;
  const FileTree* repository = nullptr;  // null: the local file system
};
// A pattern of the options from its text; an empty text counts as not given (null).
std::shared_ptr<const vemocommon::types::Regex> findFilesPattern(const std::string& pattern);

// The walk of findFilesGenerator one path at a time: each next() goes only as far as the next
// path (a directory is listed when the walk enters it), so a consumer that stops early leaves
// the rest of the tree unread. The tree of the options must outlive the walker.
class FindFilesWalker {
 public:
  FindFilesWalker(std::string directory, FindFilesOptions options);
  ~FindFilesWalker();
  FindFilesWalker(const FindFilesWalker&) = delete;
  FindFilesWalker& operator=(const FindFilesWalker&) = delete;
  // The next relative path; none at the end.
  std::optional<std::string> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Relative paths, handed over one by one as they are found; `yield` returning false stops the
// walk. A directory followed through links is not entered again while it is on the walk's path.
void findFilesGenerator(const std::string& directory, const FindFilesOptions& options,
                        const std::function<bool(const std::string&)>& yield);
std::vector<std::string> findFiles(const std::string& directory,
                                   const FindFilesOptions& options = {});

bool ipAddressInNetwork(const std::string& ipAddress, const std::string& networkAddress);

// With a name its resolved fully qualified form; without one VEMO_HOST_ID or VEMO_HOSTNAME when
// valid, else the host's own name; ValueError when the result is no valid FQDN.
std::string getfqdn(const std::string& name = "");

void removeDirectory(const std::filesystem::path& directory);

// Groups of `size` consecutive items taken from `next` only as they are asked for; the last may
// be shorter. `next` gives nullopt at the end.
template <typename T>
class Chunks {
 public:
  Chunks(std::function<std::optional<T>()> next, std::size_t size)
      : next_(std::move(next)), size_(size) {
    if (size == 0) throw vemocommon::ValueError("chunk size must be at least 1");
  }
  std::optional<std::vector<T>> next() {
    std::vector<T> group;
    while (group.size() < size_ && !done_) {
      auto item = next_();
      if (!item) {
        done_ = true;
        break;
      }
      group.push_back(std::move(*item));
    }
    if (group.empty()) return std::nullopt;
    return group;
  }

 private:
  std::function<std::optional<T>()> next_;
  std::size_t size_;
  bool done_ = false;
};

template <typename T>
Chunks<T> chunk(std::function<std::optional<T>()> next, std::size_t size) {
  return Chunks<T>(std::move(next), size);
}

}  // namespace VEMO::Util
