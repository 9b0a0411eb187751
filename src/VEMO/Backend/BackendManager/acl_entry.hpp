// One entry of an access-control rule, as the ACL file or the `acl` option gives it: who it
// grants (`type` and `ids`) and, for a grant of part of each record, which attributes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace VEMO::Backend {

struct AclEntrySpec {
  std::string type;
  std::vector<std::string> ids;
  std::vector<std::string> allowAttributes;
  std::vector<std::string> denyAttributes;
};
using AclRuleSpec = std::pair<std::string, std::vector<AclEntrySpec>>;

}  // namespace VEMO::Backend
