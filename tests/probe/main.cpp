#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/build_info.hpp"
#include "vemocommon/utils/json.hpp"

namespace probe {

namespace {
struct Entry {
  std::string help;
  Command command;
};
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> r;
  return r;
}

using vemocommon::Value;

Value untag(const Value& v) {
  if (v.is_list()) {
    vemocommon::List out;
    for (const auto& item : v.as_list()) out.push_back(untag(item));
    return Value(std::move(out));
  }
  if (!v.is_map()) return v;
  const auto& m = v.as_map();
  if (m.size() == 1) {
    const auto& [k, inner] = m.at_index(0);
    if (k == "$bytes" && inner.is_text())
      return Value(vemocommon::Bytes(vemocommon::utils::base64_decode(inner.as_text())));
    if (k == "$float" && inner.is_text()) return Value(vemocommon::types::forceFloat(inner));
    if (k == "$datetime" && inner.is_text()) {
      auto dt = vemocommon::DateTime::parse_iso(inner.as_text());
      if (!dt) throw vemocommon::ValueError("Invalid isoformat string: " + inner.display());
      return Value(*dt);
    }
  }
  vemocommon::Map out;
  out.reserve(m.size());
  for (const auto& [k, item] : m) out.set(k, untag(item));
  return Value(std::move(out));
}

Value tag(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bytes:
      return Value::map({{"$bytes", vemocommon::utils::base64_encode(v.as_bytes().data)}});
    case Value::Kind::DateTime:
      return Value::map({{"$datetime", v.as_datetime().isoformat()}});
    case Value::Kind::Float:
      // JSON has no infinities or NaN: they travel as their display form.
      if (!std::isfinite(v.as_float())) return Value::map({{"$float", v.display()}});
      return v;
    case Value::Kind::List: {
      vemocommon::List out;
      for (const auto& item : v.as_list()) out.push_back(tag(item));
      return Value(std::move(out));
    }
    case Value::Kind::Map: {
      vemocommon::Map out;
      for (const auto& [k, item] : v.as_map()) out.set(k, tag(item));
      return Value(std::move(out));
    }
    default:
      return v;
  }
}
}  // namespace

Registrar::Registrar(std::string name, std::string help, Command command) {
  registry()[std::move(name)] = Entry{std::move(help), std::move(command)};
}

Value read_value(const std::string& line) { return untag(vemocommon::utils::json_decode(line)); }

std::string write_value(const Value& value) { return vemocommon::utils::json_encode(tag(value)); }

Args with_log_level(const Args& given) {
  Args args;
  vemocommon::logging::LoggingConfig config;
  config.stderr_level = 4;
  config.stderr_format = "[%(levelname)s] %(message)s";
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--log-level" && i + 1 < given.size())
      config.stderr_level = std::stoi(given[++i]);
    else
      args.push_back(given[i]);
  }
  vemocommon::logging::logging_config(config);
  return args;
}

int guarded(const Args& given, const std::function<void(const Args& args)>& body) {
  const Args args = with_log_level(given);
  try {
    body(args);
  } catch (const std::exception& e) {
    print_error(e);
    return 1;
  }
  return 0;
}

std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

void print_error(const std::exception& e) { std::cout << error_line(e) << '\n'; }

std::string error_line(const std::exception& e) {
  return '!' + vemocommon::error_class_name(e) + ": " + one_line(vemocommon::error_text(e));
}

void for_each_line(const std::function<void(const std::string& line)>& fn) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      fn(line);
    } catch (const std::exception& e) {
      print_error(e);
    }
    std::cout.flush();
  }
}

}  // namespace probe

namespace {

int display(const probe::Args&) {
  probe::for_each_line(
      [](const std::string& line) { std::cout << probe::read_value(line).display() << '\n'; });
  return 0;
}

probe::Registrar display_cmd{"display", "the display form of each value", display};

// Help asked for goes to standard output; after a mistake it goes to standard error.
void usage(std::ostream& out) {
  out << "usage: vemo-probe [--version] <command> [args...]\n\ncommands:\n";
  for (const auto& [name, entry] : probe::registry())
    out << "  " << name << "  " << entry.help << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) {
    usage(std::cerr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "--version") {
    std::cout << vemocommon::utils::vemo_version() << '\n';
    return 0;
  }
  if (cmd == "--help" || cmd == "-h") {
    usage(std::cout);
    return 0;
  }
  auto it = probe::registry().find(cmd);
  if (it == probe::registry().end()) {
    std::cerr << "vemo-probe: unknown command '" << cmd << "'\n";
    usage(std::cerr);
    return 2;
  }
  try {
    // The probe runs only under tests: the product's work folders (a mount's helper files, a
    // package being read) go below the test's temporary folder, never below /var/lib.
    vemocommon::system::set_temp_base(std::filesystem::temp_directory_path().string());
    return it->second.command(probe::Args(argv + 2, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "vemo-probe: " << vemocommon::error_class_name(e) << ": "
              << vemocommon::error_text(e) << '\n';
    return 1;
  }
}
