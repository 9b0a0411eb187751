// Groups and group membership.
#include "vemocommon/objects/base_object.hpp"

namespace vemocommon::objects::detail {

namespace {
std::string group_string_form(const BaseObject& o) {
  return string_frame(o, {quoted_item(o, "id"), quoted_item(o, "parentGroupId")});
}
}  // namespace

void define_groups(Registry& r) {
  ClassInfo& group = r.define("Group", "Object");
  group.backend_method_prefix = "group";
  group.foreign_id_attributes = {"objectId", "groupId"};
  group.args = {M("id"), O("description"), O("notes"), O("parentGroupId")};
  group.attrs = {A("description", "forceString"), A("notes", "forceString"),
                 A("id", "forceGroupId"), A("parentGroupId", "forceGroupId")};
  group.string_form = group_string_form;
  r.define("HostGroup", "Group");
  r.define("ProductGroup", "Group");

  ClassInfo& member = r.define("ObjectToGroup", "Relationship");
  member.backend_method_prefix = "objectToGroup";
  member.args = {M("groupType"), M("groupId"), M("objectId")};
  member.attrs = {A("groupType", "forceGroupType"), A("groupId", "forceGroupId"),
                  A("objectId", "forceObjectId")};
}

}  // namespace vemocommon::objects::detail
