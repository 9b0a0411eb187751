// The layer of the local depot: checksums and librsync transfer files of the depot's files, the
// disk usage of a depot path, installing and removing product packages, the side files of a
// package, and building and installing packages from the workbench. It forwards every other
// method to the API layer below it, which is also where it reads the depot's own record. These
// methods read and write server paths as the service's user: the access rules keep them for
// administrators.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VEMO/Backend/Base/extended.hpp"

namespace VEMO::Util::Product {
class ProductPackageFile;
}

namespace VEMO::Backend {

class DepotserverBackend;

// Installs a package file on this depot and removes a product from it, keeping the product
// directories and the management data in step; the product-on-depot record's `locked` flag
// marks a product in change and stays set after a failure.
class DepotserverPackageManager {
 public:
  // BackendConfigurationError unless `depotBackend` is a DepotserverBackend.
  explicit DepotserverPackageManager(Backend* depotBackend);

  void installPackage(const vemocommon::Value& filename, const vemocommon::Value& force = false,
                      const vemocommon::Value& propertyDefaultValues = {},
                      const vemocommon::Value& tempDir = {},
                      const vemocommon::Value& forceProductId = {},
                      const vemocommon::Value& suppressPackageContentFileGeneration = false);
  void uninstallPackage(const vemocommon::Value& productId, const vemocommon::Value& force = false,
                        const vemocommon::Value& deleteFiles = true);
  void checkDependencies(Util::Product::ProductPackageFile& productPackageFile);

  // The owner and group the package file class gives the client data; none: its own (the
  // service's user and the file administrators' group).
  std::optional<std::string> clientDataUser, clientDataGroup;

 private:
  void install(const std::string& filename, bool force, const vemocommon::Map& wanted,
               const std::optional<std::string>& tempDir,
               const std::optional<std::string>& forceProductId, bool suppressContentFile);
  void uninstall(const std::string& productId, bool force, bool deleteFiles);
  Backend& data() const;
  std::string depotId() const;
  DepotserverBackend* depot_;
};

class DepotserverBackend : public ExtendedBackend {
 public:
  // BackendMissingDataError "Depot '<id>' not found in backend" when the data holds no host of
  // this host's id.
  explicit DepotserverBackend(Backend* backend, const BackendArgs& args = {});
  ~DepotserverBackend() override;
  std::string className() const override { return "DepotserverBackend"; }
  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();

  std::string depot_getHostRSAPublicKey();
  std::string depot_getMD5Sum(const std::string& filename,
                              const vemocommon::Value& forceCalculation);
  std::string depot_librsyncSignature(const std::string& filename);
  // `signature`: the signature's bytes, or the Base64 text depot_librsyncSignature returns.
  void depot_librsyncDeltaFile(const std::string& filename, const vemocommon::Value& signature,
                               const std::string& deltafile);
  void depot_librsyncPatchFile(const std::string& oldfile, const std::string& deltafile,
                               const std::string& newfile);
  vemocommon::Map depot_getDiskSpaceUsage(const std::string& path);
  void depot_installPackage(const vemocommon::Value& filename, const vemocommon::Value& force,
                            const vemocommon::Value& propertyDefaultValues,
                            const vemocommon::Value& tempDir,
                            const vemocommon::Value& forceProductId,
                            const vemocommon::Value& suppressPackageContentFileGeneration);
  void depot_uninstallPackage(const vemocommon::Value& productId, const vemocommon::Value& force,
                              const vemocommon::Value& deleteFiles);
  void depot_createPackageContentFile(const vemocommon::Value& productId);
  void depot_createMd5SumFile(const std::string& filename, const std::string& md5sumFilename);
  void depot_createZsyncFile(const std::string& filename, const std::string& zsyncFilename);
  std::string workbench_buildPackage(const std::string& package_dir);
  void workbench_installPackage(const std::string& package_file_or_dir);

  const std::string& depotId() const { return depotId_; }
  DepotserverPackageManager& packageManager() { return *packageManager_; }
  // The depot directories of the depot's record, read now ("file://" taken off).
  std::string depotDirectory();
  std::string workbenchDirectory();
  // The depot's record through the context; BackendMissingDataError when there is none.
  ObjectPtr depotRecord();

  std::string sshRsaPublicKeyFile = "/etc/ssh/ssh_host_rsa_key.pub";
  // The group of the files this layer writes; none: the file administrators' group.
  std::optional<std::string> fileAdminGroup;

 private:
  void setGroupAndMode(const std::string& path);
  std::string workbenchPath(const std::string& given, const char* what);
  std::string depotId_;
  std::unique_ptr<DepotserverPackageManager> packageManager_;
};

}  // namespace VEMO::Backend
