#include "VEMO/Util/Product/product_package_source.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "VEMO/Util/File/archive.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Util::Product {

namespace fs = std::filesystem;
using vemocommon::OSError;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::ValueError;

namespace {

auto& pack_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string absolute_of(const std::string& path) {
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

namespace detail {

std::vector<std::string> pack_directories(const std::string& sourceDir,
                                          const std::optional<std::string>& customName,
                                          bool customOnly) {
  std::vector<std::string> dirs{"CLIENT_DATA", "SERVER_DATA", "VEMO"};
  if (!customName) return dirs;
  bool found = false;
  std::vector<std::string> custom;
  for (auto& dir : dirs) {
    const std::string name = dir + "." + *customName;
    if (!is_directory((fs::path(sourceDir) / name).string())) continue;
    found = true;
    if (customOnly)
      dir = name;
    else
      custom.push_back(name);
  }
  if (!found) throw RuntimeError("No custom dirs found for '" + *customName + "'");
  dirs.insert(dirs.end(), custom.begin(), custom.end());
  return dirs;
}

}  // namespace detail

ProductPackageSource::ProductPackageSource(
    const std::string& packageSourceDir_, const std::optional<std::string>& tempDir_,
    const std::optional<std::string>& customName_, bool customOnly_,
    const std::optional<std::string>& packageFileDestDir, const std::optional<std::string>& format_,
    const std::optional<std::string>& compression_, bool dereference_) {
  packageSourceDir = absolute_of(packageSourceDir_);
  if (!is_directory(packageSourceDir))
    throw OSError("Package source directory '" + packageSourceDir + "' not found");
  tempDir = absolute_of(tempDir_.value_or(DEFAULT_TMP_DIR));
  if (!is_directory(tempDir)) throw OSError("Temporary directory '" + tempDir + "' not found");
  if (customName_ && !customName_->empty())
    customName = vemocommon::types::forcePackageCustomName(Value(*customName_));
  customOnly = customOnly_;
  if (format_ && !format_->empty()) {
    if (*format_ != "cpio" && *format_ != "tar")
      throw ValueError("Format '" + *format_ + "' not supported");
    format = *format_;
  } else {
    format = "cpio";
  }
  if (compression_ && !compression_->empty()) {
    if (*compression_ != "gzip" && *compression_ != "bzip2" && *compression_ != "zstd")
      throw ValueError("Compression '" + *compression_ + "' not supported");
    compression = *compression_;
  }
  dereference = dereference_;
  const std::string destDir = absolute_of(packageFileDestDir.value_or(packageSourceDir));
  if (!is_directory(destDir))
    throw OSError("Package destination directory '" + destDir + "' not found");

  // The custom control file is looked up under the name as the caller wrote it.
  const fs::path source(packageSourceDir);
  std::string control;
  if (customName_ && !customName_->empty()) {
    const fs::path dir = source / ("VEMO." + *customName_);
    control = ((dir / "control.toml").string());
    if (!exists(control)) control = (dir / "control").string();
  }
  if (control.empty() || !exists(control)) {
    control = (source / "VEMO" / "control.toml").string();
    if (!exists(control)) control = (source / "VEMO" / "control").string();
  }
  if (!exists(control)) throw OSError("Control file '" + control + "' not found");
  packageControlFile.emplace(Value(control));
  packageControlFile->parse();

  const auto& product = packageControlFile->getProduct();
  if (!product) throw ValueError("Control file '" + control + "' holds no product");
  std::string name = vemocommon::types::forceString(product->getId()) + "_" +
                     vemocommon::types::forceString(product->getProductVersion()) + "-" +
                     vemocommon::types::forceString(product->getPackageVersion());
  if (customName) name += "~" + *customName;
  packageFile = (fs::path(destDir) / (name + ".vemo")).string();
}

std::vector<std::string> ProductPackageSource::listed(const std::string& dir) const {
  static const auto excludeDir = findFilesPattern(EXCLUDE_DIRS_ON_PACK_REGEX);
  static const auto excludeFile = findFilesPattern(EXCLUDE_FILES_ON_PACK_REGEX);
  FindFilesOptions options;
  options.excludeDir = excludeDir;
  options.excludeFile = excludeFile;
  options.followLinks = dereference;
  return findFiles(dir, options);
}

std::string ProductPackageSource::pack(Message::ProgressSubject* progressSubject) {
  try {
    return pack_into(progressSubject);
  } catch (const std::exception& e) {
    cleanupAfterFailure();
    throw RuntimeError("Failed to create package '" + packageFile + "': " + e.what());
  }
}

std::string ProductPackageSource::pack_into(Message::ProgressSubject* progressSubject) {
  // Each pack starts from a directory of its own: the last one goes, a new one is made
  // exclusively (never one found in the shared temporary directory).
  if (!tmpPackDir.empty()) removeDirectory(tmpPackDir);
  tmpPackDir = makeRandomDirectory(tempDir, ".vemo.pack.", 5, 0700).string();

  const fs::path source(packageSourceDir);
  const auto dirs = detail::pack_directories(packageSourceDir, customName, customOnly);

  int64_t total = 0;
  for (const auto& dir : dirs) {
    const std::string path = (source / dir).string();
    if (dir != "VEMO" && !is_directory(path)) continue;
    for (const auto& entry : listed(path)) {
      struct stat st {};
      const std::string full = (fs::path(path) / entry).string();
      if (::stat(full.c_str(), &st) != 0) OSError::raise_from_errno(errno, full);
      total += st.st_size;
    }
  }
  if (total >= CPIO_SIZE_LIMIT && format != "tar") {
    pack_log().info("Switching to tar format, because sourcefiles overrides cpio sizelimit.");
    format = "tar";
  }

  std::vector<std::string> inner;
  for (const auto& dir : dirs) {
    const std::string path = (source / dir).string();
    if (dir != "VEMO" && !is_directory(path)) {
      pack_log().info("Directory '%s' does not exist", path);
      continue;
    }
    std::vector<std::string> files = listed(path);
    if (dir.starts_with("SERVER_DATA")) {
      std::erase_if(files, [&](const std::string& f) {
        if (f.find('/') != std::string::npos) return false;
        pack_log().info("Skipping dir '%s'", f);
        return true;
      });
    }
    if (files.empty()) {
      pack_log().notice("Skipping empty dir '%s'", path);
      continue;
    }
    std::string name = dir + "." + format;
    if (compression == "gzip")
      name += ".gz";
    else if (compression == "bzip2")
      name += ".bz2";
    const std::string archive = (fs::path(tmpPackDir) / name).string();
    auto made = File::Archive(archive, format, compression, progressSubject);
    if (progressSubject) {
      progressSubject->reset();
      progressSubject->setMessage(Value("Creating archive " + name));
    }
    made->create(files, path, dereference);
    inner.push_back(archive);
  }

  // The outer archive takes no compression: an existing file at its place is probed first.
  auto outer = File::Archive(packageFile, format, std::nullopt, progressSubject);
  if (progressSubject) {
    progressSubject->reset();
    progressSubject->setMessage(
        Value("Creating archive " + fs::path(packageFile).filename().string()));
  }
  std::vector<std::string> names;
  for (const auto& archive : inner) names.push_back(fs::path(archive).filename().string());
  outer->create(names, tmpPackDir, false);
  return packageFile;
}

void ProductPackageSource::cleanup() {
  pack_log().info("Cleaning up");
  if (!tmpPackDir.empty() && is_directory(tmpPackDir)) removeDirectory(tmpPackDir);
  pack_log().debug("Finished cleaning up");
}

// A failed step's clean-up: its own error is logged, the step's error is the one raised.
void ProductPackageSource::cleanupAfterFailure() {
  try {
    cleanup();
  } catch (const std::exception& e) {
    pack_log().error("%s", e.what());
  }
}

}  // namespace VEMO::Util::Product
