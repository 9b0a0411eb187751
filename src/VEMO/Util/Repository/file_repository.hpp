// The repository on a local directory ("file://<path>"; three slashes give an absolute path).
// Every repository path stays below that directory: it is normalised ("." and empty components
// dropped, ".." taken back) and a path that climbs above the base is a RepositoryError; what is
// left is opened by the kernel below the base (openat2 with RESOLVE_BENEATH), so no symbolic
// link leads out either. Drivers and depots are copied from paths that others wrote.
#pragma once

#include <string>
#include <vector>

#include "VEMO/Util/Repository/repository.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Repository {

class FileRepository : public Repository {
 public:
  // RepositoryError "Bad file url: '<url>'" unless the URL is "file://" (any case) followed by a
  // path that begins with other than white space.
  explicit FileRepository(std::string url, const vemocommon::Map& options = {},
                          SpeedLimiterSeams seams = {});
  ~FileRepository() override;

  std::string getClass() const override { return "FileRepository"; }

  // The base path, "/" and the normalised path (one leading and one trailing "/" dropped);
  // RepositoryError when the path climbs above the base.
  std::string _preProcessPath(const std::string& path) override;

  Entry fileInfo(const std::string& source) override;
  bool exists(const std::string& source) override;
  bool isfile(const std::string& source) override;
  bool isdir(const std::string& source) override;
  bool islink(const std::string& source) override;
  // `path` of an entry is relative to the repository root when the root is listed, and begins
  // with "/" (relative to the listed directory) when a subdirectory is. Symbolic links to files
  // and dangling or escaping links are left out; links to directories are followed, but a
  // directory that is its own ancestor is listed without being entered again.
  std::vector<Entry> content(const std::string& source = "", bool recursive = false) override;
  void download(const std::string& source, const std::string& destination,
                ProgressSubject* progressSubject = nullptr, int64_t startByteNumber = -1,
                int64_t endByteNumber = -1, const PauseEvent* pauseEvent = nullptr) override;
  void upload(const std::string& source, const std::string& destination,
              ProgressSubject* progressSubject = nullptr) override;
  void delete_(const std::string& destination) override;
  void makeDirectory(const std::string& destination) override;

  // The path below the base, normalised ("" for the base itself); RepositoryError
  // "Path '<path>' leads outside of the repository" when it climbs above the base.
  std::string relativePath(const std::string& path) const;

 protected:
  // For kinds that reach a local directory another way (a mounted share): the repository base
  // without the file URL's check; the kind sets the base path itself.
  struct NoFileUrl {};
  FileRepository(NoFileUrl, std::string url, const vemocommon::Map& options,
                 SpeedLimiterSeams seams);
  void downloadTo(const std::string& source, const DownloadTarget& target,
                  ProgressSubject* progressSubject) override;

 private:
  void downloadInto(const std::string& source, const DownloadTarget& target,
                    ProgressSubject* progressSubject, int64_t startByteNumber,
                    int64_t endByteNumber, const PauseEvent* pauseEvent);
  vemocommon::utils::UniqueFd openBase() const;
  // -1 with errno set when the kernel refuses or the path is missing.
  vemocommon::utils::UniqueFd openBelow(const std::string& relative, int flags, int mode = 0) const;
  void listInto(std::vector<Entry>& out, const std::string& listed, const std::string& rel,
                bool recursive, std::vector<std::pair<dev_t, ino_t>>& ancestors);
};

}  // namespace VEMO::Util::Repository
