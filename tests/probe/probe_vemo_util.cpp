// General utilities and ping of the management library (errors "!Class: text", exit 1).
//   util md5 <file>                      the digest, plain
//   util bf-encrypt <key> <text>         the cipher text, plain hexadecimal
//   util bf-decrypt <key> <hex>          the clear text, plain
//   util object-to-bash <json>           each variable as "NAME=" and its text, so that `eval`
//                                        in bash defines them
//   util find-files <dir> [--include-file RE] [--exclude-file RE] [--include-dir RE]
//                   [--exclude-dir RE] [--follow-links] [--dirs] [--no-links]
//                                        one relative path per line; directories only with
//                                        --dirs, so the list compares with find's of files
//   util remove-unit <value>             the result as JSON
//   ping <host> [--timeout S] [--count N] the delay in seconds (JSON; null without a reply);
//                                        with --count the verbose lines
#include <iostream>

#include "VEMO/Util/Ping/ping.hpp"
#include "VEMO/Util/util.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
namespace U = VEMO::Util;

void quiet_logging() {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
}

int find_files_cmd(const probe::Args& a) {
  if (a.empty()) throw ValueError("util find-files <dir> [options]");
  U::FindFilesOptions o;
  o.returnDirs = false;
  for (std::size_t i = 1; i < a.size(); ++i) {
    const auto value = [&] {
      if (i + 1 >= a.size()) throw ValueError("util find-files: " + a[i] + " needs a value");
      return a[++i];
    };
    if (a[i] == "--include-file")
      o.includeFile = U::findFilesPattern(value());
    else if (a[i] == "--exclude-file")
      o.excludeFile = U::findFilesPattern(value());
    else if (a[i] == "--include-dir")
      o.includeDir = U::findFilesPattern(value());
    else if (a[i] == "--exclude-dir")
      o.excludeDir = U::findFilesPattern(value());
    else if (a[i] == "--follow-links")
      o.followLinks = true;
    else if (a[i] == "--dirs")
      o.returnDirs = true;
    else if (a[i] == "--no-links")
      o.returnLinks = false;
    else
      throw ValueError("util find-files: unknown option " + a[i]);
  }
  U::findFilesGenerator(a[0], o, [](const std::string& path) {
    std::cout << path << '\n';
    return true;
  });
  return 0;
}

int util_cmd(const probe::Args& args) {
  quiet_logging();
  try {
    if (args.empty()) throw ValueError("util md5|bf-encrypt|bf-decrypt|object-to-bash|...");
    const std::string& op = args[0];
    const probe::Args rest(args.begin() + 1, args.end());
    if (op == "md5" && rest.size() == 1) {
      std::cout << U::md5sum(rest[0]) << '\n';
    } else if (op == "bf-encrypt" && rest.size() == 2) {
      std::cout << U::blowfishEncrypt(rest[0], Value(rest[1])) << '\n';
    } else if (op == "bf-decrypt" && rest.size() == 2) {
      std::cout << U::blowfishDecrypt(rest[0], rest[1]) << '\n';
    } else if (op == "object-to-bash" && rest.size() == 1) {
      for (const auto& [name, text] : U::objectToBash(utils::json_decode(rest[0])))
        std::cout << name << '=' << text.as_text() << '\n';
    } else if (op == "find-files") {
      return find_files_cmd(rest);
    } else if (op == "remove-unit" && rest.size() == 1) {
      std::cout << probe::write_value(U::removeUnit(Value(rest[0]))) << '\n';
    } else {
      throw ValueError("util md5|bf-encrypt|bf-decrypt|object-to-bash|find-files|remove-unit");
    }
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

int ping_cmd(const probe::Args& args) {
  quiet_logging();
  try {
    if (args.empty()) throw ValueError("ping <host> [--timeout S] [--count N]");
    double timeout = 2;
    int count = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--timeout" && i + 1 < args.size())
        timeout = std::stod(args[++i]);
      else if (args[i] == "--count" && i + 1 < args.size())
        count = std::stoi(args[++i]);
      else
        throw ValueError("ping: unknown option " + args[i]);
    }
    if (count > 0) {
      VEMO::Util::Ping::verbose_ping(args[0], timeout, count, std::cout);
      return 0;
    }
    const auto delay = VEMO::Util::Ping::ping(args[0], timeout);
    std::cout << probe::write_value(delay ? Value(*delay) : Value()) << '\n';
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar util_reg{"util", "util md5|bf-encrypt|...: general utilities", util_cmd};
probe::Registrar ping_reg{"ping", "ping <host> [--timeout S]: one ICMP echo", ping_cmd};

}  // namespace
