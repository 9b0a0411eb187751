#include "VEMO/System/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/file_size.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::System {

using Posix::HookArg;
using Posix::HookArgs;
using Posix::run_hooked;
using Util::Message::ProgressSubject;
using vemocommon::List;
using vemocommon::OSError;
using vemocommon::Value;
using vemocommon::utils::join_path;
using vemocommon::utils::UniqueFd;
namespace fs = std::filesystem;

namespace {

auto& general_log() { return vemocommon::logging::get_logger("vemo.general"); }

// --- platform ----------------------------------------------------------------------------------

std::mutex layer_mutex;
std::optional<std::string> platform_override;
std::unique_ptr<Layer> chosen_layer;

const char* native_platform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// --- paths -------------------------------------------------------------------------------------

// The text of a path, absolute and without "." or ".." parts, as the library's callers expect.
std::string absolute_text(const Value& path) {
  std::string text =
      fs::absolute(fs::path(vemocommon::types::forceFilename(path))).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void raise_errno(const std::string& path, int err = errno) {
  OSError::raise_from_errno(err, path);
}

// The names in a directory, in listing order.
std::vector<std::string> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) raise_errno(path);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err) raise_errno(path, err);
  return names;
}

std::optional<struct stat> status(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return st;
  return std::nullopt;
}

// The directories of the current walk (device, inode), innermost last: the guard against a
// link that leads back into its own tree. Per thread, since the walk recurses through the public
// entry, which runs the hooks again for every nested path.
using DirId = std::pair<dev_t, ino_t>;
thread_local std::vector<DirId> walk_path;

class WalkStep {
 public:
  WalkStep(const struct stat& st) { walk_path.emplace_back(st.st_dev, st.st_ino); }
  ~WalkStep() { walk_path.pop_back(); }
  WalkStep(const WalkStep&) = delete;
  WalkStep& operator=(const WalkStep&) = delete;
};

bool on_walk(const struct stat& st) {
  return std::find(walk_path.begin(), walk_path.end(), DirId{st.st_dev, st.st_ino}) !=
         walk_path.end();
}

int64_t as_int(const HookArg& arg) { return vemocommon::types::forceInt(std::get<Value>(arg)); }

// Sum of `step` over a size-like walk, under the hooks of `op`.
int64_t hooked_total(const char* op, const Value& path, const char* debug_line,
                     const std::function<int64_t(const struct stat&)>& per_file,
                     int64_t (*recurse)(const Value&)) {
  int64_t total = 0;
  HookArgs args;
  args.set("path", Value(absolute_text(path)));
  const HookArg result = run_hooked(
      op, std::move(args),
      [&](const HookArgs& a) -> HookArg {
        const std::string p(std::get<Value>(a.at("path")).as_text());
        const auto st = status(p, false);
        if (!st || S_ISLNK(st->st_mode)) return Value(int64_t{0});
        if (S_ISREG(st->st_mode)) return Value(per_file(*st));
        if (!S_ISDIR(st->st_mode)) return Value(int64_t{0});
        general_log().debug(debug_line, p);
        for (const auto& name : list_directory(p)) total += recurse(Value(join_path(p, name)));
        return Value(total);
      },
      [&] { return HookArg(Value(total)); });
  return as_int(result);
}

// --- copy --------------------------------------------------------------------------------------

struct CopyRun {
  ProgressSubject* progress = nullptr;
  int64_t total_files = 0;
  int64_t counter = 0;
  // Directories this copy writes into: a source walk that meets one (a copy into its own tree)
  // does not enter it.
  std::set<DirId> targets;
};

void make_directories(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) raise_errno(path, ec.value());
}

void remember_target(CopyRun& run, const std::string& dir) {
  if (const auto st = status(dir, true)) run.targets.emplace(st->st_dev, st->st_ino);
}

void copy_data(int in, int out, const std::string& src, const std::string& dst) {
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) raise_errno(dst);
    break;  // a source sendfile cannot read: plain reads below
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(src);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        raise_errno(dst);
      }
      done += w;
    }
  }
}

// The file with its permission bits and time stamps. Only the step that copies mode and time
// stamps may fail with "operation not permitted" unnoticed (a file system that keeps neither);
// a file whose data cannot be written is an error, never a silent loss.
void copy_file(const std::string& src, std::string dst, const struct stat& st) {
  if (const auto target = status(dst, true); target && S_ISDIR(target->st_mode))
    dst = join_path(dst, base_name(src));
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) raise_errno(src);
  // Created without set-id bits: the copy belongs to whoever copies (root, as a rule), so those
  // bits are only given once the owner is known to be the source's.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) raise_errno(dst);
  copy_data(in.get(), out.get(), src, dst);
  struct stat made {};
  if (::fstat(out.get(), &made) != 0) raise_errno(dst);
  mode_t mode = st.st_mode & 07777;
  // As cp does when it does not keep ownership: a set-user-id or set-group-id program of one
  // user or group must not become one of another (a user's file copied by root).
  if (made.st_uid != st.st_uid || made.st_gid != st.st_gid) mode &= ~mode_t{S_ISUID | S_ISGID};
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(out.get(), mode) != 0 || ::futimens(out.get(), times) != 0) {
    if (errno != EPERM) raise_errno(dst);
    general_log().debug("Failed to copy mode and times of '%s' to '%s': %s", src, dst,
                        std::string(std::strerror(errno)));
  }
  if (::close(out.release()) != 0) raise_errno(dst);
}

void copy_tree(CopyRun& run, const std::string& src, std::string dst, bool content_mode) {
  const auto st = status(src, true);
  if (!st) return;
  if (S_ISREG(st->st_mode)) {
    ++run.counter;
    if (!status(dst, false)) {
      const std::string parent = fs::path(dst).parent_path().string();
      if (!parent.empty() && !status(parent, true)) make_directories(parent);
    }
    if (run.progress) {
      const std::string total = std::to_string(run.total_files);
      std::string count = std::to_string(run.counter);
      if (count.size() < total.size()) count.insert(0, total.size() - count.size(), ' ');
      run.progress->setMessage("[" + count + "/" + total + "] " + base_name(src) + " (" +
                               Util::formatFileSize(st->st_size) + ")");
    }
    copy_file(src, dst, *st);
    if (run.progress) run.progress->addToState(Value(static_cast<int64_t>(st->st_size)));
    return;
  }
  if (!S_ISDIR(st->st_mode)) return;
  if (on_walk(*st) || run.targets.count({st->st_dev, st->st_ino})) {
    general_log().warning("Not copying '%s' again: it leads back into the tree being copied", src);
    return;
  }
  const auto target = status(dst, true);
  if (!target || !S_ISDIR(target->st_mode)) {
    make_directories(dst);
  } else if (!content_mode) {
    dst = join_path(dst, base_name(src));
    if (!status(dst, true)) make_directories(dst);
  }
  remember_target(run, dst);
  WalkStep step(*st);
  for (const auto& name : list_directory(src))
    copy_tree(run, join_path(src, name), join_path(dst, name), true);
}

}  // namespace

// --- platform ----------------------------------------------------------------------------------

std::string platformName() {
  std::lock_guard lock(layer_mutex);
  return platform_override.value_or(native_platform());
}

Layer& layer() {
  const std::string name = platformName();
  std::lock_guard lock(layer_mutex);
  if (!chosen_layer) {
    if (name == "linux")
      chosen_layer = std::make_unique<LinuxLayer>();
    else if (name == "darwin")
      chosen_layer = std::make_unique<DarwinLayer>();
    else if (name == "windows")
      chosen_layer = std::make_unique<WindowsLayer>();
    else {
      general_log().error("Unable to import System library for system %s", name);
      throw vemocommon::RuntimeError("Unable to import System library for system " + name);
    }
  }
  return *chosen_layer;
}

ScopedPlatformOverride::ScopedPlatformOverride(std::string platform) {
  std::lock_guard lock(layer_mutex);
  previous_ = std::exchange(platform_override, std::move(platform));
  chosen_layer.reset();
}

ScopedPlatformOverride::~ScopedPlatformOverride() {
  std::lock_guard lock(layer_mutex);
  platform_override = previous_;
  chosen_layer.reset();
}

// --- sizes and counts --------------------------------------------------------------------------

int64_t getDirectorySize(const Value& path) {
  int64_t total = 0;
  HookArgs args;
  args.set("path", Value(absolute_text(path)));
  const HookArg result = run_hooked(
      "getDirectorySize", std::move(args),
      [&](const HookArgs& a) -> HookArg {
        const std::string p(std::get<Value>(a.at("path")).as_text());
        for (const auto& name : list_directory(p)) {
          const std::string child = join_path(p, name);
          const auto st = status(child, false);
          if (!st || S_ISLNK(st->st_mode)) continue;
          if (S_ISREG(st->st_mode))
            total += st->st_size;
          else if (S_ISDIR(st->st_mode))
            total += getDirectorySize(Value(child));
        }
        return Value(total);
      },
      [&] { return HookArg(Value(total)); });
  return as_int(result);
}

int64_t getSize(const Value& path) {
  return hooked_total(
      "getSize", path, "Getting size of files in dir '%s'",
      [](const struct stat& st) { return static_cast<int64_t>(st.st_size); }, &getSize);
}

int64_t countFiles(const Value& path) {
  return hooked_total(
      "countFiles", path, "Counting files in dir '%s'",
      [](const struct stat&) { return int64_t{1}; }, &countFiles);
}

namespace {

using Counted = std::pair<int64_t, int64_t>;

// Directories held open at once by one count before the rest of a deeper tree is counted by
// path, one directory open at a time: a very deep tree must not run the process out of
// descriptors.
constexpr std::size_t kHeldDirectories = 64;

Counted count_entry(int dirfd, const char* name, std::string& path);

Counted count_by_listing(const std::string& path) {
  Counted total{0, 0};
  for (const auto& name : list_directory(path)) {
    const auto [c, s] = getCountAndSize(Value(join_path(path, name)));
    total.first += c;
    total.second += s;
  }
  return total;
}

// The entries of the directory open as `fd`, which `path` names. `path` is the one buffer of
// the whole walk: each entry's name is put behind it and taken off again, so that it names the
// entry for the hooks and for messages without a path being built per entry.
Counted count_directory(UniqueFd fd, std::string& path) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) raise_errno(path);
  fd.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const std::size_t keep = path.size();
  Counted total{0, 0};
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
      errno = 0;
      continue;
    }
    if (keep != 1 || path[0] != '/') path += '/';
    path += name;
    const auto [c, s] = count_entry(::dirfd(dir), name, path);
    path.resize(keep);
    total.first += c;
    total.second += s;
    errno = 0;
  }
  if (errno) raise_errno(path);
  return total;
}

// One entry, reached through its directory's descriptor (or AT_FDCWD and its full path), links
// followed: one statx for the entry, and a directory opened beneath its parent's descriptor.
Counted count_body(int dirfd, const char* name, std::string& path) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE | STATX_INO, &sx) != 0)
    return {0, 0};  // gone, or a dangling link: nothing to count
  if (S_ISREG(sx.stx_mode)) return {1, static_cast<int64_t>(sx.stx_size)};
  if (!S_ISDIR(sx.stx_mode)) return {0, 0};
  struct stat id {};
  id.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.st_ino = sx.stx_ino;
  if (on_walk(id)) {
    general_log().warning("Not entering '%s' again: it leads back into its own tree", path);
    return {0, 0};
  }
  WalkStep step(id);
  if (walk_path.size() > kHeldDirectories) return count_by_listing(path);
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) raise_errno(path);
  return count_directory(std::move(fd), path);
}

// One entry under the hooks' protocol: every nested path runs it, as a call of the public entry
// would. Without hooks the protocol changes nothing, so it is left out.
Counted count_entry(int dirfd, const char* name, std::string& path) {
  if (Posix::hooks().empty()) return count_body(dirfd, name, path);
  Counted counted{0, 0};
  const auto pair = [&] {
    return HookArg(Value(List{Value(counted.first), Value(counted.second)}));
  };
  HookArgs args;
  args.set("path", Value(path));
  const HookArg result = run_hooked(
      "getCountAndSize", std::move(args),
      [&](const HookArgs& a) -> HookArg {
        const std::string_view given = std::get<Value>(a.at("path")).as_text();
        if (given == path) {
          counted = count_body(dirfd, name, path);
        } else {
          // A pre-hook chose another path: it is walked from its own name.
          std::string other(given);
          const std::string top = other;
          counted = count_body(AT_FDCWD, top.c_str(), other);
        }
        return pair();
      },
      pair);
  const Value& v = std::get<Value>(result);
  if (!v.is_list() || v.as_list().size() != 2)
    throw vemocommon::TypeError("post_getCountAndSize must return a pair (count, size)");
  return {vemocommon::types::forceInt(v.as_list()[0]), vemocommon::types::forceInt(v.as_list()[1])};
}

}  // namespace

std::pair<int64_t, int64_t> getCountAndSize(const Value& path) {
  const std::string top = absolute_text(path);
  std::string walked = top;
  return count_entry(AT_FDCWD, top.c_str(), walked);
}

// --- mkdir -------------------------------------------------------------------------------------

void mkdir(const Value& newDir, int mode) {
  const std::string path = absolute_text(newDir);
  if (const auto st = status(path, true)) {
    if (S_ISDIR(st->st_mode)) return;
    throw OSError("A file with the same name as the desired dir, '" + path + "', already exists.",
                  EEXIST);
  }
  const std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    const auto up = status(parent, true);
    if (!up || !S_ISDIR(up->st_mode)) mkdir(Value(parent), mode);
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    const auto st = status(path, true);
    if (!(err == EEXIST && st && S_ISDIR(st->st_mode))) raise_errno(path, err);
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) raise_errno(path);
}

// --- copy --------------------------------------------------------------------------------------

void copy(const Value& src, const Value& dst, ProgressSubject* progressSubject) {
  HookArgs args;
  args.set("src", src);
  args.set("dst", dst);
  args.set("progressSubject", progressSubject);
  run_hooked("copy", std::move(args), [](const HookArgs& a) -> HookArg {
    std::string source = vemocommon::types::forceFilename(std::get<Value>(a.at("src")));
    const std::string target = vemocommon::types::forceFilename(std::get<Value>(a.at("dst")));
    auto* progress = std::get<ProgressSubject*>(a.at("progressSubject"));
    bool content_mode = false;
    for (const char* suffix : {"/*.*", "\\*.*", "/*", "\\*"}) {
      if (source.ends_with(suffix)) {
        source.resize(source.size() - std::strlen(suffix));
        content_mode = true;
        break;
      }
    }
    if (content_mode) {
      const auto st = status(source, true);
      if (!st || !S_ISDIR(st->st_mode))
        throw OSError("Source directory '" + source + "' not found", ENOENT);
    }
    general_log().info("Copying from '%s' to '%s'", source, target);
    CopyRun run;
    run.progress = progress;
    int64_t total_size = 0;
    if (progress) {
      progress->reset();
      std::tie(run.total_files, total_size) = getCountAndSize(Value(source));
      progress->setEnd(Value(total_size));
    }
    copy_tree(run, source, target, content_mode);
    general_log().info("Copy done");
    if (progress) progress->setState(Value(total_size));
    return Value();
  });
}

}  // namespace VEMO::System
