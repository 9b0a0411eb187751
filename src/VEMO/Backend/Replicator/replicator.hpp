// Copies the management data from one backend into another, class by class in an order in which
// every record finds what it refers to already written, optionally narrowed to some hosts,
// groups and products, and optionally renaming the config server on the way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/Message/subjects.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {

class Backend;
class ExtendedConfigDataBackend;

// What one run leaves behind. A write the target refuses does not end the run; it is counted
// here per class (the class of the replicator's order, "Host" for all three host kinds), so
// that a caller that must not go on with half a copy can tell.
struct ReplicationResult {
  std::map<std::string, int64_t> failures;
  int64_t failed() const;
};

struct ReplicateArgs {
  vemocommon::Value serverIds = vemocommon::List{};
  vemocommon::Value depotIds = vemocommon::List{};
  vemocommon::Value clientIds = vemocommon::List{};
  vemocommon::Value groupIds = vemocommon::List{};
  vemocommon::Value productIds = vemocommon::List{};
  vemocommon::Value productTypes = vemocommon::List{};
  vemocommon::Value audit = true;
  vemocommon::Value licenses = true;
};

class BackendReplicator {
 public:
  // The class order; each class finds the records it refers to among the ones before it.
  static const std::vector<std::string>& OBJECT_CLASSES();
  static const std::vector<std::string>& AUDIT_CLASSES();
  static const std::vector<std::string>& LICENSE_CLASSES();

  // Neither backend is owned; both must outlive the replicator.
  BackendReplicator(Backend& readBackend, Backend& writeBackend,
                    const vemocommon::Value& newServerId = nullptr,
                    const vemocommon::Value& oldServerId = nullptr, bool cleanupFirst = true);
  ~BackendReplicator();
  BackendReplicator(const BackendReplicator&) = delete;
  BackendReplicator& operator=(const BackendReplicator&) = delete;

  Util::Message::ProgressSubject& getCurrentProgressSubject() { return current_; }
  Util::Message::ProgressSubject& getOverallProgressSubject() { return overall_; }

  ReplicationResult replicate(const ReplicateArgs& args = {});
  // The result of the last run.
  const ReplicationResult& result() const { return result_; }

  static int64_t _getNumberOfObjectClassesToProcess(bool audit = true, bool licenses = true);

  const std::optional<std::string>& newServerId() const { return new_server_id_; }
  const std::optional<std::string>& oldServerId() const { return old_server_id_; }
  bool cleanupFirst() const { return cleanup_first_; }

 private:
  struct Run;
  void run(Run& r);
  void rename(const std::vector<std::string>& configServers,
              const std::vector<std::string>& depotServers);

  Backend& read_;
  Backend& write_;
  std::unique_ptr<ExtendedConfigDataBackend> read_api_;
  std::unique_ptr<ExtendedConfigDataBackend> write_api_;
  std::optional<std::string> new_server_id_;
  std::optional<std::string> old_server_id_;
  bool cleanup_first_;
  Util::Message::ProgressSubject overall_;
  Util::Message::ProgressSubject current_;
  ReplicationResult result_;
};

}  // namespace VEMO::Backend
