#include "VEMO/Util/Task/update_backend.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/Backend/Base/method_table.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/System/Posix/distribution.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace VEMO::Util::Task {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::Node;

namespace {

auto& update_log() { return vemocommon::logging::get_logger("vemo.general"); }

// A record is a few lines' worth of text; anything far larger is no record of ours.
constexpr std::uintmax_t kMaxRecordSize = 1 << 20;

// Python's os.path.dirname: everything before the last "/", without its trailing slashes.
std::string python_dirname(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash + 1);
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

bool decimal_text(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The record of a file: nothing when it cannot be read (missing, unreadable), an error when it
// holds something other than a record.
std::optional<SchemaRecord> read_record(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size > kMaxRecordSize)
    throw FileBackendUpdateError("Schema record '" + path + "' is too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in && !in.eof()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parseSchemaRecord(text);
}

void write_record(const std::string& path, const SchemaRecord& record) {
  vemocommon::utils::ReplaceFileOptions options;
  options.new_mode = 0644;
  vemocommon::utils::replace_file(path, formatSchemaRecord(record), options);
}

}  // namespace

std::string getServerAddress(const std::string& depotRemoteUrl) {
  const auto colon = depotRemoteUrl.find(':');
  if (colon == std::string::npos || depotRemoteUrl.find(':', colon + 1) != std::string::npos)
    throw vemocommon::ValueError("Invalid depot URL '" + depotRemoteUrl +
                                 "': expected exactly one ':'");
  // "//<address>/...": the third field of the part after the colon.
  const std::string rest = depotRemoteUrl.substr(colon + 1);
  std::size_t start = 0;
  for (int field = 0; field < 2; ++field) {
    const auto slash = rest.find('/', start);
    if (slash == std::string::npos)
      throw vemocommon::ValueError("Invalid depot URL '" + depotRemoteUrl + "': no address");
    start = slash + 1;
  }
  return rest.substr(start, rest.find('/', start) - start);
}

void setDefaultWorkbenchLocation(VEMO::Backend::Backend& backend) {
  const std::string local = (System::Posix::isSLES() || System::Posix::isOpenSUSE())
                                ? "file:///var/lib/vemo/workbench"
                                : "file:///home/vemoproducts";
  const Node servers = backend.call(
      "host_getObjects", {},
      {{"type", Node(Value(List{Value("VemoDepotserver"), Value("VemoConfigserver")}))}});
  Node::NodeList changed;
  for (const Node& n : VEMO::Backend::node_list(servers)) {
    if (!n.is_object()) continue;
    auto& server = *n.object();
    bool touched = false;
    const std::string id = server.get("id").text();
    if (server.get("workbenchLocalUrl").is_null()) {
      server.set("workbenchLocalUrl", Value(local));
      update_log().notice("Setting missing value for workbenchLocalUrl on %s to %s", id, local);
      touched = true;
    }
    if (server.get("workbenchRemoteUrl").is_null()) {
      const Value& depotUrl = server.get("depotRemoteUrl");
      if (!depotUrl.is_text())
        throw vemocommon::ValueError("Server '" + id + "' has no depotRemoteUrl");
      const std::string remote = "smb://" + getServerAddress(depotUrl.text()) + "/vemo_workbench";
      server.set("workbenchRemoteUrl", Value(remote));
      update_log().notice("Setting missing value for workbenchRemoteUrl on %s to %s", id, remote);
      touched = true;
    }
    if (touched) changed.push_back(n);
  }
  if (!changed.empty()) backend.call("host_updateObjects", {Node::list(std::move(changed))});
}

void updateBackendData(VEMO::Backend::Backend& backend) { setDefaultWorkbenchLocation(backend); }

SchemaRecord parseSchemaRecord(std::string_view text) {
  Value decoded;
  try {
    decoded = vemocommon::utils::json_decode(text);
  } catch (const std::exception& e) {
    throw FileBackendUpdateError("Schema record is no valid JSON: " + vemocommon::error_text(e));
  }
  if (!decoded.is_map()) throw FileBackendUpdateError("Schema record is no JSON object");
  SchemaRecord record;
  for (const auto& [key, value] : decoded.as_map()) {
    const std::string name(key.view());
    if (!decimal_text(name))
      throw FileBackendUpdateError("Schema record holds a version that is no number: '" + name +
                                   "'");
    if (!value.is_map())
      throw FileBackendUpdateError("Schema record of version " + name + " is no JSON object");
    // Keys naming one number ("0", "00") are one version, as in a table keyed by number: the
    // later one's times in the earlier one's place (kept apart, they would be written back as
    // one key twice, which does not read as the same record).
    const int64_t version = std::stoll(name);
    const auto same = std::find_if(record.begin(), record.end(),
                                   [&](const auto& entry) { return entry.first == version; });
    if (same != record.end())
      same->second = value.as_map();
    else
      record.emplace_back(version, value.as_map());
  }
  return record;
}

std::optional<int64_t> schemaRecordVersion(const SchemaRecord& record) {
  std::optional<int64_t> highest;
  for (const auto& [version, times] : record) {
    if (!times.contains("start"))
      throw FileBackendUpdateError("Update " + std::to_string(version) +
                                   " gone wrong: start time missing.");
    if (!times.contains("end"))
      throw FileBackendUpdateError("Update " + std::to_string(version) +
                                   " gone wrong: end time missing.");
    if (!highest || version > *highest) highest = version;
  }
  return highest;
}

std::string formatSchemaRecord(const SchemaRecord& record) {
  using vemocommon::utils::json_encode;
  std::string out = "{";
  bool first = true;
  for (const auto& [version, times] : record) {
    out += (first ? "" : ", ") + json_encode(Value(std::to_string(version))) + ": {";
    first = false;
    bool firstTime = true;
    for (const auto& [key, value] : times) {
      out += (firstTime ? "" : ", ") + json_encode(Value(std::string(key.view()))) + ": " +
             json_encode(value);
      firstTime = false;
    }
    out += "}";
  }
  return out + "}";
}

std::string getVersionFilePath(const std::string& baseDirectory) {
  const std::string parent = python_dirname(baseDirectory);
  // The root ends in its own "/": no second one after it.
  if (parent.empty() || parent.ends_with('/')) return parent + "config/schema.json";
  return parent + "/config/schema.json";
}

std::optional<int64_t> readBackendVersion(const std::string& baseDirectory) {
  const auto record = read_record(getVersionFilePath(baseDirectory));
  if (!record) return std::nullopt;
  return schemaRecordVersion(*record);
}

void updateBackendVersion(const std::string& baseDirectory, int64_t version,
                          const std::function<void()>& work) {
  const std::string path = getVersionFilePath(baseDirectory);
  SchemaRecord record = read_record(path).value_or(SchemaRecord{});
  for (const auto& entry : record)
    if (entry.first == version)
      throw FileBackendUpdateError("Update for " + std::to_string(version) + " already applied!.");
  record.emplace_back(version, Map{{"start", Value(vemocommon::utils::wall_seconds())}});
  write_record(path, record);
  work();
  record.back().second.set("end", Value(vemocommon::utils::wall_seconds()));
  write_record(path, record);
}

void updateFileBackend(const std::string& backendConfigFile,
                       const std::optional<Map>& additionalBackendConfiguration) {
  Map config = VEMO::Backend::getBackendConfiguration(backendConfigFile);
  if (additionalBackendConfiguration)
    for (const auto& [key, value] : *additionalBackendConfiguration) config.set(key, value);
  update_log().info("Current file backend config: %s", Value(config).display());
  const Value* base = config.find("baseDir");
  if (!base || !base->is_text()) throw vemocommon::KeyError("baseDir");
  const std::string baseDirectory = base->text();
  if (readBackendVersion(baseDirectory)) return;
  update_log().notice("Missing information about file backend version. Creating...");
  updateBackendVersion(baseDirectory, 0, [] { update_log().info("Creating..."); });
  update_log().notice("Created information about file backend version.");
  if (readBackendVersion(baseDirectory) != 0)
    throw FileBackendUpdateError("Schema version 0 of the file backend was not recorded");
}

}  // namespace VEMO::Util::Task
