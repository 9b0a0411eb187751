// Keeps archive members inside the destination: names with ".." that climb out, and links whose
// target leads out (directly or through other links of the same archive), are refused. Leading
// "/" is dropped, so absolute names land inside, unless the guard refuses absolute names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct archive_entry;

namespace vemocommon::package {

class MemberGuard {
 public:
  enum class Kind { Symlink, Hardlink, Directory, Other };
  explicit MemberGuard(bool refuse_absolute_names = false)
      : refuse_absolute_names_(refuse_absolute_names) {}
  struct Member {
    std::string name;
    Kind kind = Kind::Other;
    std::string target;  // links only
  };
  static Member describe(struct archive_entry* entry);
  // The name relative to the destination: leading "/" and "./" and empty components dropped.
  static std::string normalize(const std::string& name);

  // Records a symbolic link, so later checks resolve paths through it; earlier links are
  // checked again, since this one may bend them.
  void add_symlink(const Member& member);
  // The member's name relative to the destination; RuntimeError when it would land outside.
  std::string check(const Member& member) const;

 private:
  using Stack = std::vector<std::string>;
  // Walks `relative` from `start` through the known links; nullopt when it climbs out.
  std::optional<Stack> resolve(Stack start, const std::string& relative, int depth) const;
  void check_link(const std::string& name, const std::string& target) const;
  std::map<std::string, std::string> symlinks_;
  bool refuse_absolute_names_;
};

}  // namespace vemocommon::package
