#include "vemoagent/upgrade.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "vemoagent/agent.hpp"
#include "vemoagent/command_runner.hpp"
#include "vemoagent/config.hpp"
#include "vemoagent/upgrade_manifest.hpp"
#include "vemocommon/client/download.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/member_guard.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/system/versions.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;

namespace {

logging::VEMOLogger& upgrade_log() { return logging::get_logger("vemoagent"); }

std::mutex g_upgrade_fs_mutex;
std::shared_ptr<UpgradeFileSystem>& upgrade_fs_slot() {
  static std::shared_ptr<UpgradeFileSystem> fs = std::make_shared<UpgradeFileSystem>();
  return fs;
}
std::shared_ptr<UpgradeFileSystem> upgrade_fs() {
  std::lock_guard lock(g_upgrade_fs_mutex);
  return upgrade_fs_slot();
}

bool starts_with_ci(const std::string& text, std::string_view prefix) {
  return utils::lower_ascii(text.substr(0, prefix.size())) == prefix;
}

// The new program: a file of that name at the top of the work directory, or in one of its
// directories, the first in the listing's order.
std::optional<fs::path> find_binary(const fs::path& work_dir) {
  const std::string name = binary_name();
  for (const auto& entry : fs::directory_iterator(work_dir)) {
    std::error_code ec;
    if (entry.path().filename() == name && entry.is_regular_file(ec)) return entry.path();
    if (entry.is_directory(ec) && fs::is_regular_file(entry.path() / name, ec))
      return entry.path() / name;
  }
  return std::nullopt;
}

fs::path without_trailing_separator(const fs::path& p) {
  fs::path out = fs::absolute(p).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

// Moves each carried directory of the previous version into the new one that has none. False
// when one could not be moved: the previous version then stays, with it, beside the new one.
bool carry_over(const fs::path& old_dir, const fs::path& bin_dir,
                const std::vector<std::string>& names) {
  bool all = true;
  for (const auto& name : names) {
    std::error_code ec;
    const fs::path from = old_dir / name, to = bin_dir / name;
    if (!fs::is_directory(fs::symlink_status(from, ec)) || fs::exists(fs::symlink_status(to, ec)))
      continue;
    try {
      fs::create_directories(to.parent_path());
      upgrade_fs()->rename(from, to);
      upgrade_log().info("Carried the directory '%s' over into the new version at '%s'",
                         from.string(), to.string());
    } catch (const std::exception& e) {
      upgrade_log().error("Failed to carry the directory '%s' over to '%s', keeping '%s': %s",
                          from.string(), to.string(), old_dir.string(), e.what());
      all = false;
    }
  }
  return all;
}

// Puts the new program directory in the place of the current one. The installation is whole
// at every moment: the swap itself is one exchange of two directories of one file system (a
// directory from another file system is copied beside the installation first), so a crash
// between two steps leaves either the old or the new version in place, never none.
void replace_program_directory(const fs::path& new_base, const fs::path& bin_dir,
                               const UpgradeOptions& options) {
  auto fsys = upgrade_fs();
  const fs::path old_dir = bin_dir.string() + ".old";
  fs::path source = new_base;
  bool copied = false;
  if (!fsys->same_file_system(new_base, bin_dir.parent_path())) {
    const fs::path staged = bin_dir.string() + ".new";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(staged, ec))) fsys->remove_all(staged);
    upgrade_log().debug("Copying new binary directory '%s' to '%s'", new_base.string(),
                        staged.string());
    try {
      fsys->copy_tree(new_base, staged);
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(staged, ignored);
      throw;
    }
    source = staged;
    copied = true;
  }
  auto drop_staged = [&] {
    std::error_code ignored;
    if (copied) fs::remove_all(source, ignored);
  };

  std::error_code ec;
  try {
    if (fs::exists(fs::symlink_status(old_dir, ec))) {
      upgrade_log().debug("Removing old binary directory '%s'", old_dir.string());
      fsys->remove_all(old_dir);
    }
  } catch (...) {
    drop_staged();
    throw;
  }
  const bool had_current = fs::exists(fs::symlink_status(bin_dir, ec));
  bool exchanged = false;
  if (had_current) {
    upgrade_log().debug("Renaming current binary directory '%s' to '%s'", bin_dir.string(),
                        old_dir.string());
    upgrade_log().debug("Moving new binary directory '%s' to '%s'", source.string(),
                        bin_dir.string());
    try {
      exchanged = fsys->exchange(source, bin_dir);
    } catch (const std::exception& e) {
      upgrade_log().error("Failed to move new binary directory '%s' to '%s': %s", source.string(),
                          bin_dir.string(), e.what());
      drop_staged();
      throw;
    }
    // The previous version now sits where the new one was.
    if (exchanged) fsys->rename(source, old_dir);
  }
  if (!exchanged) {
    if (had_current) {
      try {
        fsys->rename(bin_dir, old_dir);
      } catch (...) {
        drop_staged();
        throw;
      }
    } else {
      upgrade_log().debug("Moving new binary directory '%s' to '%s'", source.string(),
                          bin_dir.string());
    }
    try {
      fsys->rename(source, bin_dir);
    } catch (const std::exception& e) {
      upgrade_log().error("Failed to move new binary directory '%s' to '%s': %s", source.string(),
                          bin_dir.string(), e.what());
      drop_staged();
      if (fs::exists(fs::symlink_status(old_dir, ec))) {
        upgrade_log().debug("Restoring old binary directory '%s' to '%s'", old_dir.string(),
                            bin_dir.string());
        fsys->rename(old_dir, bin_dir);
      }
      throw;
    }
  }
  if (copied) {
    std::error_code ignored;
    fs::remove_all(new_base, ignored);
  }
  const bool carried = carry_over(old_dir, bin_dir, options.carry_over);
  if (!options.keep_old_version && carried && fs::exists(fs::symlink_status(old_dir, ec))) {
    upgrade_log().debug("Removing old binary directory '%s'", old_dir.string());
    fsys->remove_all(old_dir);
  }
}

}  // namespace

std::string binary_name() { return system::is_windows() ? "vemo-agent.exe" : "vemo-agent"; }

bool UpgradeFileSystem::same_file_system(const path& a, const path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0) OSError::raise_from_errno(errno, a.string());
  if (::stat(b.c_str(), &sb) != 0) OSError::raise_from_errno(errno, b.string());
  return sa.st_dev == sb.st_dev;
}

void UpgradeFileSystem::rename(const path& from, const path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    throw OSError(err, std::strerror(err), from.string() + "' -> '" + to.string());
  }
}

bool UpgradeFileSystem::exchange(const path& a, const path& b) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  const int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return false;
  throw OSError(err, std::strerror(err), a.string() + "' <-> '" + b.string());
#else
  (void)a;
  (void)b;
  return false;
#endif
}

void UpgradeFileSystem::copy_tree(const path& from, const path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void UpgradeFileSystem::remove_all(const path& p) { fs::remove_all(p); }

std::shared_ptr<UpgradeFileSystem> set_upgrade_file_system(std::shared_ptr<UpgradeFileSystem> fs) {
  std::lock_guard lock(g_upgrade_fs_mutex);
  auto previous = upgrade_fs_slot();
  upgrade_fs_slot() = fs ? std::move(fs) : std::make_shared<UpgradeFileSystem>();
  return previous;
}

namespace detail {

std::string archive_name_of_url(const std::string& url) {
  const std::string stripped = utils::trim(url, "/");
  const auto slash = stripped.rfind('/');
  return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

void unpack_archive(const fs::path& archive, const fs::path& destination) {
  const std::string name = utils::lower_ascii(archive.filename().string());
  auto ends = [&name](std::string_view suffix) { return name.ends_with(suffix); };
  std::unique_ptr<::archive, int (*)(::archive*)> reader(archive_read_new(), archive_read_free);
  ::archive* a = reader.get();
  if (ends(".zip")) {
    archive_read_support_format_zip(a);
  } else if (ends(".tar")) {
    archive_read_support_format_tar(a);
  } else if (ends(".tar.gz") || ends(".tgz")) {
    archive_read_support_format_tar(a);
    archive_read_support_filter_gzip(a);
  } else if (ends(".tar.bz2") || ends(".tbz2") || ends(".tbz")) {
    archive_read_support_format_tar(a);
    archive_read_support_filter_bzip2(a);
  } else if (ends(".tar.xz") || ends(".txz")) {
    archive_read_support_format_tar(a);
    archive_read_support_filter_xz(a);
  } else {
    throw ValueError("Unknown archive format '" + archive.string() + "'");
  }
  if (archive_read_open_filename(a, archive.c_str(), 65536) != ARCHIVE_OK) {
    const char* message = archive_error_string(a);
    throw RuntimeError("Failed to read archive '" + archive.string() +
                       "': " + (message ? message : "unknown error"));
  }
  package::MemberGuard guard(/*refuse_absolute_names=*/true);
  // The installed files belong to whoever upgrades, never to an account the archive names.
  package::extract_members(a, destination, archive.string(), guard, {.restore_owner = false});
}

std::vector<std::string> authenticode_command(const std::string& file) {
  return {"powershell.exe",
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-File",
          (fs::path(Config::dist_data_dir()) / "windows" / "check-signature.ps1").string(),
          file};
}

}  // namespace detail

std::string verify_binary_signature(const std::string& file,
                                    const std::optional<std::string>& signing_key) {
  auto invalid = [&file](const std::string& why) {
    return ValueError("Invalid Signature of file " + file + ": " + why);
  };
  if (system::is_windows()) {
    const auto done =
        run_command(detail::authenticode_command(file), {.timeout = 10.0, .check = false});
    const std::string out = utils::trim(done.out);
    if (out.find("True") == std::string::npos) throw invalid(out);
  }
  if (!signing_key) throw invalid("no signing key to check it with");
  try {
    return verify_program_directory(fs::path(file).parent_path(), *signing_key);
  } catch (const std::exception& e) {
    throw invalid(e.what());
  }
}

std::string get_binary_version(const std::string& file) {
  return utils::trim(run_command({file, "--version"}, {.timeout = 10.0, .check = true}).out);
}

std::optional<std::string> configured_signing_key(const Config& config) {
  const Value& setting = config.get("general.upgrade_signing_key");
  if (setting.is_text() && !setting.as_text().empty()) return std::string(setting.as_text());
  const fs::path shipped = fs::path(Config::dist_data_dir()) / "common" / UPGRADE_SIGNING_KEY;
  std::error_code ec;
  if (fs::is_regular_file(shipped, ec)) return shipped.string();
  return std::nullopt;
}

std::vector<std::string> plugin_carry_over(const Config& config, const std::string& bin_dir) {
  const Value& setting = config.get("general.plugin_dir");
  if (!setting.is_text() || setting.as_text().empty()) return {};
  const fs::path base = without_trailing_separator(bin_dir);
  const fs::path plugins = without_trailing_separator(std::string(setting.as_text()));
  const fs::path rel = plugins.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
  return {rel.string()};
}

std::string upgrade_from_archive(const std::string& archive_file, const std::string& bin_dir,
                                 const std::optional<std::string>& tmp_path,
                                 const UpgradeOptions& options) {
  upgrade_log().info("Upgrading vemo-agent from archive '%s' to '%s'", archive_file, bin_dir);
  std::optional<system::TempDir> own_tmp;
  if (!tmp_path) own_tmp.emplace(options.tmp_base);
  const fs::path work_dir = tmp_path ? fs::path(*tmp_path) : fs::path(own_tmp->path());
  detail::unpack_archive(archive_file, work_dir);
  const auto binary = find_binary(work_dir);
  if (!binary)
    throw FileNotFoundError(
        "Binary '" + binary_name() + "' not found in archive '" + archive_file + "'", ENOENT);
  const std::string signed_version = verify_binary_signature(binary->string(), options.signing_key);
  const std::string running = options.running_version.value_or(VERSION);
  if (!options.allow_downgrade &&
      system::LegacyVersion(signed_version) < system::LegacyVersion(running))
    throw ValueError("Refusing to downgrade from version " + running + " to " + signed_version);
  const std::string version = get_binary_version(binary->string());
  upgrade_log().info("New binary with version '%s'", version);
  if (version != signed_version)
    throw ValueError("The new binary reports version '" + version + "', its manifest '" +
                     signed_version + "'");
  replace_program_directory(binary->parent_path(), without_trailing_separator(bin_dir), options);
  return version;
}

std::string upgrade_from_url(const std::string& url, const std::string& bin_dir,
                             const UpgradeOptions& options) {
  const bool local = starts_with_ci(url, "file://");
  if (!local && !starts_with_ci(url, "https://") && !starts_with_ci(url, "http://"))
    throw ValueError("Unsupported upgrade source '" + url + "'");
  // Nothing unsigned is installed, so without a key there is nothing worth fetching.
  if (!options.signing_key && starts_with_ci(url, "http://"))
    throw ValueError("Refusing to upgrade from '" + url +
                     "' over plain HTTP without the signing key '" + UPGRADE_SIGNING_KEY + "'");
  if (!options.signing_key)
    throw ValueError("Refusing to upgrade from '" + url + "' without the signing key '" +
                     UPGRADE_SIGNING_KEY + "'");
  if (local) return upgrade_from_archive(url.substr(7), bin_dir, std::nullopt, options);
  system::TempDir tmp(options.tmp_base);
  const fs::path file = fs::path(tmp.path()) / detail::archive_name_of_url(url);
  upgrade_log().info("Downloading vemo-agent update from '%s' to '%s'", url, file.string());
  client::DownloadOptions download;
  download.ca_file = options.ca_file.value_or("");
  const int64_t size = client::download_file(url, file, download);
  upgrade_log().debug("Downloaded file '%s' with size %d bytes", file.string(), size);
  // Unpacked beside the download, not around it: a program at the archive's top makes the
  // whole unpacked directory the installation, which must hold only what the manifest lists.
  const fs::path unpacked = fs::path(tmp.path()) / "unpacked";
  fs::create_directory(unpacked);
  return upgrade_from_archive(file.string(), bin_dir, unpacked.string(), options);
}

}  // namespace vemoagent
