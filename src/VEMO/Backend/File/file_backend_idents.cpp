// The file backend's ident listing: the objects a read or a write deals with, found from the
// directory listings, the host files' sections and the product control files' names.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/File/file_backend_detail.hpp"
#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "VEMO/Util/File/ini_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"

namespace VEMO::Backend {

using VEMO::Util::File::IniData;
using VEMO::Util::File::IniFile;
using VEMO::Util::File::Vemo::PackageControlFile;
using vemocommon::Map;
using vemocommon::Value;
namespace types = vemocommon::types;
using namespace file_detail;

// ---------------------------------------------------------------------------- ident listing

namespace {

const vemocommon::types::Regex& product_filename_regex() {
  static const vemocommon::types::Regex re(FileBackend::PRODUCT_FILENAME_REGEX);
  return re;
}

// The folders listed in the process, for the tests that count the store's work.
std::atomic<int64_t> g_folder_listings{0};

// Calls fn with the name of each entry ("." and ".." left out) in the order the directory lists
// them; the system's not-found error for a missing directory. A name is a view into the
// directory stream, valid during the call: a listing of ten thousand clients makes no text per
// entry that it skips or only checks.
template <typename Fn>
void for_each_entry(const std::string& dir, Fn&& fn) {
  g_folder_listings.fetch_add(1, std::memory_order_relaxed);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
  if (!stream) vemocommon::OSError::raise_from_errno(errno, dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno) vemocommon::OSError::raise_from_errno(errno, dir);
      return;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") fn(name);
  }
}

// Directory entries in the order the directory lists them, taken whole before any is used: the
// callers that write into the directory (the legacy migration) must not see their own new
// entries come up in the listing.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  for_each_entry(dir, [&](std::string_view name) { out.emplace_back(name); });
  return out;
}

// The folder listings of the call that runs on this thread, by store and folder: a call lists
// each folder once, however many of its records look for their files in it (a folder of 20,000
// products is a hundred system calls and 20,000 names to go through). What other writers make
// or remove in the folder meanwhile is seen by the next call; what the store itself does is
// seen at once, as its writes drop the listing of the folder they change.
using Entries = std::shared_ptr<const std::vector<std::string>>;
thread_local std::map<const void*, std::map<std::string, Entries>> t_call_listings;

// A text that names one record's file as it is, and no pattern or comparison: the characters of
// ids and versions alone.
bool names_one(const Value& v) {
  if (!v.is_text() || v.as_text().empty()) return false;
  for (const unsigned char c : v.as_text())
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// suffix in lower case
bool ends_with_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  return true;
}

std::optional<Value> file_prefilter(const Map& filter, const char* key) {
  const Value* v = filter.find(key);
  if (v && v->truthy()) return *v;
  return std::nullopt;
}

bool file_id_passes(const std::optional<Value>& pre, const std::string& id) {
  return !pre || ConfigDataBackend::_objectHashMatches(Map{{"id", Value(id)}}, Map{{"id", *pre}});
}

// A host file's host id, or nullopt (warned) when its stem is none.
std::optional<std::string> file_host_of(std::string_view entry, const char* warning) {
  if (!ends_with_ci(entry, ".ini")) return std::nullopt;
  try {
    return types::forceHostId(Value(entry.substr(0, entry.size() - 4)));
  } catch (const std::exception&) {
    file_log().warning(warning, std::string(entry));
    return std::nullopt;
  }
}

// One plain id names its file: the directory of every other host is not walked for it.
std::optional<std::string> file_named_entry(const std::string& dir,
                                            const std::optional<Value>& pre) {
  if (pre && pre->is_text() && pre->as_text().find('*') == std::string_view::npos && is_dir(dir))
    return lower(std::string(pre->as_text())) + ".ini";
  return std::nullopt;
}

// The control files that the plain id and versions of one product version name: the folder of
// every other product is not walked for them. Nullopt where the filter names no single version.
std::optional<std::vector<std::string>> file_named_products(const std::string& dir,
                                                            const std::string& objType,
                                                            const Map& filter, const char* idKey) {
  const Value* id = filter.find(idKey);
  const Value* version = filter.find("productVersion");
  const Value* package = filter.find("packageVersion");
  if (!id || !version || !package || !names_one(*id) || !names_one(*version) ||
      !names_one(*package) || !is_dir(dir))
    return std::nullopt;
  const std::string stem = std::string(id->as_text()) + "_" + std::string(version->as_text()) +
                           "-" + std::string(package->as_text());
  std::vector<std::string> out;
  for (const char* kind : {".localboot", ".netboot"}) {
    if ((objType == "LocalbootProduct" && kind[1] == 'n') ||
        (objType == "NetbootProduct" && kind[1] == 'l'))
      continue;
    if (!is_missing(dir + "/" + stem + kind)) out.push_back(stem + kind);
  }
  return out;
}

// Keeps the idents that match the filter's attributes of an ident (all when it has none).
void file_narrow_idents(std::vector<Map>& idents, const Map& filter) {
  if (idents.empty()) return;
  bool narrowing = false;
  for (const auto& [k, v] : filter)
    if (v.truthy() && idents.front().contains(k.view())) narrowing = true;
  if (!narrowing) return;
  std::erase_if(idents, [&](const Map& ident) {
    return !ConfigDataBackend::_objectHashMatches(ident, filter);
  });
}

}  // namespace

namespace file_detail {

std::shared_ptr<IniData> file_parse_ini(const std::string& path) {
  IniFile file(Value(path), 2000, false);
  file.setKeepLines(false);
  file.parse();
  return std::make_shared<IniData>(std::move(*file.takeIniData()));
}

}  // namespace file_detail

void FileBackend::_visitStateIdents(const std::string& objType, const Map& filter,
                                    const IniLoad& load, const StateVisit& visit) const {
  const auto emit = [&](const std::string& path, const std::shared_ptr<IniData>& data,
                        std::vector<Map> idents) {
    file_narrow_idents(idents, filter);
    if (!idents.empty()) visit(path, data, std::move(idents));
  };
  // The product states of each host file of `dir` that the prefilter lets through.
  const auto product_states = [&](const std::string& dir, const auto& pre, const char* invalid,
                                  const auto& ident_of) {
    const auto entries = hostEntries(dir, pre);
    for (const auto& entry : *entries) {
      const auto host = file_host_of(entry, invalid);
      if (!host || !file_id_passes(pre, *host)) continue;
      const std::string path = dir + "/" + entry;
      const auto data = load(path);
      std::vector<Map> idents;
      for (const auto& s : data->sections())
        if (s.ends_with("-state")) idents.push_back(ident_of(*data, s, *host));
      emit(path, data, std::move(idents));
    }
  };
  if (objType == "ProductOnClient") {
    product_states(clients_dir_, file_prefilter(filter, "clientId"),
                   "Ignoring invalid client file '%s'",
                   [](const IniData& data, const auto& s, const std::string& host) {
                     return Map{{"productId", Value(s.substr(0, s.size() - 6))},
                                {"productType", Value(data.get(s, "producttype"))},
                                {"clientId", Value(host)}};
                   });
  } else if (objType == "ProductOnDepot") {
    const auto pre = file_prefilter(filter, "depotId");
    if (!is_dir(depots_dir_))
      throw vemocommon::BackendMissingDataError("Directory " + depots_dir_ + " does not exist");
    product_states(depots_dir_, pre, "Ignoring invalid depot file '%s'",
                   [](const IniData& data, const auto& s, const std::string& host) {
                     return Map{{"productId", Value(s.substr(0, s.size() - 6))},
                                {"productType", Value(data.get(s, "producttype"))},
                                {"productVersion", Value(data.get(s, "productversion"))},
                                {"packageVersion", Value(data.get(s, "packageversion"))},
                                {"depotId", Value(host)}};
                   });
  } else if (objType == "ConfigState" || objType == "ProductPropertyState") {
    const auto pre = file_prefilter(filter, "objectId");
    for (const auto& dir : {depots_dir_, clients_dir_}) {
      const auto entries = hostEntries(dir, pre);
      for (const auto& entry : *entries) {
        if (!ends_with_ci(entry, ".ini")) continue;
        std::string host;
        try {
          host = types::forceHostId(Value(entry.substr(0, entry.size() - 4)));
        } catch (const std::exception& e) {
          file_log().warning("Ignoring invalid file '%s': %s", dir + "/" + entry,
                             std::string(e.what()));
          continue;
        }
        if (!_objectHashMatches(Map{{"objectId", Value(host)}}, filter)) continue;
        const std::string path = dir + "/" + entry;
        const auto data = load(path);
        std::vector<Map> idents;
        if (objType == "ConfigState") {
          if (data->hasSection("generalconfig"))
            for (const auto& key : data->options("generalconfig"))
              idents.push_back(Map{{"configId", Value(key)}, {"objectId", Value(host)}});
        } else {
          for (const auto& s : data->sections())
            if (s.ends_with("-install"))
              for (const auto& key : data->options(s))
                idents.push_back(Map{{"productId", Value(s.substr(0, s.size() - 8))},
                                     {"propertyId", Value(key)},
                                     {"objectId", Value(host)}});
        }
        emit(path, data, std::move(idents));
      }
    }
  }
}

int64_t FileBackend::folderListings() { return g_folder_listings.load(std::memory_order_relaxed); }

std::shared_ptr<const std::vector<std::string>> FileBackend::folderEntries(
    const std::string& dir) const {
  CallWrites* call = CallWrites::current();
  if (!call) return std::make_shared<const std::vector<std::string>>(list_dir(dir));
  // The call's end drops what it listed: the store takes nothing back, so it undoes as well as
  // it keeps.
  call->join(
      &call_listings_key_, [this](bool) { t_call_listings.erase(this); }, true);
  Entries& entries = t_call_listings[this][dir];
  if (!entries) entries = std::make_shared<const std::vector<std::string>>(list_dir(dir));
  return entries;
}

void FileBackend::folderChanged(const std::string& dir) const {
  if (const auto it = t_call_listings.find(this); it != t_call_listings.end())
    it->second.erase(dir);
}

std::shared_ptr<const std::vector<std::string>> FileBackend::hostEntries(
    const std::string& dir, const std::optional<Value>& pre) const {
  if (const auto name = file_named_entry(dir, pre))
    return std::make_shared<const std::vector<std::string>>(
        is_file(dir + "/" + *name) ? std::vector<std::string>{*name} : std::vector<std::string>{});
  return folderEntries(dir);
}

void FileBackend::eachHost(const std::string& dir, const std::optional<Value>& pre,
                           const char* warning,
                           const std::function<void(std::string id)>& visit) const {
  const auto take = [&](std::string_view entry) {
    auto host = file_host_of(entry, warning);
    if (host && file_id_passes(pre, *host)) visit(std::move(*host));
  };
  if (const auto name = file_named_entry(dir, pre)) {
    if (is_file(dir + "/" + *name)) take(*name);
    return;
  }
  // Outside a call the names come straight from the listing: nothing is opened or written
  // meanwhile, so no name needs keeping.
  if (!CallWrites::current()) {
    for_each_entry(dir, take);
    return;
  }
  const auto entries = folderEntries(dir);
  for (const auto& entry : *entries) take(entry);
}

void FileBackend::visitHostIds(const std::string& objType, const Map& filter,
                               const std::function<void(std::string id)>& visit) const {
  const auto pre = file_prefilter(filter, "id");
  if (objType == "VemoClient") {
    eachHost(clients_dir_, pre, "Ignoring invalid client file '%s'", visit);
    return;
  }
  if (!is_dir(depots_dir_))
    throw vemocommon::BackendMissingDataError("Directory " + depots_dir_ + " does not exist");
  eachHost(depots_dir_, pre, "Ignoring invalid depot file '%s'", [&](std::string id) {
    if (objType != "VemoConfigserver" || id == server_id_) visit(std::move(id));
  });
}

std::vector<Map> FileBackend::_getIdents(const std::string& objType, const Map& filter,
                                         ListingParses* parses) const {
  std::vector<Map> idents;
  if (file_is_state_type(objType)) {
    _visitStateIdents(
        objType, filter, file_parse_ini,
        [&](const std::string&, const std::shared_ptr<IniData>&, std::vector<Map> batch) {
          for (auto& ident : batch) idents.push_back(std::move(ident));
        });
    return idents;
  }

  if (is_config_type(objType)) {
    if (is_file(config_file_)) {
      auto data = file_parse_ini(config_file_);
      for (const auto& s : data->sections()) idents.push_back(Map{{"id", Value(s)}});
      if (parses) parses->ini[config_file_] = std::move(data);
    }
  } else if (is_host_type(objType)) {
    visitHostIds(objType, filter, [&](std::string id) {
      idents.push_back(Map{{"id", Value(std::move(id))}});
    });
  } else if (is_product_type(objType) || is_property_type(objType) ||
             objType == "ProductDependency") {
    const char* idKey = is_product_type(objType) ? "id" : "productId";
    const auto pre = file_prefilter(filter, idKey);
    const auto named = file_named_products(products_dir_, objType, filter, idKey);
    const auto entries = named ? std::make_shared<const std::vector<std::string>>(std::move(*named))
                               : folderEntries(products_dir_);
    for (const auto& entry : *entries) {
      const bool local = entry.ends_with(".localboot"), net = entry.ends_with(".netboot");
      if ((!local && !net) || (local && objType == "NetbootProduct") ||
          (net && objType == "LocalbootProduct"))
        continue;
      const auto m = product_filename_regex().match(entry);
      if (!m) {
        file_log().warning("Ignoring invalid product file '%s'", entry);
        continue;
      }
      if (!file_id_passes(pre, *m->group(1))) continue;
      const std::string path = products_dir_ + "/" + entry;
      // An empty or unreadable file is passed over as a file of a bad name is: one broken
      // product does not take the listing of every other down.
      if (is_product_type(objType)) {
        struct stat st {};
        const bool found = ::stat(path.c_str(), &st) == 0;
        if (!found || st.st_size == 0) {
          file_log().warning("Ignoring invalid product file '%s': %s", path,
                             found ? std::string("empty file") : std::string(std::strerror(errno)));
          continue;
        }
        idents.push_back(Map{{"id", Value(*m->group(1))},
                             {"productVersion", Value(*m->group(2))},
                             {"packageVersion", Value(*m->group(3))}});
        continue;
      }
      try {
        auto file = std::make_shared<PackageControlFile>(Value(path));
        std::vector<Map> found;
        if (objType == "ProductDependency") {
          for (const auto& d : file->getProductDependencies())
            found.push_back(d.getIdent("dict").as_map());
        } else {
          for (const auto& p : file->getProductProperties())
            found.push_back(p.getIdent("dict").as_map());
        }
        for (auto& ident : found) idents.push_back(std::move(ident));
        if (parses) parses->pro[path] = std::move(file);
      } catch (const std::exception& e) {
        file_log().warning("Ignoring invalid product file '%s': %s", path, std::string(e.what()));
      }
    }
  } else if (is_group_type(objType) || objType == "ObjectToGroup") {
    std::vector<std::string> passes;
    const Value* gt = filter.find(objType == "ObjectToGroup" ? "groupType" : "type");
    if (objType == "HostGroup" || objType == "ProductGroup")
      passes = {objType};
    else if (gt && gt->truthy() && !gt->is_list())
      passes = {gt->text()};
    else
      passes = {"ProductGroup", "HostGroup"};
    for (const auto& pass : passes) {
      const std::string path =
          _getConfigFile("ObjectToGroup", Map{{"groupType", Value(pass)}}, "ini");
      const auto parsed = file_parse_ini(path);
      const IniData& data = *parsed;
      if (parses && objType != "ObjectToGroup") parses->ini[path] = parsed;
      for (const auto& section : data.sections()) {
        if (objType != "ObjectToGroup") {
          idents.push_back(Map{{"id", Value(section)}, {"type", Value(pass)}});
          continue;
        }
        for (const auto& key : data.options(section)) {
          if (in(key, {"description", "notes", "parentgroupid"})) continue;
          const std::string value = data.get(section, key);
          bool truthy = false;
          try {
            truthy = types::forceBool(Value(value));
          } catch (const std::exception&) {
          }
          if (!truthy) {
            file_log().debug("Skipping '%s' in section '%s' with False-value '%s'", key, section,
                             value);
            continue;
          }
          std::string objectId;
          try {
            objectId = pass == "HostGroup" ? types::forceHostId(Value(key))
                                           : types::forceProductId(Value(key));
          } catch (const std::exception& e) {
            file_log().error("Found invalid option '%s' in section '%s' in file '%s': %s", key,
                             section, path, std::string(e.what()));
            continue;
          }
          idents.push_back(Map{{"groupType", Value(pass)},
                               {"groupId", Value(section)},
                               {"objectId", Value(objectId)}});
        }
      }
    }
  } else if (in(objType, {"AuditSoftware", "AuditSoftwareOnClient", "AuditHardware",
                          "AuditHardwareOnHost"})) {
    idents = auditIdents(objType, filter);
  } else {
    file_log().warning("Unhandled objType '%s'", objType);
    return {};
  }

  file_narrow_idents(idents, filter);
  return idents;
}

}  // namespace VEMO::Backend
