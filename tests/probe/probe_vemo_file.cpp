// Subcommands of the management library's file classes (JSON lines on stdout; errors
// "!Class: text", exit 1). Log lines go to stderr from warning level up; --log-level N changes
// that.
//   file ini-read <file> [--timeout MS] [--no-ignore-case]   sections and keys as JSON
//   file ini-rewrite <in> <out> [--no-ignore-case]
//   file hostkeys <file> [--set HOST KEY]                     the keys, after setting one
//   file acl <file>            file dispatch <file>           file content-read <file>
//   file parse-filename <name> file zsync-rewrite <in> <out>  file constants
//   file changelog-rewrite <in> <out>
#include <filesystem>
#include <iostream>

#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/File/Vemo/zsync_file.hpp"
#include "VEMO/Util/File/changelog_file.hpp"
#include "VEMO/Util/File/ini_file.hpp"
#include "VEMO/config.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"

namespace {

using namespace vemocommon;
namespace F = VEMO::Util::File;
namespace FV = VEMO::Util::File::Vemo;

void file_print(const Value& v) { std::cout << probe::write_value(v) << '\n'; }

Value file_strings(const std::vector<std::string>& items) {
  List out;
  for (const auto& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

void file_run(const std::string& op, const probe::Args& a, int64_t timeout, bool ignore_case) {
  const auto need = [&](std::size_t n, const char* usage) {
    if (a.size() < n) throw ValueError(std::string("file ") + usage);
  };
  if (op == "ini-read") {
    need(1, "ini-read <file> [--timeout MS]");
    F::IniFile file(a[0], timeout, ignore_case);
    const F::IniData& data = file.parse();
    Map out;
    for (const auto& section : data.sections()) {
      Map keys;
      for (const auto& [key, value] : data.items(section)) keys.set(key, Value(value));
      out.set(section, Value(std::move(keys)));
    }
    file_print(Value(std::move(out)));
  } else if (op == "ini-rewrite") {
    need(2, "ini-rewrite <in> <out> [--no-ignore-case]");
    // Written back by the object that read it, as an edit of a file is (no copy of the content).
    F::IniFile file(a[0], timeout, ignore_case);
    file.parse();
    file.setFilename(Value(a[1]));
    file.generate(file.getIniData());
  } else if (op == "hostkeys") {
    need(1, "hostkeys <file> [--set HOST KEY]");
    FV::HostKeyFile file(a[0], timeout);
    if (a.size() >= 4 && a[1] == "--set") {
      file.setVemoHostKey(Value(a[2]), Value(a[3]));
      file.generate();
    }
    Map out;
    for (const auto& [host, key] : file.parse()) out.set(host, Value(key));
    file_print(Value(std::move(out)));
  } else if (op == "acl") {
    need(1, "acl <file>");
    FV::BackendACLFile file(a[0], timeout);
    List rules;
    for (const auto& [pattern, entries] : file.parse()) {
      List list;
      for (const auto& e : entries)
        list.push_back(Value::map({{"type", Value(e.type)},
                                   {"allowAttributes", file_strings(e.allowAttributes)},
                                   {"denyAttributes", file_strings(e.denyAttributes)},
                                   {"ids", file_strings(e.ids)}}));
      rules.push_back(Value::list({Value(pattern), Value(std::move(list))}));
    }
    file_print(Value(std::move(rules)));
  } else if (op == "dispatch") {
    need(1, "dispatch <file>");
    FV::BackendDispatchConfigFile file(a[0], timeout);
    List rules;
    for (const auto& [pattern, backends] : file.parse())
      rules.push_back(Value::list({Value(pattern), file_strings(backends)}));
    file_print(Value(std::move(rules)));
  } else if (op == "content-read") {
    need(1, "content-read <file>");
    FV::PackageContentFile file(a[0], timeout);
    Map out;
    for (const auto& [path, e] : file.parse())
      out.set(path, Value::map({{"type", Value(e.type)},
                                {"size", Value(e.size)},
                                {"md5sum", Value(e.md5sum)},
                                {"target", Value(e.target)}}));
    file_print(Value(std::move(out)));
  } else if (op == "parse-filename") {
    need(1, "parse-filename <name>");
    const auto info = FV::parseFilename(a[0]);
    file_print(info ? Value::map({{"productId", Value(info->productId)},
                                  {"version", Value(info->version)}})
                    : Value());
  } else if (op == "zsync-rewrite") {
    need(2, "zsync-rewrite <in> <out>");
    if (std::filesystem::absolute(a[0]) != std::filesystem::absolute(a[1]))
      std::filesystem::copy_file(a[0], a[1], std::filesystem::copy_options::overwrite_existing);
    FV::ZsyncFile file(a[1]);
    file.parse();
    file.generate();
  } else if (op == "constants") {
    const auto& c = VEMO::Config::constants();
    file_print(Value::map({{"VEMO_ADMIN_GROUP", Value(c.VEMO_ADMIN_GROUP)},
                           {"FILE_ADMIN_GROUP", Value(c.FILE_ADMIN_GROUP)},
                           {"VEMOCONFD_USER", Value(c.VEMOCONFD_USER)},
                           {"DEFAULT_DEPOT_USER", Value(c.DEFAULT_DEPOT_USER)},
                           {"DEFAULT_DEPOT_USER_HOME", Value(c.DEFAULT_DEPOT_USER_HOME)},
                           {"VEMO_GLOBAL_CONF", Value(c.VEMO_GLOBAL_CONF)}}));
  } else if (op == "changelog-rewrite") {
    need(2, "changelog-rewrite <in> <out>");
    F::ChangelogFile in(a[0], timeout);
    F::ChangelogFile out(a[1], timeout);
    List entries;
    for (const auto& e : in.getEntries()) entries.push_back(F::changelogEntryValue(e));
    out.setEntries(Value(std::move(entries)));
    out.generate();
  } else {
    throw ValueError("file: unknown operation '" + op + "'");
  }
}

int file_cmd(const probe::Args& given) {
  probe::Args args;
  logging::LoggingConfig config;
  config.stderr_level = 4;
  config.stderr_format = "[%(levelname)s] %(message)s";
  int64_t timeout = 2000;
  bool ignore_case = true;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--log-level" && i + 1 < given.size())
      config.stderr_level = std::stoi(given[++i]);
    else if (given[i] == "--timeout" && i + 1 < given.size())
      timeout = std::stoll(given[++i]);
    else if (given[i] == "--no-ignore-case")
      ignore_case = false;
    else
      args.push_back(given[i]);
  }
  logging::logging_config(config);
  try {
    if (args.empty()) throw ValueError("file: no operation");
    file_run(args[0], probe::Args(args.begin() + 1, args.end()), timeout, ignore_case);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

probe::Registrar file_reg{"file", "file <operation> ...: the management library's file classes",
                          file_cmd};

}  // namespace
