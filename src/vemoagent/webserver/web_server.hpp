// The agent's web server: one listening socket, a number of worker threads each serving it from
// an event loop of its own, restarted as a whole when a "web_server.*" key changes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vemoagent/agent.hpp"
#include "vemoagent/webserver/app.hpp"
#include "vemoagent/webserver/server.hpp"

namespace vemoagent::webserver {

class WebServer;

class WebServerWorker {
 public:
  WebServerWorker(WebServer& server, int number);
  ~WebServerWorker();
  // Starts the thread "WebServerWorker-<number>".
  void start();
  // Sets the exit flag; the loop stops accepting, closes its connections and ends.
  void stop();
  bool join(double timeout);
  int number() const { return number_; }

 private:
  static void run(WebServer& server, int number, HttpServer& http);
  WebServer& server_;
  int number_;
  std::shared_ptr<HttpServer> http_;
  std::unique_ptr<AgentThread> thread_;
};

class WebServer : public AgentComponent {
 public:
  // Registers for "web_server.*" changes and starts when enabled; start's errors propagate.
  explicit WebServer(VemoAgent& agent);
  ~WebServer() override;

  void start();
  void stop() override;
  void on_config_change(const Config& new_config, const std::set<std::string>& changed_keys);

  // RuntimeError before the first start.
  ServerConfig server_config() const;
  // The listening socket while running; RuntimeError "Sockets accessed before initialization"
  // otherwise.
  std::vector<int> sockets() const;
  // A duplicate of the listening socket for a worker (same error as sockets()).
  vemocommon::utils::UniqueFd duplicate_socket() const;
  bool running() const;
  // The port actually bound (differs from the setting only for port 0); 0 when stopped.
  int bound_port() const;

  void add_router(const Router& router) { web_application().add_router(router); }
  void remove_router(const Router& router) { web_application().remove_router(router); }
  void mount(const std::string& path, std::shared_ptr<MountedApp> app, const std::string& name) {
    web_application().mount(path, std::move(app), name);
  }
  void unmount(const MountedApp* app) { web_application().unmount(app); }

 private:
  VemoAgent& agent_;
  std::mutex reload_mutex_;         // on_config_change whole
  std::mutex lifecycle_mutex_;      // start and stop, each whole
  mutable std::mutex state_mutex_;  // the fields below, for the workers and readers
  std::optional<ServerConfig> server_config_;
  std::vector<vemocommon::utils::UniqueFd> sockets_;
  std::vector<std::unique_ptr<WebServerWorker>> workers_;
};

// The address to bind for a configured one: compressed text, with the IPv6 fallback to IPv4
// when the host has no IPv6 (RuntimeError for an address other than "::" and "::1" then).
std::string web_server_bind_address(const std::string& configured, bool ipv6);

}  // namespace vemoagent::webserver
