// Subcommands of the dhcpd.conf model (JSON on stdout; errors "!Class: text", exit 1, and the
// output file is then left unwritten). Log lines go to stderr from warning level up.
//   dhcp read <file>                      the block tree as JSON
//   dhcp rewrite <in> <out>               parse and write back
//   dhcp parse <file>                     parse only; the number of host blocks
//   dhcp add-host <in> <out> <host> <mac> <ip> [--fixed-address A] [--param K=V]...
//   dhcp delete-host <in> <out> <host>
//   dhcp modify-host <in> <out> <host> [--param K=V]...
//   dhcp get-host <file> <host>           the host's own parameters, or null
#include <iostream>

#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"

namespace {

using namespace vemocommon;
namespace F = VEMO::Util::File;

Value dhcp_tree(const F::DHCPDConf_Block& block) {
  List items;
  for (const auto& c : block.components) {
    Value item;
    if (const auto* b = dynamic_cast<const F::DHCPDConf_Block*>(c.get())) {
      item = dhcp_tree(*b);
    } else if (const auto* p = dynamic_cast<const F::DHCPDConf_Parameter*>(c.get())) {
      item = Value::map({{"parameter", Value(p->key)}, {"value", p->value}});
    } else if (const auto* o = dynamic_cast<const F::DHCPDConf_Option*>(c.get())) {
      List values;
      for (const auto& v : o->value) values.emplace_back(v);
      item = Value::map({{"option", Value(o->key)}, {"value", Value(std::move(values))}});
    } else if (const auto* m = dynamic_cast<const F::DHCPDConf_Comment*>(c.get())) {
      item = Value::map({{"comment", Value(m->text)}});
    } else {
      item = Value::map({{"empty", Value(true)}});
    }
    item.as_map_mut().set("line", Value(c->startLine));
    items.push_back(std::move(item));
  }
  List settings;
  for (const auto& s : block.settings) settings.emplace_back(s);
  return Value::map({{"type", Value(block.type)},
                     {"settings", Value(std::move(settings))},
                     {"startLine", Value(block.startLine)},
                     {"endLine", Value(block.endLine)},
                     {"components", Value(std::move(items))}});
}

int64_t host_count(const F::DHCPDConf_Block& block) {
  int64_t n = block.type == "host";
  for (const auto& c : block.components)
    if (const auto* b = dynamic_cast<const F::DHCPDConf_Block*>(c.get())) n += host_count(*b);
  return n;
}

// "--fixed-address A" and "--param K=V" (repeatable) out of the positional arguments.
struct DhcpArgs {
  probe::Args positional;
  std::optional<std::string> fixed;
  Map params;
};

DhcpArgs dhcp_split(const probe::Args& a) {
  DhcpArgs out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--fixed-address" && i + 1 < a.size()) {
      out.fixed = a[++i];
    } else if (a[i] == "--param" && i + 1 < a.size()) {
      const std::string& kv = a[++i];
      const std::size_t eq = kv.find('=');
      if (eq == std::string::npos) throw ValueError("dhcp: --param wants K=V, got '" + kv + "'");
      out.params.set(kv.substr(0, eq), Value(kv.substr(eq + 1)));
    } else {
      out.positional.push_back(a[i]);
    }
  }
  return out;
}

// The model of one run. It stays for the end of the process to take back whole: taking a tree of
// thousands of hosts apart node by node costs about half of what reading it did, for nothing,
// since the probe ends right after (as `dhcpd -t` ends without taking its own apart).
F::DHCPDConfFile& file_of_run(const std::string& path) {
  static F::DHCPDConfFile* kept = nullptr;
  kept = new F::DHCPDConfFile{Value(path)};
  return *kept;
}

void dhcp_write_to(F::DHCPDConfFile& file, const std::string& out) {
  file.setFilename(Value(out));
  file.generate();
}

void dhcp_run(const std::string& op, const probe::Args& given) {
  const DhcpArgs a = dhcp_split(given);
  const auto& p = a.positional;
  const auto need = [&](std::size_t n, const char* usage) {
    if (p.size() < n) throw ValueError(std::string("dhcp ") + usage);
  };
  if (op == "read") {
    need(1, "read <file>");
    F::DHCPDConfFile& file = file_of_run(p[0]);
    file.parse();
    std::cout << probe::write_value(dhcp_tree(*file.getGlobalBlock())) << '\n';
  } else if (op == "parse") {
    need(1, "parse <file>");
    F::DHCPDConfFile& file = file_of_run(p[0]);
    file.parse();
    std::cout << host_count(*file.getGlobalBlock()) << '\n';
  } else if (op == "rewrite") {
    need(2, "rewrite <in> <out>");
    F::DHCPDConfFile& file = file_of_run(p[0]);
    file.parse();
    dhcp_write_to(file, p[1]);
  } else if (op == "add-host") {
    need(5, "add-host <in> <out> <host> <mac> <ip> [--fixed-address A] [--param K=V]...");
    F::DHCPDConfFile& file = file_of_run(p[0]);
    file.parse();
    file.addHost(Value(p[2]), Value(p[3]), Value(p[4]), Value(a.fixed.value_or(p[4])),
                 Value(a.params));
    dhcp_write_to(file, p[1]);
  } else if (op == "delete-host") {
    need(3, "delete-host <in> <out> <host>");
    F::DHCPDConfFile& file = file_of_run(p[0]);
    file.parse();
    file.deleteHost(Value(p[2]));
    dhcp_write_to(file, p[1]);
  } else if (op == "modify-host") {
    need(3, "modify-host <in> <out> <host> [--param K=V]...");
    F::DHCPDConfFile& file = file_of_run(p[0]);
    file.parse();
    file.modifyHost(Value(p[2]), Value(a.params));
    dhcp_write_to(file, p[1]);
  } else if (op == "get-host") {
    need(2, "get-host <file> <host>");
    F::DHCPDConfFile& file = file_of_run(p[0]);
    std::cout << probe::write_value(file.getHost(Value(p[1]))) << '\n';
  } else {
    throw ValueError("dhcp: unknown operation '" + op + "'");
  }
}

int dhcp_cmd(const probe::Args& given) {
  return probe::guarded(given, [](const probe::Args& args) {
    if (args.empty()) throw ValueError("dhcp: no operation");
    dhcp_run(args[0], probe::Args(args.begin() + 1, args.end()));
  });
}

probe::Registrar dhcp_reg{"dhcp", "dhcp <operation> ...: the dhcpd.conf model", dhcp_cmd};

}  // namespace
