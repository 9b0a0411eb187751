// Mirroring product directories of a depot into a local directory, file by file against the MD5
// digests of each product's content file: stale entries deleted, short files completed from
// where they stop, links recreated at the end. Nothing the depot says can make it write or
// delete outside the local product directory: names are single components, local entries are
// tested and replaced without following links, and link targets that are absolute or lead out
// (as text, or through the product's other links) are refused; a link the kernel still resolves
// outside is removed. Links come from the content file, also those a server leaves out of its
// listings. Under Windows a link becomes a copy of its target, taken below the product
// directory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/Repository/repository.hpp"

namespace VEMO::Util::Message {
class MessageObserver;
}

namespace VEMO::Util::Repository {

// "Sychronizer" (sic): the name callers have always used.
class DepotToLocalDirectorySychronizer {
 public:
  DepotToLocalDirectorySychronizer(Repository& sourceDepot, const std::string& destinationDirectory,
                                   std::vector<std::string> productIds = {},
                                   int64_t maxBandwidth = 0, bool dynamicBandwidth = false);

  void synchronize(Message::MessageObserver* productProgressObserver = nullptr,
                   Message::MessageObserver* overallProgressObserver = nullptr);

 private:
  void syncDirectory(const std::string& depotPath, const std::string& localPath,
                     ProgressSubject& progress);
  void syncFile(const std::string& name, const std::string& depotPath,
                const File::Vemo::ContentEntry& entry, const std::string& localFile,
                ProgressSubject& progress);
  bool resume(const std::string& name, const std::string& depotPath,
              const File::Vemo::ContentEntry& entry, const std::string& localFile, int64_t have);
  void createLinks(const std::string& productDir);
  void copyLink(const std::string& productDir, const std::string& linkPath,
                const std::string& recorded);
  static bool linkDirectoriesInside(const std::string& productDir, const std::string& linkPath);

  Repository& depot_;
  std::string destination_;
  std::vector<std::string> productIds_;
  std::string productId_;
  std::map<std::string, File::Vemo::ContentEntry> fileInfo_;
  std::map<std::string, std::string> links_;
};

// The target a link at `linkPath` (relative to the product directory) gets for the recorded
// `target`: ".." components prepended for each component the link path has more than the
// target. nullopt when the link path or the result is absolute or leads out of the product
// directory.
std::optional<std::string> depotLinkTarget(const std::string& linkPath, const std::string& target);

}  // namespace VEMO::Util::Repository
