// The agent's web application, one per process and shared by every worker: the index page, the
// static files, and the routers and mounts that plugins add while the agent runs. Its table of
// routes is replaced whole on every change and read without a lock, so a request being routed
// sees either the old or the new table.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vemoagent/webserver/http.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemoagent {
class VemoAgent;
}
namespace vemocommon::logging {
class VEMOLogger;
}

namespace vemoagent::webserver {

using Handler = std::function<Response(Request&)>;

inline constexpr const char* WEBSERVER_LOGGER = "vemoagent.webserver";
// "vemoagent.webserver" with the context name "webserver".
vemocommon::logging::VEMOLogger& webserver_logger();

// One API route: a path template with {name} (one segment) and {name:path} (the rest, slashes
// included) parts, the methods it answers (GET also answers HEAD) and its handler. Handlers that
// may block (Python) are marked `off_loop`: they run on the handler pool, never on a worker's
// event loop. A route takes bodies up to the server's default limit unless it names its own.
class Route {
 public:
  Route(std::string path, std::vector<std::string> methods, Handler handler, bool off_loop = false,
        std::optional<std::size_t> max_body_bytes = std::nullopt);
  const std::string& path() const { return path_; }
  const std::vector<std::string>& methods() const { return methods_; }
  bool off_loop() const { return off_loop_; }
  const std::optional<std::size_t>& max_body_bytes() const { return max_body_bytes_; }
  // Fills `params` when the path matches the template.
  bool match_path(std::string_view path, std::map<std::string, std::string>& params) const;
  bool allows(std::string_view method) const;
  Response call(Request& request) const { return handler_(request); }

 private:
  struct Piece {
    std::string text;  // the literal, or the parameter's name
    bool param = false;
    bool rest = false;  // {name:path}
  };
  std::string path_;
  std::vector<std::string> methods_;
  Handler handler_;
  bool off_loop_;
  std::optional<std::size_t> max_body_bytes_;
  std::vector<Piece> pieces_;
};

// A group of routes under a common prefix, added to and removed from the application as one.
class Router {
 public:
  explicit Router(std::string prefix = "");
  const std::string& prefix() const { return prefix_; }
  // `path` is relative to the prefix.
  std::shared_ptr<const Route> add_route(const std::string& path, std::vector<std::string> methods,
                                         Handler handler, bool off_loop = false,
                                         std::optional<std::size_t> max_body_bytes = std::nullopt);
  const std::vector<std::shared_ptr<const Route>>& routes() const { return routes_; }
  // How the log names it.
  std::string describe() const;

 private:
  std::string prefix_;
  std::vector<std::shared_ptr<const Route>> routes_;
};

// An application mounted below a path; it sees the rest of the path in `Request::mount_path`.
class MountedApp {
 public:
  virtual ~MountedApp() = default;
  virtual std::string class_name() const = 0;
  virtual Response handle(Request& request) = 0;
  virtual bool off_loop() const { return false; }
};

// Serves the files below a directory: GET and HEAD, one byte range, never a file outside the
// directory (no "..", no symbolic link leading out).
class StaticFiles : public MountedApp {
 public:
  // RuntimeError "Directory '<dir>' does not exist" when it does not.
  explicit StaticFiles(std::string directory);
  std::string class_name() const override { return "StaticFiles"; }
  Response handle(Request& request) override;
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::string real_directory_;
  std::shared_ptr<vemocommon::utils::UniqueFd> dir_fd_;
};

// A file as the answer, streamed from its descriptor, with Last-Modified and one byte range
// taken from the request; 404 when it cannot be opened as a regular file.
Response file_response(const std::string& path, const Request& request,
                       std::optional<std::string> media_type = std::nullopt, int status = 200,
                       Headers extra_headers = {});
// The content type the file name's extension stands for.
std::string guess_media_type(std::string_view file_name);

// Where a request goes; what the worker needs to know before it runs the handler.
struct Target {
  std::shared_ptr<const Route> route;
  std::shared_ptr<MountedApp> mount;
  int status = 200;                // 404 or 405 when nothing answers
  std::vector<std::string> allow;  // for 405
  bool off_loop = false;
  // The route's own body limit; the server's default when absent.
  std::optional<std::size_t> max_body_bytes;
};

class WebApplication {
 public:
  // `static_dir` must exist (see StaticFiles).
  explicit WebApplication(const std::string& static_dir);

  void add_router(const Router& router);
  // Removes exactly the routes the router added (not every route that shares its prefix).
  void remove_router(const Router& router);
  void mount(const std::string& path, std::shared_ptr<MountedApp> app, const std::string& name);
  void unmount(const MountedApp* app);

  // Finds the route or mount (routing only; cheap enough for an event loop).
  Target resolve(Request& request) const;
  // Runs the target and the headers middleware; a handler's error is a 500, never a crash.
  Response call(Request& request, const Target& target) const;
  // resolve and call in one.
  Response handle(Request& request) const;

  void set_vemo_agent(VemoAgent* agent) { vemo_agent_.store(agent); }
  VemoAgent* vemo_agent() const { return vemo_agent_.load(); }
  const std::string& static_dir() const { return static_dir_; }
  // The paths of the current routes and mounts, in matching order.
  std::vector<std::string> route_paths() const;

 private:
  struct Entry {
    std::shared_ptr<const Route> route;
    std::shared_ptr<MountedApp> mount;
    std::string mount_path;
    std::string mount_name;
  };
  using Table = std::vector<Entry>;
  std::shared_ptr<const Table> table() const { return table_.load(); }
  void publish(Table table) { table_.store(std::make_shared<const Table>(std::move(table))); }
  static void log_removed_routes(std::vector<std::string> removed);
  Response index_page(Request& request) const;

  std::string static_dir_;
  std::mutex write_mutex_;  // one change at a time; readers go without
  std::atomic<std::shared_ptr<const Table>> table_;
  std::atomic<VemoAgent*> vemo_agent_{nullptr};
};

// The process-wide application, created on first use over the agent's data directory; its
// error (a missing static directory) goes to the caller, and the next call tries again.
WebApplication& web_application();

}  // namespace vemoagent::webserver
