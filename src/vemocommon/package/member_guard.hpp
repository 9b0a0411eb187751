// Keeps archive members inside the destination: names with ".." that climb out, and links whose
// target leads out (directly or through other links of the same archive), are refused. Leading
// "/" is dropped, so absolute names land inside, unless the guard refuses absolute names.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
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
    unsigned type = 0;   // the S_IFMT bits as recorded (0 when the archive names none)
  };
  static Member describe(struct archive_entry* entry);
  // The same from a member's mode bits (its S_IFMT type) as other readers record them.
  static Member describe(const std::string& name, unsigned mode, const std::string& target);
  // The name relative to the destination: leading "/" and "./" and empty components dropped.
  static std::string normalize(const std::string& name);

  // Records a symbolic link, so later checks resolve paths through it; earlier links are
  // checked again, since this one may bend them.
  void add_symlink(const Member& member);
  // The member's name relative to the destination; RuntimeError when it would land outside.
  std::string check(const Member& member) const;
  // Only regular files, directories and links are extracted: a device, FIFO or socket would
  // be recreated as recorded. RuntimeError naming the member and its kind.
  static void check_type(const Member& member);
  // Which of setuid, setgid and sticky an extraction keeps.
  enum class SpecialBits {
    Clear,  // none
    Keep,   // all, as recorded
    // setgid on directories only, as the depot's client data keeps it: its directories hand
    // their group to what is created below them, while no file of a package may run as its
    // owner or group and no directory becomes a shared scratch place.
    DirectorySetgid,
  };
  // The permission bits extracted: setuid, setgid and sticky go unless the caller keeps modes.
  static unsigned kept_mode(unsigned mode, bool keep_modes) {
    return keep_modes ? mode : mode & ~07000u;
  }
  static unsigned kept_mode(unsigned mode, SpecialBits keep, bool directory) {
    if (keep == SpecialBits::Keep) return mode;
    if (keep == SpecialBits::DirectorySetgid && directory) return mode & ~05000u;
    return mode & ~07000u;
  }
  // For an outside tool, which follows what it finds: refuses a member whose directories on the
  // way, as this archive's links resolve them, pass through a link already in `destination`.
  void check_on_disk(const std::filesystem::path& destination, const Member& member) const;
  // Whether `name`, its directories resolved through this archive's links, is one of those
  // links (or leads out of the destination on the way).
  bool names_link(const std::string& name) const;

 private:
  using Stack = std::vector<std::string>;
  // Walks `relative` from `start` through the known links; nullopt when it climbs out.
  std::optional<Stack> resolve(Stack start, const std::string& relative, int depth) const;
  void check_link(const std::string& name, const std::string& target) const;
  std::map<std::string, std::string> symlinks_;
  // Where each link leads (nullopt: out of the destination, or round in a loop), worked out
  // once per set of links; the links being worked out, to tell a loop.
  mutable std::map<std::string, std::optional<Stack>> resolved_links_;
  mutable std::set<std::string> resolving_;
  bool refuse_absolute_names_;
};

}  // namespace vemocommon::package
