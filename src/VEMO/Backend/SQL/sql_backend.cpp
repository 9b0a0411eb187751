#include "VEMO/Backend/SQL/sql_backend.hpp"

#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {
auto& sqlbackend_log() { return vemocommon::logging::get_logger("vemo.general"); }
}  // namespace

const MethodTable& SQLBackend::methodTable() {
  static const MethodTable table = [] {
    MethodTable t(ConfigDataBackend::methodTable());
    // The audit software reads give their rows as they are (with type, config_id).
    for (const char* prefix :
         {"auditSoftware", "auditSoftwareToLicensePool", "auditSoftwareOnClient"}) {
      const ObjectType* type = findObjectType(prefix);
      t.set(MethodDescription::declare(std::string(prefix) + "_getHashes",
                                       {{"attributes", Value(List{})}}, {}, "filter"),
            [type](Backend& b, const BoundCall& c) {
              std::vector<std::string> attributes;
              if (!(c[0].is_value() && c[0].value().is_null()))
                attributes = vemocommon::types::forceUnicodeList(plain_value(c[0]));
              Map filter;
              c.for_each_extra_kwarg(
                  [&](const std::string& k, const Node& v) { filter.set(k, plain_value(v)); });
              List out;
              for (auto& row : static_cast<SQLBackend&>(b).getHashes(*type, attributes, filter))
                out.push_back(Value(std::move(row)));
              return Node(Value(std::move(out)));
            });
    }
    return t;
  }();
  return table;
}

SQLBackend::SQLBackend(const BackendArgs& args) : ConfigDataBackend(args) {
  for (const auto& [key, value] : args.options)
    if (key.view() == "unique_hardware_addresses")
      unique_hardware_addresses_ = vemocommon::types::forceBool(value);
  _setAuditHardwareConfig(auditHardware_getConfig(std::nullopt));
}

SQLBackend::~SQLBackend() = default;

void SQLBackend::backend_exit() {
  sqlbackend_log().debug("%s backend_exit", str());
  if (sql_ && sql_->connected()) {
    sqlbackend_log().debug("%s dispose engine", str());
    sql_->disconnect();
  }
}

}  // namespace VEMO::Backend
