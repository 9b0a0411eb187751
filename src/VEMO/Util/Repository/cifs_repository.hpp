// The repository on an SMB/CIFS share ("smb://server/share[/path]" or "cifs://..."): mounted
// (by default) and then read and written as a local directory below the mount point, with every
// rule of the file repository; without mounting, its base path is the share's UNC path.
#pragma once

#include <string>

#include "VEMO/Util/Repository/file_repository.hpp"

namespace VEMO::Util::Repository {

class CIFSRepository : public FileRepository {
 public:
  // Options: mount (default true), mountPoint (default a new private directory
  // "/tmp/.cifs-mount.<5 random letters and digits>"), username (default "guest"), password,
  // mountOptions (a map). Under Windows the default mount point is the first free drive letter
  // from "g", and of the mount options only "domain" reaches the network drive. RepositoryError
  // "Bad smb/cifs url: '<url>'"; the mount's errors.
  explicit CIFSRepository(std::string url, const vemocommon::Map& options = {},
                          SpeedLimiterSeams seams = {});
  // Unmounts and removes a mount point it created.
  ~CIFSRepository() override;

  std::string getClass() const override { return "CIFSRepository"; }
  const std::string& getMountPoint() const { return mountPoint_; }
  // Suspends the limiter and unmounts.
  void disconnect() override;

  void _mount();
  void _umount();

 private:
  bool windows_ = false;  // a drive letter through the Windows layer, not a directory
  bool mount_ = true;
  bool mounted_ = false;
  bool createdMountPoint_ = false;
  std::string mountPoint_;
  std::string username_ = "guest";
  std::string password_;
  vemocommon::Map mountOptions_;
};

}  // namespace VEMO::Util::Repository
