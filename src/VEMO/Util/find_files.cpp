// Recursive file finding with include and exclude patterns. Callers pass patterns that users
// typed, so they go through the bounded PCRE2 wrapper and are searched in the entry's own name
// only.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>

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

}  // namespace

Pattern findFilesPattern(const std::string& pattern) {
  if (pattern.empty()) return nullptr;
  return std::make_shared<const vemocommon::types::Regex>(pattern);
}

struct FindFilesWalker::State {
  using Id = std::pair<dev_t, ino_t>;
  struct Frame {
    std::string directory, prefix;
    std::vector<std::string> names;
    std::size_t index = 0;
    std::optional<Id> id;  // taken off the walk's path when the frame ends
  };
  // A directory handed over whose entries come on the next call.
  struct Pending {
    std::string directory, prefix;
    std::optional<Id> id;
  };

  std::string directory;
  FindFilesOptions o;
  const FileTree* tree;
  bool local;
  bool started = false;
  std::vector<Frame> stack;
  std::optional<Pending> pending;
  // Directories (device, inode) on the current path: a link back to one of them is not followed
  // again, so a loop of links ends the branch instead of the walk never ending.
  std::set<Id> on_path;

  void enter(const std::string& dir, const std::string& prefix, std::optional<Id> id) {
    Frame frame{dir, prefix, tree->listdir(dir), 0, id};
    if (id) on_path.insert(*id);
    stack.push_back(std::move(frame));
  }

  std::optional<std::string> next() {
    if (!started) {
      started = true;
      if (local) {
        struct stat st {};
        if (::stat(directory.c_str(), &st) == 0) on_path.insert({st.st_dev, st.st_ino});
      }
      enter(directory, o.prefix, std::nullopt);
    }
    if (pending) {
      const Pending p = std::move(*pending);
      pending.reset();
      enter(p.directory, p.prefix, p.id);
    }
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.index == frame.names.size()) {
        if (frame.id) on_path.erase(*frame.id);
        stack.pop_back();
        continue;
      }
      const std::string name = frame.names[frame.index++];
      const std::string abs = joined(frame.directory, name);
      const std::string rel = joined(frame.prefix, name);
      const bool link = tree->islink(abs);
      if (link && !o.returnLinks && !o.followLinks) continue;
      if (tree->isdir(abs) && (!link || o.followLinks)) {
        if (found_in(o.excludeDir, name)) {
          find_log().debug("Excluding dir '%s' and containing files", name);
          continue;
        }
        if (o.includeDir) {
          if (!found_in(o.includeDir, name)) continue;
          find_log().debug("Including dir '%s' and containing files", name);
        }
        std::optional<Id> id;
        if (local) {
          struct stat st {};
          if (::stat(abs.c_str(), &st) != 0) continue;  // gone meanwhile
          id = Id{st.st_dev, st.st_ino};
          if (on_path.count(*id)) {
            find_log().debug("Not entering '%s' again: it is its own ancestor", abs);
            continue;
          }
        }
        if (o.returnDirs) {
          pending = Pending{abs, rel, id};
          return rel;
        }
        enter(abs, rel, id);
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
      return rel;
    }
    return std::nullopt;
  }
};

FindFilesWalker::FindFilesWalker(std::string directory, FindFilesOptions options)
    : state_(std::make_unique<State>()) {
  static const LocalTree local_tree;
  state_->directory = std::move(directory);
  state_->o = std::move(options);
  state_->tree = state_->o.repository ? state_->o.repository : &local_tree;
  state_->local = state_->o.repository == nullptr;
}

FindFilesWalker::~FindFilesWalker() = default;

std::optional<std::string> FindFilesWalker::next() { return state_->next(); }

void findFilesGenerator(const std::string& directory, const FindFilesOptions& options,
                        const std::function<bool(const std::string&)>& yield) {
  FindFilesWalker walker(directory, options);
  while (const auto path = walker.next())
    if (!yield(*path)) return;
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
