#include "VEMO/Util/Repository/depot_sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "VEMO/System/system.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/member_guard.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Repository {

namespace fs = std::filesystem;
using File::Vemo::ContentEntry;
using vemocommon::Value;

namespace {

auto& sync_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The non-empty "/"-separated components.
std::vector<std::string> sync_components(const std::string& path) {
  std::vector<std::string> out = vemocommon::utils::split(path, '/');
  std::erase_if(out, [](const std::string& c) { return c.empty(); });
  return out;
}

// A name the depot lists must be one component of this directory.
bool sync_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// What lstat says, without following a link; nullopt when nothing is there.
std::optional<struct stat> sync_lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    vemocommon::OSError::raise_from_errno(errno, path);
  }
  return st;
}

// Removes what is at `path` without following a link: a real directory with its content,
// anything else on its own.
void sync_remove(const std::string& path) {
  const auto st = sync_lstat(path);
  if (!st) return;
  if (S_ISDIR(st->st_mode)) {
    fs::remove_all(path);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    vemocommon::OSError::raise_from_errno(errno, path);
  }
}

// `path` as a real directory: a link or file there is removed first.
void sync_ensure_dir(const std::string& path) {
  const auto st = sync_lstat(path);
  if (st && S_ISDIR(st->st_mode)) return;
  if (st) sync_remove(path);
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    vemocommon::OSError::raise_from_errno(errno, path);
  const auto made = sync_lstat(path);
  if (!made || !S_ISDIR(made->st_mode))
    throw vemocommon::RuntimeError("'" + path + "' is not a directory");
}

bool sync_is_regular(const std::string& path) {
  const auto st = sync_lstat(path);
  return st && S_ISREG(st->st_mode);
}

int64_t sync_size(const std::string& path) {
  const auto st = sync_lstat(path);
  return st ? static_cast<int64_t>(st->st_size) : 0;
}

// Appends `from` to `to`, neither followed through a link.
void sync_append(const std::string& from, const std::string& to) {
  vemocommon::utils::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) vemocommon::OSError::raise_from_errno(errno, from);
  vemocommon::utils::UniqueFd out(::open(to.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) vemocommon::OSError::raise_from_errno(errno, to);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) vemocommon::OSError::raise_from_errno(errno, from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) vemocommon::OSError::raise_from_errno(errno, to);
      done += w;
    }
  }
}

std::string sync_md5(const std::string& path) {
  if (!sync_is_regular(path)) return {};
  return md5sum(path);
}

}  // namespace

std::optional<std::string> depotLinkTarget(const std::string& linkPath, const std::string& target) {
  if (linkPath.empty() || linkPath.front() == '/' || target.empty() || target.front() == '/')
    return std::nullopt;
  const auto link = sync_components(linkPath);
  for (const auto& c : link)
    if (c == "." || c == "..") return std::nullopt;
  const auto tgt = sync_components(target);
  std::string out;
  for (std::size_t i = tgt.size(); i < link.size(); ++i) out += "../";
  out += target;
  // Resolved from the link's directory, the target must stay below the product directory.
  std::vector<std::string> at(link.begin(), link.end() - 1);
  for (const auto& c : sync_components(out)) {
    if (c == ".") continue;
    if (c == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
    } else {
      at.push_back(c);
    }
  }
  return out;
}

DepotToLocalDirectorySychronizer::DepotToLocalDirectorySychronizer(
    Repository& sourceDepot, const std::string& destinationDirectory,
    std::vector<std::string> productIds, int64_t maxBandwidth, bool dynamicBandwidth)
    : depot_(sourceDepot), destination_(destinationDirectory), productIds_(std::move(productIds)) {
  if (!fs::is_directory(destination_)) fs::create_directory(destination_);
  depot_.setBandwidth(Value(dynamicBandwidth), Value(maxBandwidth));
}

void DepotToLocalDirectorySychronizer::synchronize(Message::MessageObserver* productObserver,
                                                   Message::MessageObserver* overallObserver) {
  if (productIds_.empty()) {
    sync_log().info("Getting product dirs of depot '%s'", depot_.repr());
    for (const Entry& e : depot_.content()) productIds_.push_back(e.at("name").text());
  }
  Message::SubjectOptions overallOptions;
  overallOptions.type = "product_sync";
  overallOptions.end = Value(static_cast<int64_t>(productIds_.size()));
  overallOptions.fireAlways = Value(true);
  ProgressSubject overall(Value("sync_products_overall"), overallOptions);
  overall.setMessage(Value("Synchronizing products"));
  if (overallObserver) overall.attachObserver(*overallObserver);
  struct Detach {
    ProgressSubject& s;
    Message::MessageObserver* o;
    ~Detach() {
      if (o) s.detachObserver(*o);
    }
  } detachOverall{overall, overallObserver};

  for (const std::string& productId : productIds_) {
    if (!sync_plain_name(productId)) throw RepositoryError("Bad product id '" + productId + "'");
    productId_ = productId;
    Message::SubjectOptions productOptions;
    productOptions.type = "product_sync";
    productOptions.fireAlways = Value(true);
    ProgressSubject progress(Value("sync_product_" + productId), productOptions);
    progress.setMessage(Value("Synchronizing product " + productId));
    if (productObserver) progress.attachObserver(*productObserver);
    Detach detachProduct{progress, productObserver};
    const std::string productDir = (fs::path(destination_) / productId).string();
    const std::string localContent = (fs::path(productDir) / (productId + ".files")).string();
    try {
      links_.clear();
      sync_log().notice("Syncing product %s of depot %s with local directory %s", productId,
                        depot_.repr(), destination_);
      sync_ensure_dir(productDir);
      sync_log().info("Downloading package content file");
      sync_remove(localContent);
      depot_.download(productId + "/" + productId + ".files", localContent);
      File::Vemo::PackageContentFile contentFile{Value(localContent)};
      fileInfo_ = contentFile.parse();
      int64_t total = 0;
      for (const auto& [path, entry] : fileInfo_) total += entry.size;
      char text[256];
      std::snprintf(text, sizeof text, "%.2f", static_cast<double>(total) / 1000.0);
      progress.setMessage(Value("Synchronizing product " + productId + " (" + text + "kByte)"));
      progress.setEnd(Value(total));
      progress.setEndChangable(Value(false));
      syncDirectory(productId, productDir, progress);
      // Servers may leave links out of their listings (apache2's WebDAV does): the content
      // file records every link with its target.
      for (const auto& [path, entry] : fileInfo_)
        if (entry.type == "l") links_.emplace(path, entry.target);
      createLinks(productDir);
    } catch (const std::exception& e) {
      progress.setMessage(
          Value("Failed to sync product " + productId + ": " + vemocommon::error_text(e)));
      try {
        sync_remove(localContent);
      } catch (...) {
      }
      throw;
    }
    overall.addToState(Value(1));
  }
}

void DepotToLocalDirectorySychronizer::syncDirectory(const std::string& depotPath,
                                                     const std::string& localPath,
                                                     ProgressSubject& progress) {
  sync_log().debug("Syncing directory %s to %s", depotPath, localPath);
  sync_ensure_dir(localPath);
  const auto parts = sync_components(depotPath);
  std::string relBase;
  for (std::size_t i = 1; i < parts.size(); ++i) relBase += parts[i] + "/";
  const bool top = parts.size() == 1;
  const std::string contentName = productId_ + ".files";

  std::vector<std::string> present;
  for (const auto& de : fs::directory_iterator(localPath))
    present.push_back(de.path().filename().string());
  for (const std::string& name : present) {
    if (top && name == contentName) continue;
    if (fileInfo_.count(relBase + name)) continue;
    const std::string path = (fs::path(localPath) / name).string();
    sync_log().info("Deleting '%s'", path);
    sync_remove(path);
  }

  for (const Entry& e : depot_.content(depotPath)) {
    const std::string name = e.at("name").text();
    if (!sync_plain_name(name)) {
      sync_log().warning("Skipping depot entry '%s' of '%s'", name, depotPath);
      continue;
    }
    if (top && name == contentName) continue;
    const std::string rel = relBase + name;
    const auto it = fileInfo_.find(rel);
    if (it == fileInfo_.end()) continue;
    const std::string childDepot = depotPath + "/" + name;
    const std::string childLocal = (fs::path(localPath) / name).string();
    if (it->second.type == "d") {
      syncDirectory(childDepot, childLocal, progress);
    } else if (it->second.type == "l") {
      links_[rel] = it->second.target;
    } else if (it->second.type == "f") {
      sync_log().debug("Syncing %s with %s %s", rel, childDepot, childLocal);
      syncFile(name, childDepot, it->second, childLocal, progress);
    }
  }
}

bool DepotToLocalDirectorySychronizer::resume(const std::string& name, const std::string& depotPath,
                                              const ContentEntry& entry,
                                              const std::string& localFile, int64_t have) {
  const std::string endPart = localFile + ".vemo_sync_endpart";
  const std::string startPart = localFile + ".vemo_sync_startpart";
  try {
    sync_log().info("Downloading file '%s' starting at byte number %d", name, have);
    sync_remove(endPart);
    depot_.download(depotPath, endPart, nullptr, have);
    sync_append(endPart, localFile);
    if (sync_md5(localFile) == entry.md5sum) return true;
    sync_log().info("MD5sum of composed file differs after downloading end part");
    sync_remove(startPart);
    sync_log().info("Downloading file '%s' ending at byte number %d", name, have - 1);
    depot_.download(depotPath, startPart, nullptr, -1, have - 1);
    sync_append(endPart, startPart);
    sync_remove(localFile);
    if (::rename(startPart.c_str(), localFile.c_str()) != 0)
      vemocommon::OSError::raise_from_errno(errno, startPart);
    if (sync_md5(localFile) == entry.md5sum) return true;
    sync_log().info("MD5sum of composed file differs after downloading start part");
    throw vemocommon::RuntimeError("MD5sum differs");
  } catch (const std::exception& e) {
    sync_log().warning("Error completing a partially downloaded file '%s': %s", name,
                       vemocommon::error_text(e));
    return false;
  }
}

void DepotToLocalDirectorySychronizer::syncFile(const std::string& name,
                                                const std::string& depotPath,
                                                const ContentEntry& entry,
                                                const std::string& localFile,
                                                ProgressSubject& progress) {
  // Anything but a regular file at the place (a directory, a link planted earlier) goes first:
  // nothing below is ever followed through a link.
  if (const auto st = sync_lstat(localFile); st && !S_ISREG(st->st_mode)) sync_remove(localFile);
  bool complete = false;
  int64_t have = -1;
  if (sync_is_regular(localFile)) {
    have = sync_size(localFile);
    const std::string digest = sync_md5(localFile);
    sync_log().debug("Destination file '%s' already exists (size: %s, md5sum: %s)", localFile, have,
                     digest);
    if (have == entry.size && digest == entry.md5sum) return;
  }
  progress.setMessage(Value("Downloading file '" + name + "'"));
  if (have >= 0 && have < entry.size) complete = resume(name, depotPath, entry, localFile, have);
  sync_remove(localFile + ".vemo_sync_endpart");
  sync_remove(localFile + ".vemo_sync_startpart");
  if (!complete) {
    sync_remove(localFile);
    sync_log().info("Downloading file '%s'", name);
    depot_.download(depotPath, localFile, &progress);
  }
  const std::string digest = sync_md5(localFile);
  if (digest != entry.md5sum) {
    const std::string text = "Failed to download '" + name + "': MD5sum mismatch (local:" + digest +
                             " != remote:" + entry.md5sum + ")";
    sync_log().error("%s", text);
    throw RepositoryError(text);
  }
}

// Every directory on the way to a link path must be a real one of the product, never a link.
bool DepotToLocalDirectorySychronizer::linkDirectoriesInside(const std::string& productDir,
                                                             const std::string& linkPath) {
  const auto parts = sync_components(linkPath);
  if (parts.empty()) return false;
  std::string at = productDir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") return false;
    at = (fs::path(at) / parts[i]).string();
    const auto st = sync_lstat(at);
    if (!st || !S_ISDIR(st->st_mode)) return false;
  }
  return parts.back() != "." && parts.back() != "..";
}

void DepotToLocalDirectorySychronizer::createLinks(const std::string& productDir) {
  // Windows has no links a user can rely on: there a link becomes a copy of its target.
  const bool copies = System::platformName() == "windows";
  // A target is resolved through the product's links made so far, as the kernel will resolve
  // it: "a/up/../../x" stays inside as text, but not when a/up is a link to the top.
  vemocommon::package::MemberGuard made;
  std::vector<std::string> created;
  for (const auto& [linkPath, recorded] : links_) {  // a map: sorted as text
    if (copies) {
      copyLink(productDir, linkPath, recorded);
      continue;
    }
    const auto target = depotLinkTarget(linkPath, recorded);
    if (!target) {
      sync_log().error("Refusing link '%s' to '%s': it would lead out of the product directory",
                       linkPath, recorded);
      continue;
    }
    if (!linkDirectoriesInside(productDir, linkPath)) {
      sync_log().error("Refusing link '%s': its directory is not a directory of the product",
                       linkPath);
      continue;
    }
    // Each link is checked with those before it, and they again with it: it may bend them.
    vemocommon::package::MemberGuard with = made;
    try {
      with.add_symlink(
          vemocommon::package::MemberGuard::describe(linkPath, S_IFLNK | 0777, *target));
    } catch (const std::exception&) {
      sync_log().error(
          "Refusing link '%s' to '%s': through the product's links it would lead out of the "
          "product directory",
          linkPath, recorded);
      continue;
    }
    made = std::move(with);
    const std::string path = (fs::path(productDir) / linkPath).string();
    sync_remove(path);
    sync_log().info("Symlink '%s' to '%s'", linkPath, *target);
    if (::symlink(target->c_str(), path.c_str()) != 0)
      vemocommon::OSError::raise_from_errno(errno, path);
    created.push_back(linkPath);
  }
  if (created.empty()) return;
  // The kernel has the last word, with what is on disk (a link an earlier run left in a
  // directory the depot no longer lists): a link it resolves outside goes again.
  vemocommon::utils::UniqueFd top(
      ::open(productDir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) vemocommon::OSError::raise_from_errno(errno, productDir);
  vemocommon::utils::BeneathOptions follow;
  follow.flags = O_PATH;
  for (const std::string& linkPath : created) {
    if (vemocommon::utils::open_beneath(top.get(), linkPath, follow).get() >= 0) continue;
    if (errno == ENOENT || errno == ENOTDIR) continue;  // dangling, but inside
    const std::string path = (fs::path(productDir) / linkPath).string();
    sync_log().error("Removing link '%s': it leads out of the product directory", linkPath);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      vemocommon::OSError::raise_from_errno(errno, path);
  }
}

void DepotToLocalDirectorySychronizer::copyLink(const std::string& productDir,
                                                const std::string& linkPath,
                                                const std::string& recorded) {
  // Both paths are taken below the product directory, a leading "/" included.
  std::string link = linkPath, target = recorded;
  while (link.starts_with('/')) link.erase(0, 1);
  while (target.starts_with('/')) target.erase(0, 1);
  if (!linkDirectoriesInside(productDir, link)) {
    sync_log().error("Refusing link '%s': its directory is not a directory of the product",
                     linkPath);
    return;
  }
  // The kernel decides whether the target lies below the product directory, through no link.
  vemocommon::utils::UniqueFd top(
      ::open(productDir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) vemocommon::OSError::raise_from_errno(errno, productDir);
  vemocommon::utils::BeneathOptions beneath;
  beneath.flags = O_PATH;
  beneath.no_symlinks = true;
  const vemocommon::utils::UniqueFd found =
      target.empty() ? vemocommon::utils::UniqueFd()
                     : vemocommon::utils::open_beneath(top.get(), target, beneath);
  const int failure = found.get() < 0 && !target.empty() ? errno : 0;
  if (failure == ENOENT)
    vemocommon::OSError::raise_from_errno(failure, (fs::path(productDir) / target).string());
  if (found.get() < 0) {
    sync_log().error("Refusing link '%s' to '%s': it would lead out of the product directory",
                     linkPath, recorded);
    return;
  }
  const fs::path from = fs::path(productDir) / fs::path(target).make_preferred();
  const fs::path to = fs::path(productDir) / fs::path(link).make_preferred();
  sync_remove(to.string());
  sync_log().info("Symlink => copying '%s' to '%s'", from.string(), to.string());
  System::copy(Value(from.string()), Value(to.string()));
}

}  // namespace VEMO::Util::Repository
