// The agent's web server alone, for the side-by-side benchmark (bench/compare_web.sh): the
// application over a given static directory, mounted again at /files, served on loopback by the
// given number of workers until stdin closes.
// Usage: web_serve STATIC_DIR PORT WORKERS
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vemoagent/agent.hpp"
#include "vemoagent/webserver/app.hpp"
#include "vemoagent/webserver/server.hpp"

int main(int argc, char** argv) {
  using namespace vemoagent::webserver;
  if (argc != 4) {
    std::cerr << "usage: web_serve STATIC_DIR PORT WORKERS\n";
    return 2;
  }
  WebApplication app(argv[1]);
  app.mount("/files", std::make_shared<StaticFiles>(argv[1]), "files");
  ServerConfig config;
  config.host = "127.0.0.1";
  config.port = std::stoi(argv[2]);
  config.workers = std::stoi(argv[3]);
  config.default_headers = {{"server", std::string("vemo-agent ") + vemoagent::VERSION}};
  // One count per peer address for all the workers, as the agent has.
  config.peers = std::make_shared<PeerCounter>(config.limits.max_connections_per_peer);
  auto socket = bind_listening_socket(config.host, config.port);
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::vector<std::thread> threads;
  for (int i = 0; i < config.workers; ++i) {
    servers.push_back(std::make_unique<HttpServer>(config, app));
    vemocommon::utils::UniqueFd fd(::dup(socket.get()));
    threads.emplace_back(
        [s = servers.back().get(), fd = std::move(fd)]() mutable { s->run(std::move(fd)); });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (auto& s : servers) s->stop();
  for (auto& t : threads) t.join();
  return 0;
}
