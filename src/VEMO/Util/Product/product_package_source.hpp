// Product package files built from a package source tree: one inner archive per data and
// metadata directory (and their custom variants), gathered in one uncompressed outer archive
// named after the product. The archives are made by the system's tools (tar, cpio and the
// compressors). Logs under "vemo.general".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/File/Vemo/package_control_file.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::Util::Product {

inline constexpr const char* DEFAULT_TMP_DIR = "/tmp";
inline constexpr const char* EXCLUDE_DIRS_ON_PACK_REGEX = R"((^\.svn$)|(^\.git$))";
inline constexpr const char* EXCLUDE_FILES_ON_PACK_REGEX =
    R"((~$)|(^[Tt]humbs\.db$)|(^\.[Dd][Ss]_[Ss]tore$))";
inline constexpr int64_t PACKAGE_SCRIPT_TIMEOUT = 600;
// cpio's members cannot pass this size in all; a source of it or more is packed as tar.
inline constexpr int64_t CPIO_SIZE_LIMIT = int64_t{1} << 31;

class ProductPackageSource {
 public:
  ProductPackageSource(const std::string& packageSourceDir,
                       const std::optional<std::string>& tempDir = std::nullopt,
                       const std::optional<std::string>& customName = std::nullopt,
                       bool customOnly = false,
                       const std::optional<std::string>& packageFileDestDir = std::nullopt,
                       const std::optional<std::string>& format = "cpio",
                       const std::optional<std::string>& compression = "gzip",
                       bool dereference = false);
  ProductPackageSource(const ProductPackageSource&) = delete;
  ProductPackageSource& operator=(const ProductPackageSource&) = delete;

  const std::string& getPackageFile() const { return packageFile; }
  // Builds the package file and returns its path; the inner archives stay in the pack
  // directory until cleanup(). RuntimeError "Failed to create package '...': ..." after
  // removing the pack directory.
  std::string pack(Message::ProgressSubject* progressSubject = nullptr);
  void cleanup();

  std::string packageSourceDir;
  std::string tempDir;
  std::optional<std::string> customName;
  bool customOnly = false;
  std::string format;
  std::optional<std::string> compression;
  bool dereference = false;
  // Read once, at construction.
  std::optional<File::Vemo::PackageControlFile> packageControlFile;
  std::string packageFile;
  // Empty until pack() made one.
  std::string tmpPackDir;

 private:
  void cleanupAfterFailure();
  std::vector<std::string> listed(const std::string& dir) const;
  std::string pack_into(Message::ProgressSubject* progressSubject);
};

namespace detail {
// The source directories to pack, in order, for the directories that exist in `sourceDir`.
// RuntimeError "No custom dirs found for '...'" when a custom name has none.
std::vector<std::string> pack_directories(const std::string& sourceDir,
                                          const std::optional<std::string>& customName,
                                          bool customOnly);
}  // namespace detail

}  // namespace VEMO::Util::Product
