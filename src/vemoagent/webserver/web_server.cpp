#include "vemoagent/webserver/web_server.hpp"

#include <fcntl.h>

#include <cerrno>

#include "vemoagent/utils.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"

namespace vemoagent::webserver {

using vemocommon::RuntimeError;

namespace {

constexpr double WORKER_JOIN_TIMEOUT = 10.0;

}  // namespace

std::string web_server_bind_address(const std::string& configured, bool ipv6) {
  if (configured.find(':') == std::string::npos || ipv6) return configured;
  if (configured != "::" && configured != "::1")
    throw RuntimeError("IPv6 is not supported, but address is set to " + configured);
  webserver_logger().warning(
      "IPv6 is not supported, but address is set to %s. Falling back to IPv4.", configured);
  return configured == "::" ? "0.0.0.0" : "127.0.0.1";
}

// ------------------------------------------------------------------------------------ worker

WebServerWorker::WebServerWorker(WebServer& server, int number)
    : server_(server),
      number_(number),
      // Before the thread runs, so a worker of a server stopped meanwhile fails on the sockets.
      http_(std::make_shared<HttpServer>(server.server_config(), web_application())) {}

WebServerWorker::~WebServerWorker() = default;

void WebServerWorker::start() {
  // The thread keeps what it uses by value: a worker left running after its 10 s may outlive
  // this object.
  thread_ = std::make_unique<AgentThread>(
      "WebServerWorker-" + std::to_string(number_),
      [server = &server_, number = number_, http = http_] { run(*server, number, *http); });
}

void WebServerWorker::run(WebServer& server, int number, HttpServer& http) {
  auto& log = webserver_logger();
  log.notice("Starting web server worker %s", number);
  vemocommon::logging::log_context context(
      Value::map({{"instance", "webserver_worker_" + std::to_string(number)}}), false);
  try {
    http.run(server.duplicate_socket());
  } catch (const std::exception& e) {
    log.error("Web server worker %s failed: %s", number, std::string(e.what()),
              vemocommon::logging::ExcInfo{});
  }
}

void WebServerWorker::stop() { http_->stop(); }

bool WebServerWorker::join(double timeout) { return !thread_ || thread_->join(timeout); }

// -------------------------------------------------------------------------------- web server

WebServer::WebServer(VemoAgent& agent) : agent_(agent) {
  // The application (and with it the check of the static directory) comes first.
  auto& app = web_application();
  agent_.register_config_changed_callback(
      "web_server",
      [this](const Config& config, const std::set<std::string>& keys) {
        on_config_change(config, keys);
      },
      std::vector<std::string>{"web_server.*"});
  app.set_vemo_agent(&agent_);
  if (agent_.config().get("web_server.enabled").truthy())
    start();
  else
    webserver_logger().info("Webserver is disabled in config");
}

WebServer::~WebServer() {
  agent_.unregister_config_changed_callback("web_server");
  bool any;
  {
    std::lock_guard lock(state_mutex_);
    any = !workers_.empty() || !sockets_.empty();
  }
  if (any) stop();
  web_application().set_vemo_agent(nullptr);
}

ServerConfig WebServer::server_config() const {
  std::lock_guard lock(state_mutex_);
  if (!server_config_) throw RuntimeError("Server config accessed before initialization");
  return *server_config_;
}

std::vector<int> WebServer::sockets() const {
  std::lock_guard lock(state_mutex_);
  if (sockets_.empty()) throw RuntimeError("Sockets accessed before initialization");
  std::vector<int> out;
  for (const auto& s : sockets_) out.push_back(s.get());
  return out;
}

vemocommon::utils::UniqueFd WebServer::duplicate_socket() const {
  std::lock_guard lock(state_mutex_);
  if (sockets_.empty()) throw RuntimeError("Sockets accessed before initialization");
  vemocommon::utils::UniqueFd fd(::fcntl(sockets_.front().get(), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno);
  return fd;
}

bool WebServer::running() const {
  std::lock_guard lock(state_mutex_);
  return !sockets_.empty();
}

int WebServer::bound_port() const {
  std::lock_guard lock(state_mutex_);
  return sockets_.empty() ? 0 : socket_port(sockets_.front().get());
}

void WebServer::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  auto& log = webserver_logger();
  const Config config = agent_.config();
  std::string address(config.get("web_server.address").as_text());
  const auto port = config.get("web_server.port").as_int();
  const bool v6 = address.find(':') != std::string::npos;
  log.notice("Starting webserver on %s:%s", v6 ? "[" + address + "]" : address, port);
  if (v6) address = web_server_bind_address(address, ipv6_supported());

  ServerConfig server_config;
  server_config.host = address;
  server_config.port = static_cast<int>(port);
  server_config.workers = static_cast<int>(config.get("web_server.workers").as_int());
  std::string server_header = "vemo-agent ";
  server_header += VERSION;
  server_config.default_headers.emplace_back("server", std::move(server_header));
  // One count of connections per peer address for all the workers.
  server_config.peers =
      std::make_shared<PeerCounter>(server_config.limits.max_connections_per_peer);
  auto socket = bind_listening_socket(address, server_config.port);
  {
    std::lock_guard lock(state_mutex_);
    server_config_ = server_config;
    sockets_.clear();
    sockets_.push_back(std::move(socket));
  }
  for (int n = 1; n <= server_config.workers; ++n) {
    auto worker = std::make_unique<WebServerWorker>(*this, n);
    WebServerWorker& w = *worker;
    {
      std::lock_guard lock(state_mutex_);
      workers_.push_back(std::move(worker));
    }
    w.start();
  }
}

void WebServer::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  webserver_logger().notice("Stopping webserver");
  std::vector<std::unique_ptr<WebServerWorker>> workers;
  {
    std::lock_guard lock(state_mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w->stop();
  for (auto& w : workers)
    if (!w->join(WORKER_JOIN_TIMEOUT))
      webserver_logger().warning("Web server worker %s did not stop in time", w->number());
  std::lock_guard lock(state_mutex_);
  // Each worker listened on a duplicate it closed on its way out; this is the last descriptor,
  // so the next start binds the same port again.
  sockets_.clear();
}

void WebServer::on_config_change(const Config& new_config, const std::set<std::string>&) {
  webserver_logger().info("Webserver config changed");
  // stop and start take the lifecycle lock themselves; this lock keeps a second reload from
  // slipping in between them (a recursive lock serves both).
  std::lock_guard lifecycle(reload_mutex_);
  if (new_config.get("web_server.enabled").truthy()) {
    if (running()) stop();
    start();
  } else if (running()) {
    stop();
  }
}

}  // namespace vemoagent::webserver
