// Repositories of the management library (errors "!Class: text", exit 1). The repository is
// opened at --base (by default the URL's directory); the rest of the URL is the path inside it.
//   repository copy <url> <dest> [--max-bandwidth B] [--dynamic] [--progress]
//                                      copies a file or a tree; --progress writes the overall
//                                      subject's messages to standard error
//   repository download <url> <dest> [--base URL] [--start N] [--end N]
//   repository list <url> [--base URL] [--recursive]   one JSON entry per line
//   repository info <url> [--base URL]                 the entry as JSON
// Every command takes the URL kinds of getRepository (file://, http(s)://, webdav(s)://, smb://)
// and the remote options --ca-cert-file F, --ip-version 4|6, --username U and --password P.
// User information in a URL never shows in what the probe prints; --log-level N shows the log.
#include <iostream>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Repository/factory.hpp"
#include "probe.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace vemocommon;
namespace R = VEMO::Util::Repository;
using VEMO::Util::Message::ProgressSubject;

struct RepoOptions {
  std::string base;
  int64_t start = -1, end = -1;
  bool recursive = false, progress = false;
  Map repository;
};

class ProgressPrinter : public VEMO::Util::Message::MessageObserver {
 public:
  void messageChanged(VEMO::Util::Message::Subject&, const std::string& message) override {
    std::cerr << message << std::endl;
  }
};

// The base URL and the path below it.
std::pair<std::string, std::string> split_url(const std::string& url, const std::string& base) {
  if (!base.empty()) {
    if (!url.starts_with(base))
      throw ValueError("URL '" + client::strip_userinfo(url) + "' is not below '" +
                       client::strip_userinfo(base) + "'");
    std::string rest = url.substr(base.size());
    while (rest.starts_with('/')) rest.erase(0, 1);
    return {base, rest};
  }
  const auto scheme = url.find("://");
  const auto slash = url.rfind('/');
  if (scheme == std::string::npos || slash == std::string::npos || slash < scheme + 3)
    throw ValueError("URL '" + client::strip_userinfo(url) + "' names no path");
  return {url.substr(0, slash), url.substr(slash + 1)};
}

int repository_cmd(const probe::Args& given) {
  const probe::Args args = probe::with_log_level(given);
  try {
    if (args.size() < 2)
      throw ValueError("repository copy|download|list|info <url> ... (see the source)");
    const std::string& op = args[0];
    const std::string& url = args[1];
    std::vector<std::string> positional;
    RepoOptions o;
    for (std::size_t i = 2; i < args.size(); ++i) {
      const auto value = [&] {
        if (i + 1 >= args.size()) throw ValueError("repository: " + args[i] + " needs a value");
        return args[++i];
      };
      if (args[i] == "--base") {
        o.base = value();
      } else if (args[i] == "--start") {
        o.start = std::stoll(value());
      } else if (args[i] == "--end") {
        o.end = std::stoll(value());
      } else if (args[i] == "--max-bandwidth") {
        o.repository.set("maxBandwidth", Value(std::stoll(value())));
      } else if (args[i] == "--dynamic") {
        o.repository.set("dynamicBandwidth", Value(true));
      } else if (args[i] == "--ca-cert-file") {
        o.repository.set("ca_cert_file", Value(value()));
      } else if (args[i] == "--ip-version") {
        o.repository.set("ip_version", Value(value()));
      } else if (args[i] == "--username" || args[i] == "--password") {
        const std::string key = args[i].substr(2);
        o.repository.set(key, Value(value()));
      } else if (args[i] == "--recursive") {
        o.recursive = true;
      } else if (args[i] == "--progress") {
        o.progress = true;
      } else if (args[i].starts_with("--")) {
        throw ValueError("repository: unknown option " + args[i]);
      } else {
        positional.push_back(args[i]);
      }
    }
    const auto [base, path] = split_url(url, o.base);
    const auto repo = R::getRepository(base, o.repository);
    if (op == "copy" && positional.size() == 1) {
      ProgressSubject overall(Value("overall"));
      ProgressPrinter printer;
      if (o.progress) overall.attachObserver(printer);
      repo->copy(path, positional[0], &overall);
    } else if (op == "download" && positional.size() == 1) {
      repo->download(path, positional[0], nullptr, o.start, o.end);
    } else if (op == "list" && positional.empty()) {
      for (const auto& entry : repo->content(path, o.recursive))
        std::cout << probe::write_value(Value(entry)) << '\n';
    } else if (op == "info" && positional.empty()) {
      std::cout << probe::write_value(Value(repo->fileInfo(path))) << '\n';
    } else {
      throw ValueError("repository copy|download|list|info: wrong arguments");
    }
    repo->disconnect();
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar repository_reg{
    "repository", "repository copy|download|list|info <url> ...: repositories", repository_cmd};

}  // namespace
