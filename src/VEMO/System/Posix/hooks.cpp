#include "VEMO/System/Posix/hooks.hpp"

#include <algorithm>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::System::Posix {

namespace {

// One row per hookable operation: name | pre parameters | what pre may replace | post
// parameters | "result" when post's return replaces the result, else "-" | error parameters.
// "harddisk" is never among what a pre-method may replace.
constexpr const char* HOOK_ROWS[] = {
    "reboot | wait | wait | wait | - | wait exception",
    "halt | wait | wait | wait | - | wait exception",
    "Harddisk_deletePartitionTable | harddisk | | harddisk | - | harddisk exception",
    "Harddisk_writePartitionTable | harddisk | | harddisk | - | harddisk exception",
    "Harddisk_readPartitionTable | harddisk | | harddisk | - | harddisk exception",
    "Harddisk_setPartitionBootable | harddisk partition bootable | partition bootable"
    " | harddisk partition bootable | - | harddisk partition bootable exception",
    "Harddisk_setPartitionId | harddisk partition id | partition id | harddisk partition id | -"
    " | harddisk partition id exception",
    "Harddisk_readMasterBootRecord | harddisk | | harddisk result | result | harddisk exception",
    "Harddisk_writeMasterBootRecord | harddisk system | system | harddisk system | -"
    " | harddisk system exception",
    "Harddisk_readPartitionBootRecord | harddisk partition | partition"
    " | harddisk partition result | result | harddisk partition exception",
    "Harddisk_writePartitionBootRecord | harddisk partition fsType | partition fsType"
    " | harddisk partition fsType | - | harddisk partition fsType exception",
    "Harddisk_setNTFSPartitionStartSector | harddisk partition sector | partition sector"
    " | harddisk partition sector | - | harddisk partition sector exception",
    "Harddisk_createPartition | harddisk start end fs type boot lba | start end fs type boot lba"
    " | harddisk start end fs type boot lba | - | harddisk start end fs type boot lba exception",
    "Harddisk_deletePartition | harddisk partition | partition | harddisk partition | -"
    " | harddisk partition exception",
    // The error method takes the exception before the options (keyword options come last).
    "Harddisk_mountPartition | harddisk partition mountpoint options"
    " | partition mountpoint options | harddisk partition mountpoint options | -"
    " | harddisk partition mountpoint exception options",
    "Harddisk_umountPartition | harddisk partition | partition | harddisk partition | -"
    " | harddisk partition exception",
    "Harddisk_createFilesystem | harddisk partition fs | partition fs | harddisk partition fs | -"
    " | harddisk partition fs exception",
    "Harddisk_resizeFilesystem | harddisk partition size fs | partition size fs"
    " | harddisk partition size fs | - | harddisk partition size fs exception",
    "Harddisk_shred | harddisk partition iterations progressSubject"
    " | partition iterations progressSubject | harddisk partition iterations progressSubject | -"
    " | harddisk partition iterations progressSubject exception",
    "Harddisk_fill | harddisk partition infile progressSubject | partition infile progressSubject"
    " | harddisk partition infile progressSubject | - "
    "| harddisk partition infile progressSubject exception",
    "Harddisk_saveImage | harddisk partition imageFile progressSubject"
    " | partition imageFile progressSubject | harddisk partition imageFile progressSubject | -"
    " | harddisk partition imageFile progressSubject exception",
    "Harddisk_restoreImage | harddisk partition imageFile progressSubject"
    " | partition imageFile progressSubject | harddisk partition imageFile progressSubject | -"
    " | harddisk partition imageFile progressSubject exception",
    "auditHardware | config hostId progressSubject | config hostId progressSubject"
    " | config hostId result | result | config hostId progressSubject exception",
};

constexpr const char* FACADE_ROWS[] = {
    "getDirectorySize | path | path | path result | result | path result exception",
    "getSize | path | path | path result | result | path result exception",
    "countFiles | path | path | path result | result | path result exception",
    "getCountAndSize | path | path | path result | result | path result exception",
    "copy | src dst progressSubject | src dst progressSubject | src dst progressSubject | -"
    " | src dst progressSubject exception",
};

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

HookOperation parse_row(const char* row, bool facade) {
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream in(row); std::getline(in, field, '|');) fields.push_back(field);
  fields.resize(6);
  HookOperation op;
  op.name = words(fields[0]).at(0);
  op.pre_params = words(fields[1]);
  op.pre_returns = words(fields[2]);
  op.post_params = words(fields[3]);
  op.post_replaces_result = words(fields[4]) == std::vector<std::string>{"result"};
  op.error_params = words(fields[5]);
  op.facade = facade;
  return op;
}

std::vector<std::shared_ptr<SystemSpecificHook>>& hook_list() {
  static std::vector<std::shared_ptr<SystemSpecificHook>> list;
  return list;
}

// The arguments of one hook method: the named ones from `args`, "result" from `result`.
HookArgs method_args(const std::vector<std::string>& params, const HookArgs& args,
                     const HookArg* result) {
  HookArgs out;
  for (const auto& name : params) {
    if (name == "exception") continue;
    if (name == "result")
      out.items.emplace_back(name, result ? *result : HookArg(vemocommon::Value()));
    else
      out.items.emplace_back(name, args.at(name));
  }
  return out;
}

}  // namespace

const HookArg& HookArgs::at(std::string_view name) const {
  for (const auto& [key, value] : items)
    if (key == name) return value;
  throw vemocommon::KeyError(std::string(name));
}

HookArg& HookArgs::at(std::string_view name) {
  return const_cast<HookArg&>(static_cast<const HookArgs&>(*this).at(name));
}

void HookArgs::set(std::string_view name, HookArg value) {
  for (auto& [key, slot] : items)
    if (key == name) {
      slot = std::move(value);
      return;
    }
  items.emplace_back(std::string(name), std::move(value));
}

const std::vector<HookOperation>& hook_operations() {
  static const std::vector<HookOperation> table = [] {
    std::vector<HookOperation> out;
    for (const char* row : HOOK_ROWS) out.push_back(parse_row(row, false));
    for (const char* row : FACADE_ROWS) out.push_back(parse_row(row, true));
    return out;
  }();
  return table;
}

const HookOperation& hook_operation(std::string_view name) {
  for (const auto& op : hook_operations())
    if (op.name == name) return op;
  throw vemocommon::LookupError("No hookable operation '" + std::string(name) + "'");
}

std::vector<HookArg> SystemSpecificHook::pre(const HookOperation& op, const HookArgs& args) {
  std::vector<HookArg> out;
  for (const auto& name : op.pre_returns) out.push_back(args.at(name));
  return out;
}

HookArg SystemSpecificHook::post(const HookOperation&, const HookArgs&, const HookArg& result) {
  return result;
}

void SystemSpecificHook::error(const HookOperation&, const HookArgs&, const std::exception&) {}

const std::vector<std::shared_ptr<SystemSpecificHook>>& hooks() { return hook_list(); }

void addSystemHook(std::shared_ptr<SystemSpecificHook> hook) {
  auto& list = hook_list();
  if (hook && std::find(list.begin(), list.end(), hook) == list.end())
    list.push_back(std::move(hook));
}

void removeSystemHook(const std::shared_ptr<SystemSpecificHook>& hook) {
  auto& list = hook_list();
  const auto it = std::find(list.begin(), list.end(), hook);
  if (it != list.end()) list.erase(it);
}

HookArg run_hooked(std::string_view name, HookArgs args,
                   const std::function<HookArg(HookArgs&)>& body,
                   const std::function<HookArg()>& partial) {
  const HookOperation& op = hook_operation(name);
  // A copy: a hook that registers or removes hooks does not change this call's list.
  const auto list = hook_list();
  for (const auto& hook : list) {
    std::vector<HookArg> replaced = hook->pre(op, method_args(op.pre_params, args, nullptr));
    if (op.pre_returns.empty()) continue;
    if (replaced.size() != op.pre_returns.size())
      throw vemocommon::ValueError("pre_" + op.name + " must return " +
                                   std::to_string(op.pre_returns.size()) + " values");
    for (std::size_t i = 0; i < replaced.size(); ++i)
      args.set(op.pre_returns[i], std::move(replaced[i]));
  }
  HookArg result;
  try {
    result = body(args);
  } catch (const std::exception& e) {
    const HookArg reached = partial ? partial() : HookArg(vemocommon::Value());
    const HookArgs error_args = method_args(op.error_params, args, &reached);
    for (const auto& hook : list) hook->error(op, error_args, e);
    throw;
  }
  if (args.skip_post) return result;
  for (const auto& hook : list) {
    HookArg answer = hook->post(op, method_args(op.post_params, args, &result), result);
    if (op.post_replaces_result) result = std::move(answer);
  }
  return result;
}

}  // namespace VEMO::System::Posix
