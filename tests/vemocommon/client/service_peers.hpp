// Peers of the service client's tests: certificates made with the openssl tool, the fake
// management service, misbehaving listeners and tinyproxy, each started on a free loopback port
// in a private temporary directory and ended with its object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace service_peers {

namespace fs = std::filesystem;
namespace sys = vemocommon::system;

// Runs a program to its end; fails the test when it exits other than 0.
std::string run_ok(const std::vector<std::string>& args);

struct KeyPair {
  std::string cert, key;
};

// A CA made by the openssl tool.
KeyPair make_ca(const fs::path& dir, const std::string& name);

// A certificate issued by `ca` for the loopback names and `dns_names`; with a passphrase the key
// is encrypted.
KeyPair make_cert(const fs::path& dir, const KeyPair& ca, const std::string& name,
                  const std::string& passphrase = "",
                  const std::vector<std::string>& dns_names = {});

// A program that writes its port to a file once it listens.
class Peer {
 public:
  Peer(std::vector<std::string> args, const fs::path& port_file, const fs::path& log);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int port() const { return port_; }

 private:
  std::unique_ptr<sys::Popen> process_;
  int log_fd_ = -1;
  int port_ = 0;
};

// The fake management service with its record of requests.
class FakeService {
 public:
  FakeService(const fs::path& dir, const KeyPair& server, std::vector<std::string> extra = {},
              const std::string& name = "service");
  int port() const { return peer_->port(); }
  std::string url(const std::string& host = "127.0.0.1") const;
  // Every request the service got so far: {"method", "path", "headers", "body"}.
  std::vector<vemocommon::Value> records() const;
  std::vector<std::string> request_lines() const;

 private:
  fs::path record_;
  std::unique_ptr<Peer> peer_;
};

std::unique_ptr<Peer> broken_listener(const fs::path& dir, const std::string& mode);

// A port on loopback that refuses connections (bound, never listening).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// tinyproxy with Basic credentials on a free loopback port; the constructor returns once it
// accepts connections. With `hosts` (the text of a hosts file) it runs in a mount namespace of
// its own where that file is /etc/hosts: those names resolve for the proxy only.
class Tinyproxy {
 public:
  Tinyproxy(const fs::path& dir, const std::string& user, const std::string& password,
            const std::string& hosts = "");
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;
  std::string url(const std::string& user, const std::string& password) const;

 private:
  bool accepts() const;
  std::unique_ptr<sys::Popen> process_;
  int port_ = 0;
};

struct ProbeResult {
  int rc = 0;
  std::string out, err;
  std::vector<std::string> lines() const;
};

ProbeResult run_probe(const std::vector<std::string>& args, const std::string& input = "",
                      std::optional<vemocommon::utils::EnvMap> env = std::nullopt);

// What an apache2 peer adds to plain WebDAV over HTTP.
struct ApacheOptions {
  std::optional<KeyPair> tls = std::nullopt;  // serve https with this certificate
  // Basic authentication for the whole tree (a password file made by htpasswd).
  std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt;
  // One line per request in access.log: method, path, status, body bytes sent, Range header.
  bool access_log = false;
};

// apache2 with mod_dav and mod_dav_fs serving `root`, ended with the object.
class Apache {
 public:
  Apache(const fs::path& dir, const fs::path& root, const ApacheOptions& options = {});
  ~Apache();
  // "http://127.0.0.1:<port>", or https with a certificate.
  std::string url() const;
  int port() const { return port_; }
  // The access log's lines so far, each "<method> <path> <status> <bytes> <Range or ->".
  std::vector<std::string> access_lines() const;
  // Files the server writes must be its own when it runs as www-data.
  static void give_to_server(const fs::path& path);

 private:
  int port_ = 0;
  bool tls_ = false;
  fs::path access_log_;
  std::unique_ptr<sys::Popen> process_;
};

}  // namespace service_peers
