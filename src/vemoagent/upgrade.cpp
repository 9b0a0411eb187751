#include "vemoagent/upgrade.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "vemoagent/command_runner.hpp"
#include "vemoagent/config.hpp"
#include "vemocommon/client/download.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/archive_api.hpp"
#include "vemocommon/package/member_guard.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;
using vemocommon::package::archive_api;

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

std::string read_file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno ? errno : ENOENT, file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reason the program's detached signature does not hold, or nullopt when it does.
std::optional<std::string> ed25519_failure(const fs::path& file, const fs::path& key_file) {
  const fs::path sig_file = file.string() + ".sig";
  std::error_code ec;
  if (!fs::is_regular_file(sig_file, ec))
    return "signature file '" + sig_file.string() + "' not found";
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_file(key_file.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return "cannot read the public key '" + key_file.string() + "'";
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return "the key '" + key_file.string() + "' is not an Ed25519 key";
  const std::string signature = read_file_bytes(sig_file);
  const std::string data = read_file_bytes(file);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool good =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  if (good) return std::nullopt;
  return "signature verification failed";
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

// Puts the new program directory in the place of the current one. The installation is whole
// at every moment: the swap itself is one exchange of two directories of one file system (a
// directory from another file system is copied beside the installation first), so a crash
// between two steps leaves either the old or the new version in place, never none.
void replace_program_directory(const fs::path& new_base, const fs::path& bin_dir,
                               bool keep_old_version) {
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
  if (!keep_old_version && fs::exists(fs::symlink_status(old_dir, ec))) {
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
  std::unique_ptr<::archive, int (*)(::archive*)> reader(archive_api().read_new(),
                                                         archive_api().read_free);
  ::archive* a = reader.get();
  if (ends(".zip")) {
    archive_api().read_support_format_zip(a);
  } else if (ends(".tar")) {
    archive_api().read_support_format_tar(a);
  } else if (ends(".tar.gz") || ends(".tgz")) {
    archive_api().read_support_format_tar(a);
    archive_api().read_support_filter_gzip(a);
  } else if (ends(".tar.bz2") || ends(".tbz2") || ends(".tbz")) {
    archive_api().read_support_format_tar(a);
    archive_api().read_support_filter_bzip2(a);
  } else if (ends(".tar.xz") || ends(".txz")) {
    archive_api().read_support_format_tar(a);
    archive_api().read_support_filter_xz(a);
  } else {
    throw ValueError("Unknown archive format '" + archive.string() + "'");
  }
  if (archive_api().read_open_filename(a, archive.c_str(), 65536) != ARCHIVE_OK) {
    const char* message = archive_api().error_string(a);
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

void verify_binary_signature(const std::string& file,
                             const std::optional<std::string>& signing_key) {
  std::optional<std::string> failure;
  if (system::is_windows()) {
    const auto done =
        run_command(detail::authenticode_command(file), {.timeout = 10.0, .check = false});
    const std::string out = utils::trim(done.out);
    if (out.find("True") == std::string::npos) failure = out;
  } else if (signing_key) {
    failure = ed25519_failure(file, *signing_key);
  } else {
    upgrade_log().warning("No signing key '%s': the program '%s' is not checked for a signature",
                          UPGRADE_SIGNING_KEY, file);
  }
  if (failure) throw ValueError("Invalid Signature of file " + file + ": " + *failure);
}

std::string get_binary_version(const std::string& file) {
  return utils::trim(run_command({file, "--version"}, {.timeout = 10.0, .check = true}).out);
}

std::optional<std::string> configured_signing_key(const Config& config) {
  const fs::path key = fs::path(config.config_dir()) / UPGRADE_SIGNING_KEY;
  std::error_code ec;
  if (fs::exists(key, ec)) return key.string();
  return std::nullopt;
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
  verify_binary_signature(binary->string(), options.signing_key);
  const std::string version = get_binary_version(binary->string());
  upgrade_log().info("New binary with version '%s'", version);
  replace_program_directory(binary->parent_path(), without_trailing_separator(bin_dir),
                            options.keep_old_version);
  return version;
}

std::string upgrade_from_url(const std::string& url, const std::string& bin_dir,
                             const UpgradeOptions& options) {
  if (starts_with_ci(url, "file://"))
    return upgrade_from_archive(url.substr(7), bin_dir, std::nullopt, options);
  if (!starts_with_ci(url, "https://") && !starts_with_ci(url, "http://"))
    throw ValueError("Unsupported upgrade source '" + url + "'");
  // Anybody on the way can replace what plain HTTP carries: only a signature makes it safe.
  if (!options.signing_key && !system::is_windows() && starts_with_ci(url, "http://"))
    throw ValueError("Refusing to upgrade from '" + url +
                     "' over plain HTTP without the signing key '" + UPGRADE_SIGNING_KEY + "'");
  system::TempDir tmp(options.tmp_base);
  const fs::path file = fs::path(tmp.path()) / detail::archive_name_of_url(url);
  upgrade_log().info("Downloading vemo-agent update from '%s' to '%s'", url, file.string());
  client::DownloadOptions download;
  download.ca_file = options.ca_file.value_or("");
  const int64_t size = client::download_file(url, file, download);
  upgrade_log().debug("Downloaded file '%s' with size %d bytes", file.string(), size);
  return upgrade_from_archive(file.string(), bin_dir, tmp.path(), options);
}

}  // namespace vemoagent
