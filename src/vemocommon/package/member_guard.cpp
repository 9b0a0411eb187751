#include "vemocommon/package/member_guard.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::package {

namespace {
// More links in a row than this count as a loop (the kernel's own limit).
constexpr int MAX_LINK_DEPTH = 40;

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw RuntimeError("Refusing to extract member '" + name + "': " + why);
}
}  // namespace

MemberGuard::Member MemberGuard::describe(struct archive_entry* entry) {
  Member m;
  const char* name = archive_entry_pathname(entry);
  m.name = name ? name : "";
  if (const char* hard = archive_entry_hardlink(entry)) {
    m.kind = Kind::Hardlink;
    m.target = hard;
  } else if (archive_entry_filetype(entry) == AE_IFLNK) {
    m.kind = Kind::Symlink;
    const char* target = archive_entry_symlink(entry);
    m.target = target ? target : "";
  } else if (archive_entry_filetype(entry) == AE_IFDIR) {
    m.kind = Kind::Directory;
  }
  m.type = archive_entry_filetype(entry);
  return m;
}

MemberGuard::Member MemberGuard::describe(const std::string& name, unsigned mode,
                                          const std::string& target) {
  Member m{name, Kind::Other, "", mode & S_IFMT};
  if (S_ISDIR(mode)) m.kind = Kind::Directory;
  if (S_ISLNK(mode)) {
    m.kind = Kind::Symlink;
    m.target = target;
  }
  return m;
}

std::string MemberGuard::normalize(const std::string& name) {
  std::vector<std::string> parts;
  for (auto& p : utils::split(name, '/'))
    if (!p.empty() && p != ".") parts.push_back(p);
  return utils::join(parts, "/");
}

std::optional<MemberGuard::Stack> MemberGuard::resolve(Stack stack, const std::string& relative,
                                                       int depth) const {
  for (const auto& part : utils::split(relative, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
    const std::string name = utils::join(stack, "/");
    auto link = symlinks_.find(name);
    if (link == symlinks_.end()) continue;
    // Each link is resolved once: a chain whose links name each other several times over
    // would otherwise cost a walk per path through it (twice as many per link added).
    auto known = resolved_links_.find(name);
    if (known == resolved_links_.end()) {
      std::optional<Stack> leads_to;
      const std::string& target = link->second;
      if (depth < MAX_LINK_DEPTH && !target.empty() && target.front() != '/' &&
          !resolving_.count(name)) {
        resolving_.insert(name);
        stack.pop_back();
        leads_to = resolve(stack, target, depth + 1);
        resolving_.erase(name);
      }
      known = resolved_links_.emplace(name, std::move(leads_to)).first;
    }
    if (!known->second) return std::nullopt;
    stack = *known->second;
  }
  return stack;
}

void MemberGuard::check_link(const std::string& name, const std::string& target) const {
  const std::string rel = normalize(name);
  Stack parent = utils::split(rel, '/');
  parent.pop_back();
  if (target.empty() || target.front() == '/' || !resolve(parent, target, 0))
    refuse(name, "its link target '" + target + "' leads outside of the destination");
}

void MemberGuard::add_symlink(const Member& member) {
  const std::string rel = normalize(member.name);
  if (rel.empty()) refuse(member.name, "a link cannot replace the destination");
  symlinks_[rel] = member.target;
  resolved_links_.clear();  // the new link may bend where the others lead
  for (const auto& [name, target] : symlinks_) check_link(name, target);
}

std::string MemberGuard::check(const Member& member) const {
  if (refuse_absolute_names_ && (member.name.starts_with('/') ||
                                 (member.kind == Kind::Hardlink && member.target.starts_with('/'))))
    refuse(member.name, "its name is absolute");
  const std::string rel = normalize(member.name);
  for (const auto& part : utils::split(rel, '/'))
    if (part == "..") refuse(member.name, "it would land outside of the destination");
  // The directories on the way must not lead out through a link.
  Stack parent;
  if (!rel.empty()) {
    parent = utils::split(rel, '/');
    parent.pop_back();
  }
  if (!resolve({}, utils::join(parent, "/"), 0))
    refuse(member.name, "it would land outside of the destination");
  if (member.kind == Kind::Directory && !rel.empty() && !resolve({}, rel, 0))
    refuse(member.name, "it would land outside of the destination");
  if (member.kind == Kind::Symlink) check_link(member.name, member.target);
  if (member.kind == Kind::Hardlink) {
    const std::string target = normalize(member.target);
    if (target.empty() || !resolve({}, target, 0))
      refuse(member.name,
             "its link target '" + member.target + "' leads outside of the destination");
    for (const auto& part : utils::split(target, '/'))
      if (part == "..")
        refuse(member.name,
               "its link target '" + member.target + "' leads outside of the destination");
  }
  return rel;
}

void MemberGuard::check_type(const Member& member) {
  if (member.kind != Kind::Other) return;
  switch (member.type & S_IFMT) {
    case S_IFREG:
      return;
    case S_IFCHR:
      refuse(member.name, "it is a character device");
    case S_IFBLK:
      refuse(member.name, "it is a block device");
    case S_IFIFO:
      refuse(member.name, "it is a FIFO");
    case S_IFSOCK:
      refuse(member.name, "it is a socket");
    default:
      refuse(member.name, "it is of an unknown file type");
  }
}

bool MemberGuard::names_link(const std::string& name) const {
  Stack parts = utils::split(normalize(name), '/');
  if (parts.empty() || parts.back().empty()) return false;
  const std::string last = parts.back();
  parts.pop_back();
  auto at = resolve({}, utils::join(parts, "/"), 0);
  if (!at) return true;
  at->push_back(last);
  return symlinks_.count(utils::join(*at, "/")) > 0;
}

void MemberGuard::check_on_disk(const std::filesystem::path& destination,
                                const Member& member) const {
  const std::string rel = normalize(member.name);
  if (rel.empty()) return;
  Stack parent = utils::split(rel, '/');
  parent.pop_back();
  const auto resolved = resolve({}, utils::join(parent, "/"), 0);
  if (!resolved) refuse(member.name, "it would land outside of the destination");
  std::filesystem::path at = destination;
  for (const auto& part : *resolved) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return;  // not there yet: the tool makes a directory
    if (S_ISLNK(st.st_mode))
      refuse(member.name, "'" + at.string() + "' is a link that was in the destination already");
    if (!S_ISDIR(st.st_mode)) return;
  }
}

}  // namespace vemocommon::package
