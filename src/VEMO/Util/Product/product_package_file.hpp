// Product package files taken apart on a depot: the metadata (control file and package
// scripts), the client data into the depot's product directory, the server data into the root of
// the file system, the package content file, owners and rights, and unpacking into a package
// source tree. Archives through the system's tools (the archive classes); logs under
// "vemo.general".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "vemocommon/utils/environment.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::Util::Product {

// The name without its inner-archive ending (".cpio.gz", ".tar.gz", ".cpio.bz2", ".tar.bz2",
// ".cpio", ".tar"), when what is left names one of the package's directories: "VEMO",
// "CLIENT_DATA" or "SERVER_DATA", optionally followed by "." and a custom name of letters,
// digits, "_" and "-". Nothing for any other name: it is no inner archive, and since the key
// names a directory of an unpacked source, "...tar" (key "..") must never be one.
std::optional<std::string> innerArchiveSortKey(const std::string& name);

// A package script's text as it is run: every "python" or "python3" standing at the start or
// after white space or "/", and followed by white space, becomes "vemo-python", and CR LF
// becomes LF. Only a script beginning with "#!" is changed.
std::string rewritePackageScript(const std::string& text);

class ProductPackageFile {
 public:
  // OSError "Package file '...' not found", "Temporary directory '...' not found".
  explicit ProductPackageFile(const std::string& packageFile,
                              const std::optional<std::string>& tempDir = std::nullopt);
  ~ProductPackageFile();
  ProductPackageFile(const ProductPackageFile&) = delete;
  ProductPackageFile& operator=(const ProductPackageFile&) = delete;

  // The control file read from the package; nothing when it was read before or when the
  // metadata went to `outputDir` (no control file is read then).
  File::Vemo::PackageControlFile* getMetaData(
      const std::optional<std::string>& outputDir = std::nullopt);
  void setClientDataDir(const std::string& dir);
  std::string getProductClientDataDir() const;
  std::vector<std::string> runPreinst(const vemocommon::utils::EnvMap& env = {});
  std::vector<std::string> runPostinst(const vemocommon::utils::EnvMap& env = {});
  void deleteProductClientDataDir();
  void uninstall();
  void extractData();
  const std::vector<std::string>& getClientDataFiles();
  void createPackageContentFile();
  void setAccessRights();
  void install(const std::string& clientDataDir, bool suppressPackageContentFileGeneration = false);
  void unpackSource(const std::string& destinationDir = ".",
                    const std::optional<std::string>& newProductId = std::nullopt,
                    Message::ProgressSubject* progressSubject = nullptr);
  void cleanup();

  std::string packageFile;
  std::string tempDir;
  // Made (exclusively, mode 0700) by the first step that needs it; empty before and after
  // cleanup().
  std::string tmpUnpackDir;
  std::optional<std::string> clientDataDir;
  std::optional<File::Vemo::PackageControlFile> packageControlFile;
  std::vector<std::string> clientDataFiles;
  // Owner (when running as root) and group of the client data: the server service's user and
  // the file administrators group of the legacy constants.
  std::string clientDataUser;
  std::string clientDataGroup;

 private:
  void cleanupAfterFailure();
  const std::string& unpackDir();
  std::string metadataDir() const;
  void requireReady() const;
  std::vector<std::string> runPackageScript(const std::string& name,
                                            const vemocommon::utils::EnvMap& env);
};

}  // namespace VEMO::Util::Product
