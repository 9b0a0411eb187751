#include "vemoagent/webserver/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <limits>

#include "vemoagent/agent.hpp"
#include "vemoagent/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace vemoagent::webserver {

namespace fs = std::filesystem;
using vemocommon::RuntimeError;
using vemocommon::ValueError;

vemocommon::logging::VEMOLogger& webserver_logger() {
  static auto& l = []() -> vemocommon::logging::VEMOLogger& {
    vemocommon::logging::set_context_name(WEBSERVER_LOGGER, "webserver");
    return vemocommon::logging::get_logger(WEBSERVER_LOGGER);
  }();
  return l;
}

namespace {

// The router's answers when nothing (fully) matches: JSON, as the framework gives them.
Response error_response(int status) {
  return Response::text(
      status, std::string(R"({"detail":")") + std::string(reason_phrase(status)) + R"("})",
      "application/json");
}

}  // namespace

// ---------------------------------------------------------------------------------- routes

Route::Route(std::string path, std::vector<std::string> methods, Handler handler, bool off_loop,
             std::optional<std::size_t> max_body_bytes)
    : path_(std::move(path)),
      methods_(std::move(methods)),
      handler_(std::move(handler)),
      off_loop_(off_loop),
      max_body_bytes_(max_body_bytes) {
  std::string_view rest = path_;
  while (!rest.empty()) {
    const auto open = rest.find('{');
    if (open == std::string_view::npos) {
      pieces_.push_back({std::string(rest)});
      break;
    }
    if (open > 0) pieces_.push_back({std::string(rest.substr(0, open))});
    const auto close = rest.find('}', open);
    if (close == std::string_view::npos) throw ValueError("Unclosed parameter in path " + path_);
    std::string name(rest.substr(open + 1, close - open - 1));
    bool to_end = false;
    if (const auto colon = name.find(':'); colon != std::string::npos) {
      const std::string kind = name.substr(colon + 1);
      if (kind == "path")
        to_end = true;
      else if (kind != "str")
        throw ValueError("Unknown path parameter type '" + kind + "' in " + path_);
      name.resize(colon);
    }
    pieces_.push_back({name, true, to_end});
    rest = rest.substr(close + 1);
  }
}

bool Route::match_path(std::string_view path, std::map<std::string, std::string>& params) const {
  // Literal pieces anchor the parameters between them; {name} takes one segment (no slash, not
  // empty), {name:path} the rest with slashes (possibly nothing), each as much as leaves the
  // pieces after it a match. Decided on a table of (piece, position) filled from the end, so
  // several {name:path} parts cost pieces x length, never a search through every split.
  if (pieces_.empty()) {
    if (!path.empty()) return false;
    params.clear();
    return true;
  }
  if (!pieces_[0].param && !path.starts_with(pieces_[0].text)) return false;
  if (pieces_.size() == 1 && !pieces_[0].param) {
    if (path.size() != pieces_[0].text.size()) return false;
    params.clear();
    return true;
  }
  const std::size_t n = path.size(), count = pieces_.size();
  if (n >= static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  // segment_end[j]: where a segment starting at j ends (the next slash, or the end).
  std::vector<int> segment_end(n + 1);
  segment_end[n] = static_cast<int>(n);
  for (std::size_t j = n; j-- > 0;)
    segment_end[j] = path[j] == '/' ? static_cast<int>(j) : segment_end[j + 1];
  // last[i][x]: the largest position k <= x from which pieces i.. match the rest, or -1.
  std::vector<int> last((count + 1) * (n + 1));
  const auto row = [&](std::size_t i) { return last.data() + i * (n + 1); };
  for (std::size_t x = 0; x <= n; ++x) row(count)[x] = x == n ? static_cast<int>(n) : -1;
  for (std::size_t i = count; i-- > 0;) {
    const Piece& p = pieces_[i];
    const int* next = row(i + 1);
    int* cur = row(i);
    int best = -1;
    for (std::size_t j = 0; j <= n; ++j) {
      bool ok;
      if (!p.param)
        ok = path.substr(j).starts_with(p.text) &&
             next[j + p.text.size()] == static_cast<int>(j + p.text.size());
      else if (p.rest)
        ok = next[n] >= static_cast<int>(j);
      else
        ok = next[segment_end[j]] > static_cast<int>(j);
      if (ok) best = static_cast<int>(j);
      cur[j] = best;
    }
  }
  if (row(0)[0] != 0) return false;
  std::map<std::string, std::string> found;
  std::size_t j = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Piece& p = pieces_[i];
    if (!p.param) {
      j += p.text.size();
      continue;
    }
    const auto k = static_cast<std::size_t>(row(i + 1)[p.rest ? n : segment_end[j]]);
    // The first of two parameters of one name keeps its value.
    found.emplace(p.text, std::string(path.substr(j, k - j)));
    j = k;
  }
  params = std::move(found);
  return true;
}

bool Route::allows(std::string_view method) const {
  for (const auto& m : methods_)
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  return false;
}

Router::Router(std::string prefix) : prefix_(std::move(prefix)) {
  if (!prefix_.empty() && (prefix_.front() != '/' || prefix_.back() == '/'))
    throw ValueError("A path prefix must start with '/' and must not end with '/'");
}

std::shared_ptr<const Route> Router::add_route(const std::string& path,
                                               std::vector<std::string> methods, Handler handler,
                                               bool off_loop,
                                               std::optional<std::size_t> max_body_bytes) {
  auto route = std::make_shared<const Route>(prefix_ + path, std::move(methods), std::move(handler),
                                             off_loop, max_body_bytes);
  routes_.push_back(route);
  return route;
}

std::string Router::describe() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<Router object at %p>", static_cast<const void*>(this));
  return buf;
}

// ------------------------------------------------------------------------------ application

WebApplication::WebApplication(const std::string& static_dir) : static_dir_(static_dir) {
  Table table;
  table.push_back({nullptr, std::make_shared<StaticFiles>(static_dir), "/static", "static"});
  // The page's template is a file read and rendered per request: on the handler pool, so a slow
  // disk never holds a worker's loop.
  table.push_back({std::make_shared<const Route>(
                       "/", std::vector<std::string>{"GET"},
                       [this](Request& request) { return index_page(request); }, true),
                   nullptr, "", ""});
  publish(std::move(table));
}

// The lines of these changes come once the new table is published: whoever acts on a line (a
// client sent there by it, a test that waits for it) finds the change in effect.

void WebApplication::add_router(const Router& router) {
  {
    std::lock_guard lock(write_mutex_);
    Table table = *this->table();
    for (const auto& route : router.routes()) table.push_back({route, nullptr, "", ""});
    publish(std::move(table));
  }
  webserver_logger().info("Adding router %s with prefix %r", router.describe(), router.prefix());
}

void WebApplication::remove_router(const Router& router) {
  std::vector<std::string> removed;
  {
    std::lock_guard lock(write_mutex_);
    Table table = *this->table();
    std::erase_if(table, [&](const Entry& e) {
      if (!e.route) return false;
      for (const auto& own : router.routes())
        if (own == e.route) {
          removed.push_back(e.route->path());
          return true;
        }
      return false;
    });
    publish(std::move(table));
  }
  log_removed_routes(std::move(removed));
}

void WebApplication::mount(const std::string& path, std::shared_ptr<MountedApp> app,
                           const std::string& name) {
  if (!app) throw ValueError("No application to mount");
  if (!path.empty() && (path.front() != '/' || path.back() == '/'))
    throw ValueError("Routed paths must start with '/' and must not end with '/'");
  const std::string class_name = app->class_name();
  {
    std::lock_guard lock(write_mutex_);
    Table table = *this->table();
    table.push_back({nullptr, std::move(app), path, name});
    publish(std::move(table));
  }
  webserver_logger().info("Mounting application %r at path %r", class_name, path);
}

void WebApplication::unmount(const MountedApp* app) {
  std::vector<std::string> removed;
  {
    std::lock_guard lock(write_mutex_);
    Table table = *this->table();
    std::erase_if(table, [&](const Entry& e) {
      if (!e.mount || e.mount.get() != app) return false;
      removed.push_back(e.mount_path);
      return true;
    });
    publish(std::move(table));
  }
  log_removed_routes(std::move(removed));
}

void WebApplication::log_removed_routes(std::vector<std::string> removed) {
  std::sort(removed.begin(), removed.end(), std::greater<>());
  for (const auto& path : removed) webserver_logger().info("Removing route %r", path);
}

std::vector<std::string> WebApplication::route_paths() const {
  std::vector<std::string> out;
  for (const auto& e : *table()) out.push_back(e.route ? e.route->path() : e.mount_path);
  return out;
}

Target WebApplication::resolve(Request& request) const {
  const auto table = this->table();
  Target partial;
  for (const auto& e : *table) {
    if (e.route) {
      std::map<std::string, std::string> params;
      if (!e.route->match_path(request.path, params)) continue;
      if (e.route->allows(request.method)) {
        request.path_params = std::move(params);
        Target found;
        found.route = e.route;
        found.off_loop = e.route->off_loop();
        found.max_body_bytes = e.route->max_body_bytes();
        return found;
      }
      if (partial.status != 405) {
        partial.status = 405;
        for (const auto& m : e.route->methods()) partial.allow.push_back(m);
      }
      continue;
    }
    // A mount answers everything below its path ("/" below the empty path: everything).
    if (!request.path.starts_with(e.mount_path + "/")) continue;
    request.mount_path = request.path.substr(e.mount_path.size());
    Target found;
    found.mount = e.mount;
    found.off_loop = e.mount->off_loop();
    return found;
  }
  if (partial.status != 405) partial.status = 404;
  return partial;
}

Response WebApplication::call(Request& request, const Target& target) const {
  auto& log = webserver_logger();
  const std::string user_agent = request.header("user-agent");
  log.debug("User-Agent: %s", user_agent);
  Response response;
  try {
    if (target.route)
      response = target.route->call(request);
    else if (target.mount)
      response = target.mount->handle(request);
    else {
      response = error_response(target.status);
      if (target.status == 405) {
        std::string allow;
        for (const auto& m : target.allow) allow += (allow.empty() ? "" : ", ") + m;
        response.set_header("allow", allow);
      }
    }
  } catch (const std::exception& e) {
    log.error("Error in the handler of %s %s: %s", request.method, request.path,
              std::string(e.what()), vemocommon::logging::ExcInfo{});
    response = Response::text(500, "Internal Server Error");
  }
  if (response.header("content-length").empty()) {
    const auto length =
        response.file ? response.file->length : static_cast<std::int64_t>(response.body.size());
    response.headers.emplace_back("content-length", std::to_string(length));
  }
  // Firmware HTTP clients (GRUB, UEFI HTTP boot) look for header names in title case.
  if (user_agent.starts_with("GRUB2") || user_agent.starts_with("UefiHttpBoot")) {
    log.debug("Generating titled headers for GRUB");
    for (auto& h : response.headers) h.first = title_case_header(h.first);
  }
  return response;
}

Response WebApplication::handle(Request& request) const {
  const Target target = resolve(request);
  return call(request, target);
}

Response WebApplication::index_page(Request&) const {
  // Read anew on every request, so the installation may change the page while the agent runs.
  const std::string file = static_dir_ + "/templates/index.html";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw RuntimeError("Template not found: " + file);
  std::ostringstream text;
  text << in.rdbuf();
  kainjow::mustache::mustache tmpl(text.str());
  if (!tmpl.is_valid())
    throw RuntimeError("Template error in " + file + ": " + tmpl.error_message());
  kainjow::mustache::data data;
  data.set("vemo_agent_version", std::string(VERSION));
  data.set("platform", platform_description());
  std::string html = tmpl.render(data);
  if (!tmpl.is_valid())
    throw RuntimeError("Template error in " + file + ": " + tmpl.error_message());
  return Response::html(std::move(html));
}

WebApplication& web_application() {
  // Never destroyed: a worker left running after its join time, or a route holding a Python
  // endpoint, may still use it while the process exits.
  static WebApplication* app = new WebApplication(Config::dist_data_dir() + "/common/webserver");
  return *app;
}

}  // namespace vemoagent::webserver
