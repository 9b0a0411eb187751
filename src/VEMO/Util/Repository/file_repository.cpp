#include "VEMO/Util/Repository/file_repository.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "VEMO/Util/Message/subjects.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::Repository {

using vemocommon::Value;
using vemocommon::utils::UniqueFd;

namespace {

auto& file_repo_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string strip_one(std::string path) {
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.ends_with('/')) path.pop_back();
  return path;
}

std::string last_component(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string join_rel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// A refusal by the kernel (a way out, or no openat2 at all) is reported as what it is; the other
// errors of a missing path stay the operating system's.
[[noreturn]] void raise_open_error(int err, const std::string& path) {
  if (err == EXDEV || err == ELOOP)
    throw RepositoryError("Path '" + path + "' leads outside of the repository");
  if (err == ENOSYS)
    throw RepositoryError("Cannot confine '" + path + "' below the repository on this kernel");
  vemocommon::OSError::raise_from_errno(err, path);
}

bool fd_stat(int fd, struct stat& st) { return ::fstat(fd, &st) == 0; }

}  // namespace

FileRepository::FileRepository(std::string url, const vemocommon::Map& options,
                               SpeedLimiterSeams seams)
    : Repository(std::move(url), options, std::move(seams)) {
  const std::string& u = this->url();
  const bool scheme = u.size() > 7 && vemocommon::utils::lower_ascii(u.substr(0, 7)) == "file://";
  if (!scheme || std::isspace(static_cast<unsigned char>(u[7])))
    throw RepositoryError("Bad file url: '" + u + "'");
  setBasePath(u.substr(7));
}

FileRepository::FileRepository(NoFileUrl, std::string url, const vemocommon::Map& options,
                               SpeedLimiterSeams seams)
    : Repository(std::move(url), options, std::move(seams)) {}

FileRepository::~FileRepository() = default;

std::string FileRepository::relativePath(const std::string& path) const {
  std::vector<std::string> parts;
  for (auto& part : vemocommon::utils::split(strip_one(path), '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty())
        throw RepositoryError("Path '" + path + "' leads outside of the repository");
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  return vemocommon::utils::join(parts, "/");
}

std::string FileRepository::_preProcessPath(const std::string& path) {
  return basePath() + "/" + relativePath(path);
}

UniqueFd FileRepository::openBase() const {
  UniqueFd fd(::open(basePath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, basePath());
  return fd;
}

UniqueFd FileRepository::openBelow(const std::string& relative, int flags, int mode) const {
  const UniqueFd base = openBase();
  vemocommon::utils::BeneathOptions options;
  options.flags = flags;
  options.mode = static_cast<mode_t>(mode);
  return vemocommon::utils::open_beneath(base.get(), relative.empty() ? "." : relative, options);
}

Entry FileRepository::fileInfo(const std::string& source) {
  const std::string rel = relativePath(source);
  const std::string mapped = basePath() + "/" + rel;
  const UniqueFd fd = openBelow(rel, O_PATH);
  struct stat st {};
  if (fd.get() < 0 || !fd_stat(fd.get(), st)) {
    const int err = errno;
    if (err == ENOSYS) raise_open_error(err, source);
    throw RepositoryError("Failed to get file info for '" + mapped + "': File not found");
  }
  const bool dir = S_ISDIR(st.st_mode);
  return makeEntry(last_component(rel), rel, dir, S_ISREG(st.st_mode) ? st.st_size : 0);
}

bool FileRepository::exists(const std::string& source) {
  return openBelow(relativePath(source), O_PATH).get() >= 0;
}

bool FileRepository::isfile(const std::string& source) {
  const UniqueFd fd = openBelow(relativePath(source), O_PATH);
  struct stat st {};
  return fd.get() >= 0 && fd_stat(fd.get(), st) && S_ISREG(st.st_mode);
}

bool FileRepository::isdir(const std::string& source) {
  const UniqueFd fd = openBelow(relativePath(source), O_PATH);
  struct stat st {};
  return fd.get() >= 0 && fd_stat(fd.get(), st) && S_ISDIR(st.st_mode);
}

bool FileRepository::islink(const std::string& source) {
  const UniqueFd fd = openBelow(relativePath(source), O_PATH | O_NOFOLLOW);
  struct stat st {};
  return fd.get() >= 0 && fd_stat(fd.get(), st) && S_ISLNK(st.st_mode);
}

void FileRepository::listInto(std::vector<Entry>& out, const std::string& listed,
                              const std::string& rel, bool recursive,
                              std::vector<std::pair<dev_t, ino_t>>& ancestors) {
  UniqueFd fd = openBelow(rel, O_RDONLY | O_DIRECTORY);
  if (fd.get() < 0) raise_open_error(errno, rel);
  struct stat self {};
  if (!fd_stat(fd.get(), self)) vemocommon::OSError::raise_from_errno(errno, rel);
  ancestors.emplace_back(self.st_dev, self.st_ino);

  std::vector<std::string> names;
  {
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) vemocommon::OSError::raise_from_errno(errno, rel);
    fd.release();  // closedir closes it
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }

  // The listed directory's own prefix comes off every path: the root's children are bare names,
  // a subdirectory's begin with "/".
  const std::size_t cut = listed.size();
  for (const auto& name : names) {
    const std::string childRel = join_rel(rel, name);
    std::string entryPath = childRel.substr(cut);
    if (!listed.empty() && !entryPath.starts_with('/')) entryPath.insert(0, "/");
    // Links are followed below the base only; a link that leads out or nowhere is no entry.
    const UniqueFd child = openBelow(childRel, O_PATH);
    struct stat st {};
    if (child.get() < 0 || !fd_stat(child.get(), st)) {
      const int err = errno;
      if (err != ENOENT)
        file_repo_log().error("Failed to examine '%s': %s", basePath() + "/" + childRel,
                              std::strerror(err));
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      struct stat lst {};
      const UniqueFd link = openBelow(childRel, O_PATH | O_NOFOLLOW);
      if (link.get() >= 0 && fd_stat(link.get(), lst) && S_ISLNK(lst.st_mode)) continue;
      out.push_back(makeEntry(name, entryPath, false, st.st_size));
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back(makeEntry(name, entryPath, true, 0));
      if (!recursive) continue;
      const bool loop = std::find(ancestors.begin(), ancestors.end(),
                                  std::make_pair(st.st_dev, st.st_ino)) != ancestors.end();
      if (loop) {
        file_repo_log().debug("Not entering '%s' again: it leads back to a directory above",
                              basePath() + "/" + childRel);
        continue;
      }
      try {
        listInto(out, listed, childRel, recursive, ancestors);
      } catch (const std::exception& e) {
        file_repo_log().error("Failed to list '%s': %s", basePath() + "/" + childRel,
                              vemocommon::error_text(e));
      }
    }
  }
  ancestors.pop_back();
}

std::vector<Entry> FileRepository::content(const std::string& source, bool recursive) {
  const std::string rel = relativePath(source);
  std::vector<Entry> out;
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  listInto(out, rel, rel, recursive, ancestors);
  return out;
}

void FileRepository::download(const std::string& source, const std::string& destination,
                              ProgressSubject* progressSubject, int64_t startByteNumber,
                              int64_t endByteNumber, const PauseEvent* pauseEvent) {
  const DownloadTarget target{destination, [&destination] {
                                return ::open(destination.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                              }};
  downloadInto(source, target, progressSubject, startByteNumber, endByteNumber, pauseEvent);
}

void FileRepository::downloadTo(const std::string& source, const DownloadTarget& target,
                                ProgressSubject* progressSubject) {
  downloadInto(source, target, progressSubject, -1, -1, nullptr);
}

void FileRepository::downloadInto(const std::string& source, const DownloadTarget& target,
                                  ProgressSubject* progressSubject, int64_t startByteNumber,
                                  int64_t endByteNumber, const PauseEvent* pauseEvent) {
  const std::string& destination = target.path;
  const Entry info = fileInfo(source);
  const std::string rel = relativePath(source);
  const std::string mapped = basePath() + "/" + rel;
  int64_t size = info.at("size").as_int();
  if (endByteNumber >= 0) size = endByteNumber + 1;
  if (startByteNumber >= 0) size -= startByteNumber;
  try {
    file_repo_log().debug("Length of binary data to download: %d bytes", size);
    if (progressSubject) progressSubject->setEnd(Value(size));
    UniqueFd in = openBelow(rel, O_RDONLY);
    if (in.get() < 0) raise_open_error(errno, source);
    if (startByteNumber >= 0 && ::lseek(in.get(), startByteNumber, SEEK_SET) < 0)
      vemocommon::OSError::raise_from_errno(errno, mapped);
    FdSource src(in.release(), mapped);
    const int out = target.open();
    if (out < 0) vemocommon::OSError::raise_from_errno(errno, destination);
    FdSink dst(out, destination);
    _transferDown(src, dst, size, progressSubject, pauseEvent);
  } catch (const std::exception& e) {
    throw RepositoryError("Failed to download '" + mapped + "' to '" + destination +
                          "': " + vemocommon::error_text(e));
  }
}

void FileRepository::upload(const std::string& source, const std::string& destination,
                            ProgressSubject* progressSubject) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) vemocommon::OSError::raise_from_errno(errno, source);
  FdSource src(in, source);
  struct stat st {};
  if (!fd_stat(in, st)) vemocommon::OSError::raise_from_errno(errno, source);
  const int64_t size = st.st_size;
  const std::string rel = relativePath(destination);
  const std::string mapped = basePath() + "/" + rel;
  try {
    file_repo_log().debug("Length of binary data to upload: %d", size);
    if (progressSubject) progressSubject->setEnd(Value(size));
    UniqueFd out = openBelow(rel, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out.get() < 0) raise_open_error(errno, destination);
    FdSink dst(out.release(), mapped);
    _transferUp(src, dst, size, progressSubject);
  } catch (const std::exception& e) {
    throw RepositoryError("Failed to upload '" + source + "' to '" + mapped +
                          "': " + vemocommon::error_text(e));
  }
}

namespace {

// The parent of `rel` opened below the base, and the last component.
std::pair<UniqueFd, std::string> parent_below(
    const FileRepository& repo, const std::string& rel,
    const std::function<UniqueFd(const std::string&)>& open) {
  if (rel.empty())
    throw RepositoryError("The repository's base '" + repo.basePath() + "' cannot be changed");
  const auto slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  UniqueFd fd = open(parent);
  if (fd.get() < 0) raise_open_error(errno, parent);
  return {std::move(fd), last_component(rel)};
}

}  // namespace

void FileRepository::delete_(const std::string& destination) {
  const std::string rel = relativePath(destination);
  auto [dir, name] = parent_below(
      *this, rel, [this](const std::string& p) { return openBelow(p, O_PATH | O_DIRECTORY); });
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
    vemocommon::OSError::raise_from_errno(errno, basePath() + "/" + rel);
}

void FileRepository::makeDirectory(const std::string& destination) {
  if (isdir(destination)) return;
  const std::string rel = relativePath(destination);
  auto [dir, name] = parent_below(
      *this, rel, [this](const std::string& p) { return openBelow(p, O_PATH | O_DIRECTORY); });
  if (::mkdirat(dir.get(), name.c_str(), 0777) != 0)
    vemocommon::OSError::raise_from_errno(errno, basePath() + "/" + rel);
}

}  // namespace VEMO::Util::Repository
