// The hardware inventory of the management library (errors "!Class: text", exit 1).
//   hw tables [--fixtures DIR]   the five listing tables as JSON; DIR holds recorded outputs
//                                (lshw.xml, lspci.txt, lsusb.txt, dmidecode.txt, asound/);
//                                without it the tools run, and a failing tool is reported under
//                                "errors" instead of ending the listing
//   hw audit --config F [--fixtures DIR] [--host ID]
//                                the audit's AuditHardwareOnHost objects as a JSON list of hashes;
//                                with DIR the tables come from the recordings and the firmware
//                                facts are read below DIR
//   hw chain <value> <chain>     the operation chain applied to the text, as JSON
#include <iostream>
#include <memory>

#include "VEMO/System/Posix/hardware_chain.hpp"
#include "VEMO/System/Posix/hardware_config.hpp"
#include "VEMO/System/Posix/hardware_inventory.hpp"
#include "VEMO/System/Posix/hardware_listings.hpp"
#include "VEMO/System/Posix/hardware_values.hpp"
#include "VEMO/System/root.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
namespace HW = VEMO::System;

int hw_tables_cmd(const probe::Args& a) {
  Value tables;
  if (a.size() == 3 && a[1] == "--fixtures") {
    tables = HW::Linux::hardwareTablesValue(HW::Linux::readRecordedHardwareTables(a[2]));
  } else if (a.size() == 1) {
    Map errors;
    tables = HW::Linux::hardwareTablesValue(HW::Linux::collectHardwareTables(&errors));
    tables.as_map_mut().set("errors", Value(std::move(errors)));
  } else {
    throw ValueError("hw tables [--fixtures DIR]");
  }
  std::cout << utils::json_encode(tables) << "\n";
  return 0;
}

int hw_audit_cmd(const probe::Args& a) {
  std::string config_file, fixtures, host = "client.vemo.test";
  for (std::size_t i = 1; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) throw ValueError("hw audit --config F [--fixtures DIR] [--host ID]");
    if (a[i] == "--config")
      config_file = a[i + 1];
    else if (a[i] == "--fixtures")
      fixtures = a[i + 1];
    else if (a[i] == "--host")
      host = a[i + 1];
    else
      throw ValueError("hw audit --config F [--fixtures DIR] [--host ID]");
  }
  if (config_file.empty()) throw ValueError("hw audit --config F [--fixtures DIR] [--host ID]");
  const Value config = HW::readHardwareAuditConfig(config_file).source;
  std::vector<objects::BaseObject> objects;
  if (fixtures.empty()) {
    objects = HW::Linux::auditHardware(config, Value(host));
  } else {
    HW::ScopedRootPrefix root(fixtures);
    objects =
        HW::auditHardware(config, Value(host), nullptr, [&](const HW::HardwareAuditConfig& c) {
          auto tables = HW::Linux::readRecordedHardwareTables(fixtures);
          return HW::Linux::mapHardwareClasses(c, tables);
        });
  }
  List out;
  for (const auto& o : objects) out.emplace_back(o.to_hash());
  std::cout << utils::json_encode(Value(std::move(out))) << "\n";
  return 0;
}

int hw_chain_cmd(const probe::Args& a) {
  if (a.size() != 3) throw ValueError("hw chain <value> <chain>");
  std::cout << utils::json_encode(
                   HW::applyOperationChain(Value(a[1]), a[2], HW::ChainStart::Method))
            << "\n";
  return 0;
}

int hw_cmd(const probe::Args& a) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
  try {
    if (!a.empty() && a[0] == "tables") return hw_tables_cmd(a);
    if (!a.empty() && a[0] == "audit") return hw_audit_cmd(a);
    if (!a.empty() && a[0] == "chain") return hw_chain_cmd(a);
    throw ValueError("hw tables|audit|chain ...");
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar hw_reg{"hw",
                        "hw tables [--fixtures DIR] | audit --config F [--fixtures DIR] | chain "
                        "<value> <chain>: the hardware inventory",
                        hw_cmd};

}  // namespace
