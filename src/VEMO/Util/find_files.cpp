// Recursive file finding with include and exclude patterns. Callers pass patterns that users
// typed, so they go through the bounded PCRE2 wrapper and are searched in the entry's own name
// only.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/regex.hpp"

namespace VEMO::Util {

namespace {

auto& find_log() { return vemocommon::logging::get_logger("vemo.general"); }

using Pattern = std::shared_ptr<const vemocommon::types::Regex>;

bool found_in(const Pattern& pattern, const std::string& name) {
  return pattern && pattern->search(name).has_value();
}

std::string joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// The local file system, listed in the order the directory gives its entries.
class LocalTree : public FileTree {
 public:
  bool islink(const std::string& path) const override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  bool isdir(const std::string& path) const override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::vector<std::string> listdir(const std::string& path) const override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) vemocommon::OSError::raise_from_errno(errno, path);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err) vemocommon::OSError::raise_from_errno(err, path);
    return names;
  }
};

struct Walk {
  const FindFilesOptions& o;
  const FileTree& tree;
  bool local;
  const std::function<bool(const std::string&)>& yield;
  // Directories (device, inode) on the current path: a link back to one of them is not followed
  // again, so a loop of links ends the branch instead of the walk never ending.
  std::set<std::pair<dev_t, ino_t>> on_path;

  // false once the consumer asked to stop.
  bool walk(const std::string& directory, const std::string& prefix) {
    for (const auto& name : tree.listdir(directory)) {
      const std::string abs = joined(directory, name);
      const std::string rel = joined(prefix, name);
      const bool link = tree.islink(abs);
      if (link && !o.returnLinks && !o.followLinks) continue;
      if (tree.isdir(abs) && (!link || o.followLinks)) {
        if (found_in(o.excludeDir, name)) {
          find_log().debug("Excluding dir '%s' and containing files", name);
          continue;
        }
        if (o.includeDir) {
          if (!found_in(o.includeDir, name)) continue;
          find_log().debug("Including dir '%s' and containing files", name);
        }
        std::pair<dev_t, ino_t> id{};
        if (local) {
          struct stat st {};
          if (::stat(abs.c_str(), &st) != 0) continue;  // gone meanwhile
          id = {st.st_dev, st.st_ino};
          if (on_path.count(id)) {
            find_log().debug("Not entering '%s' again: it is its own ancestor", abs);
            continue;
          }
        }
        if (o.returnDirs && !yield(rel)) return false;
        if (local) on_path.insert(id);
        const bool go_on = walk(abs, rel);
        if (local) on_path.erase(id);
        if (!go_on) return false;
        continue;
      }
      const char* kind = link ? "link" : "file";
      if (found_in(o.excludeFile, name)) {
        find_log().debug("Excluding %s '%s'", kind, name);
        continue;
      }
      if (o.includeFile) {
        if (!found_in(o.includeFile, name)) continue;
        find_log().debug("Including %s '%s'", kind, name);
      }
      if (!yield(rel)) return false;
    }
    return true;
  }
};

}  // namespace

Pattern findFilesPattern(const std::string& pattern) {
  if (pattern.empty()) return nullptr;
  return std::make_shared<const vemocommon::types::Regex>(pattern);
}

void findFilesGenerator(const std::string& directory, const FindFilesOptions& options,
                        const std::function<bool(const std::string&)>& yield) {
  static const LocalTree local_tree;
  const FileTree& tree = options.repository ? *options.repository : local_tree;
  Walk walk{options, tree, options.repository == nullptr, yield, {}};
  if (walk.local) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) walk.on_path.insert({st.st_dev, st.st_ino});
  }
  walk.walk(directory, options.prefix);
}

std::vector<std::string> findFiles(const std::string& directory, const FindFilesOptions& options) {
  std::vector<std::string> out;
  findFilesGenerator(directory, options, [&](const std::string& path) {
    out.push_back(path);
    return true;
  });
  return out;
}

}  // namespace VEMO::Util
