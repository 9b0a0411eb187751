#include "service_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/child.hpp"
#include "support/ports.hpp"

namespace service_peers {

namespace {
// A peer runs in a process group of its own, stopped whole: its helpers and workers end with it.
void stop_peer(sys::Popen& process) {
  try {
    support::stop_process_group(process);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}
}  // namespace

std::string run_ok(const std::vector<std::string>& args) {
  sys::RunOptions options;
  options.timeout = 120;
  options.input = "";
  const auto r = sys::run(args, options);
  EXPECT_EQ(r.returncode, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
  return r.out;
}

KeyPair make_ca(const fs::path& dir, const std::string& name) {
  KeyPair ca{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
  run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.key, "-out",
          ca.cert, "-days", "30", "-subj", "/CN=" + name, "-addext",
          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

KeyPair make_cert(const fs::path& dir, const KeyPair& ca, const std::string& name,
                  const std::string& passphrase, const std::vector<std::string>& dns_names) {
  KeyPair out{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
  const std::string csr = (dir / (name + ".csr")).string();
  const std::string ext = (dir / (name + ".ext")).string();
  std::string alt_names = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2";
  for (const auto& dns : dns_names) alt_names += ",DNS:" + dns;
  support::write_file(ext, "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\n");
  std::vector<std::string> req{"openssl", "req",  "-newkey", "rsa:2048", "-keyout",
                               out.key,   "-out", csr,       "-subj",    "/CN=" + name};
  if (passphrase.empty()) {
    req.push_back("-nodes");
  } else {
    req.push_back("-passout");
    req.push_back("pass:" + passphrase);
  }
  run_ok(req);
  run_ok({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
          "-CAcreateserial", "-out", out.cert, "-days", "30", "-extfile", ext});
  return out;
}

Peer::Peer(std::vector<std::string> args, const fs::path& port_file, const fs::path& log) {
  sys::PopenOptions o;
  o.args = std::move(args);
  o.set_stdin(sys::Stdio::null());
  log_fd_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  o.set_stdout(sys::Stdio::from_fd(log_fd_));
  o.set_stderr(sys::Stdio::stdout_());
  o.new_process_group = true;
  process_ = std::make_unique<sys::Popen>(o);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline && !process_->poll())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string text = support::read_file(port_file);
  if (text.empty()) ADD_FAILURE() << o.args[0] << " did not start: " << support::read_file(log);
  port_ = text.empty() ? 0 : std::stoi(text);
}

Peer::~Peer() {
  if (process_) stop_peer(*process_);
  if (log_fd_ >= 0) ::close(log_fd_);
}

FakeService::FakeService(const fs::path& dir, const KeyPair& server, std::vector<std::string> extra,
                         const std::string& name)
    : record_(dir / (name + ".record")) {
  std::vector<std::string> args{support::python(), support::source("tests/peers/fake_service.py"),
                                "--port-file",     (dir / (name + ".port")).string(),
                                "--record",        record_.string(),
                                "--cert",          server.cert,
                                "--key",           server.key};
  args.insert(args.end(), extra.begin(), extra.end());
  peer_ = std::make_unique<Peer>(args, dir / (name + ".port"), dir / (name + ".log"));
}

std::string FakeService::url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port());
}

std::vector<vemocommon::Value> FakeService::records() const {
  std::vector<vemocommon::Value> out;
  for (const auto& line : support::read_lines(record_))
    if (!line.empty()) out.push_back(vemocommon::utils::json_decode(line));
  return out;
}

std::vector<std::string> FakeService::request_lines() const {
  std::vector<std::string> out;
  for (const auto& r : records())
    out.push_back(std::string(r.as_map().at("method").as_text()) + " " +
                  std::string(r.as_map().at("path").as_text()));
  return out;
}

std::unique_ptr<Peer> broken_listener(const fs::path& dir, const std::string& mode) {
  return std::make_unique<Peer>(
      std::vector<std::string>{support::python(), support::source("tests/peers/broken_listener.py"),
                               "--mode", mode, "--port-file", (dir / (mode + ".port")).string()},
      dir / (mode + ".port"), dir / (mode + ".log"));
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = support::loopback_address(0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

Tinyproxy::Tinyproxy(const fs::path& dir, const std::string& user, const std::string& password,
                     const std::string& hosts) {
  port_ = RefusingPort().port();
  const auto conf = dir / "tinyproxy.conf";
  support::write_file(conf, "Port " + std::to_string(port_) +
                                "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nBasicAuth " +
                                user + " " + password + "\nLogLevel Connect\nLogFile \"" +
                                (dir / "tinyproxy.log").string() + "\"\nPidFile \"" +
                                (dir / "tinyproxy.pid").string() + "\"\n");
  sys::PopenOptions o;
  if (hosts.empty()) {
    o.args = {"tinyproxy", "-d", "-c", conf.string()};
  } else {
    const auto hosts_file = dir / "tinyproxy.hosts";
    support::write_file(hosts_file, hosts);
    o.args = {"/bin/sh",
              support::source("tests/peers/tinyproxy_ns.sh"),
              hosts_file.string(),
              "-d",
              "-c",
              conf.string()};
  }
  o.set_stdin(sys::Stdio::null());
  o.set_stdout(sys::Stdio::null());
  o.set_stderr(sys::Stdio::null());
  o.new_process_group = true;
  process_ = std::make_unique<sys::Popen>(o);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !accepts())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Tinyproxy::~Tinyproxy() { stop_peer(*process_); }

std::string Tinyproxy::url(const std::string& user, const std::string& password) const {
  return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
}

bool Tinyproxy::accepts() const { return support::port_accepts(port_); }

std::vector<std::string> ProbeResult::lines() const {
  std::vector<std::string> v;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    v.push_back(out.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return v;
}

ProbeResult run_probe(const std::vector<std::string>& args, const std::string& input,
                      std::optional<vemocommon::utils::EnvMap> env) {
  std::vector<std::string> full{support::probe()};
  full.insert(full.end(), args.begin(), args.end());
  sys::RunOptions o;
  o.input = input;
  o.timeout = 120;
  o.env = std::move(env);
  const auto r = sys::run(full, o);
  return {r.returncode, r.out, r.err};
}

Apache::Apache(const fs::path& dir, const fs::path& root, const ApacheOptions& options) {
  fs::create_directories(dir / "lock");
  port_ = RefusingPort().port();  // a free port, released for apache
  tls_ = options.tls.has_value();
  const std::string modules = "/usr/lib/apache2/modules/";
  std::string conf = "ServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port_) + "\n";
  conf += "PidFile " + (dir / "httpd.pid").string() + "\n";
  conf += "ErrorLog " + (dir / "error.log").string() + "\n";
  conf += "Mutex file:" + (dir / "lock").string() + " default\n";
  std::vector<std::string> mods = {"mpm_event", "authz_core", "dav", "dav_fs"};
  if (options.tls) mods.insert(mods.end(), {"socache_shmcb", "ssl"});
  if (options.basic_auth)
    mods.insert(mods.end(), {"authn_core", "authn_file", "auth_basic", "authz_user"});
  for (const auto& m : mods)
    conf += "LoadModule " + m + "_module " + modules + "mod_" + m + ".so\n";
  if (::getuid() == 0) conf += "User www-data\nGroup www-data\n";
  if (options.tls) {
    conf += "SSLEngine on\nSSLCertificateFile " + options.tls->cert + "\nSSLCertificateKeyFile " +
            options.tls->key + "\n";
    conf += "SSLSessionCache shmcb:" + (dir / "lock" / "ssl_cache").string() + "(512000)\n";
  }
  if (options.access_log) {
    access_log_ = dir / "access.log";
    conf +=
        "LogFormat \"%m %U %>s %B %{Range}i\" peer\nCustomLog " + access_log_.string() + " peer\n";
  }
  std::string access = "  Require all granted\n";
  if (options.basic_auth) {
    const fs::path users = dir / "htpasswd";
    run_ok({"/usr/bin/htpasswd", "-b", "-c", "-B", users.string(), options.basic_auth->first,
            options.basic_auth->second});
    access = "  AuthType Basic\n  AuthName peer\n  AuthUserFile " + users.string() +
             "\n  Require valid-user\n";
  }
  conf += "DocumentRoot \"" + root.string() + "\"\n";
  conf += "DAVLockDB \"" + (dir / "lock" / "DAVLock").string() + "\"\n";
  // Recursive listings (Depth: infinity) are what the repositories ask for.
  conf += "<Directory \"" + root.string() + "\">\n  Dav On\n  DavDepthInfinity On\n" + access +
          "</Directory>\n";
  support::write_file(dir / "apache2.conf", conf);
  give_to_server(dir / "lock");
  give_to_server(root);
  sys::PopenOptions o;
  o.args = {"/usr/sbin/apache2", "-f", (dir / "apache2.conf").string(), "-DFOREGROUND"};
  o.set_stdin(sys::Stdio::null());
  o.new_process_group = true;
  process_ = std::make_unique<sys::Popen>(o);
  // Ready once it accepts a connection (generous bound).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !process_->poll()) {
    if (support::port_accepts(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "apache2 did not start: " << support::read_file(dir / "error.log");
}

// apache2's children stop with it: SIGTERM to the whole group, and back once all are gone.
Apache::~Apache() { stop_peer(*process_); }

std::string Apache::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> Apache::access_lines() const {
  if (access_log_.empty() || !fs::exists(access_log_)) return {};
  return support::read_lines(access_log_);
}

void Apache::give_to_server(const fs::path& path) {
  if (::getuid() != 0) return;
  const passwd* pw = ::getpwnam("www-data");
  if (!pw) return;
  ::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
  for (const auto& e : fs::recursive_directory_iterator(path))
    ::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
}

}  // namespace service_peers
