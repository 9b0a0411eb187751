#include "VEMO/Util/Repository/http_repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Repository/dav_listing.hpp"
#include "VEMO/version.hpp"
#include "vemocommon/client/dav.hpp"
#include "vemocommon/client/http_session.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/network.hpp"
#include "vemocommon/system/proxy.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Repository {

namespace client = vemocommon::client;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& http_repo_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Large pieces from the network: a write and a progress step each.
constexpr std::size_t kHttpReceiveBuffer = 256 << 10;

std::string http_option_key(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '_') out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

// What of an error reply's text goes into messages and logs: the first KiB, cut where a UTF-8
// character begins.
constexpr std::size_t kReplyTextShown = 1024;

std::string http_status_text(const client::Response& r) {
  std::string text = r.content;
  if (text.size() > kReplyTextShown) {
    std::size_t cut = kReplyTextShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "... (" + std::to_string(r.content.size()) + " bytes)";
  }
  return std::to_string(r.status_code) + " - " + text;
}

// The first byte and the length of "bytes a-b/total".
std::optional<std::pair<int64_t, int64_t>> http_content_range(const std::string& value) {
  std::string_view v = value;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  int64_t first = 0, last = 0;
  const auto a = v.substr(0, dash), b = v.substr(dash + 1, slash - dash - 1);
  if (std::from_chars(a.data(), a.data() + a.size(), first).ptr != a.data() + a.size() ||
      std::from_chars(b.data(), b.data() + b.size(), last).ptr != b.data() + b.size() ||
      last < first)
    return std::nullopt;
  return std::pair{first, last - first + 1};
}

std::optional<int64_t> http_length(const client::Headers& headers) {
  const auto v = headers.get("Content-Length");
  if (!v) return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < 0)
    throw vemocommon::RuntimeError("Bad Content-Length '" + *v + "'");
  return n;
}

}  // namespace

// --- HTTPRepository
// --------------------------------------------------------------------------------

HTTPRepository::HTTPRepository(std::string url, const Map& options, SpeedLimiterSeams seams)
    : HTTPRepository(std::move(url), options, std::move(seams),
                     std::string("vemo-http-repository/") + VEMO::VERSION) {}

HTTPRepository::HTTPRepository(std::string url, const Map& options, SpeedLimiterSeams seams,
                               const std::string& defaultApplication)
    : Repository(url, options, std::move(seams)), application_(defaultApplication) {
  readOptions(options);
  location_ = parseHttpLocation(url);
  setBasePath(location_.path);
  if (username_.empty() && location_.username) username_ = *location_.username;
  if (password_.empty() && location_.password) password_ = *location_.password;
  if (!password_.empty()) vemocommon::logging::secret_filter().add_secrets({password_});
  const auto session = vemocommon::system::prepare_proxy_environment(
      location_.hostname(), proxyUrl_,
      std::vector<std::string>{"localhost", "127.0.0.1", "ip6-localhost", "::1"});
  const auto proxies = vemocommon::system::proxy_options(*session);
  proxy_ = location_.scheme == "https" ? proxies.https_proxy : proxies.http_proxy;
  noProxy_ = proxies.no_proxy;
  if (location_.literal_ip_version == 6 && ipVersion_ != "6") {
    http_repo_log().info("%s is an ipv6 address, forcing ipv6", location_.hostname());
    ipVersion_ = "6";
  } else if (location_.literal_ip_version == 4 && ipVersion_ != "4") {
    http_repo_log().info("%s is an ipv4 address, forcing ipv4", location_.hostname());
    ipVersion_ = "4";
  }
  session_ = std::make_unique<client::HttpSession>();
}

HTTPRepository::~HTTPRepository() {
  try {
    disconnect();
  } catch (...) {
  }
}

void HTTPRepository::readOptions(const Map& options) {
  for (const auto& [rawKey, value] : options) {
    const std::string key = http_option_key(rawKey.view());
    const std::string text =
        value.is_null() ? std::string() : vemocommon::types::forceString(value);
    if (key == "application") {
      application_ = text;
    } else if (key == "username") {
      username_ = text;
    } else if (key == "password") {
      password_ = text;
    } else if (key == "connecttimeout") {
      if (!text.empty()) connectTimeout_ = static_cast<double>(vemocommon::types::forceInt(value));
    } else if (key == "readtimeout" || key == "timeout" || key == "sockettimeout") {
      if (!text.empty()) readTimeout_ = static_cast<double>(vemocommon::types::forceInt(value));
    } else if (key == "verifyservercert") {
      verifyServerCert_ = vemocommon::types::forceBool(value);
    } else if (key == "cacertfile") {
      if (!text.empty()) caCertFile_ = text;
    } else if (key == "proxyurl") {
      proxyUrl_ = text.empty() ? std::nullopt : std::optional<std::string>(text);
    } else if (key == "ipversion") {
      if (text.empty()) continue;
      if (text == "auto" || text == "4" || text == "6")
        ipVersion_ = text;
      else
        http_repo_log().error("Invalid ip version '%s', using %s", text, ipVersion_);
    } else if (key == "sessionlifetime") {
      if (!text.empty() && vemocommon::types::forceInt(value) != 0)
        sessionLifetime_ = vemocommon::types::forceInt(value);
    } else if (key == "maxreplysize") {
      if (!text.empty() && vemocommon::types::forceInt(value) > 0)
        maxReplySize_ = vemocommon::types::forceInt(value);
    }
  }
}

std::string HTTPRepository::mapPath(const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return client::dav::percent_encode_path("/" + std::string(p));
}

client::HttpRequest HTTPRepository::makeRequest(const std::string& method,
                                                const std::string& url) const {
  client::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"User-Agent", application_},
                 {"X-vemo-session-lifetime", std::to_string(sessionLifetime_)}};
  req.username = username_;
  req.password = password_;
  req.connect_timeout = connectTimeout_;
  req.read_timeout = readTimeout_;
  req.verify = !verifyServerCert_    ? client::Verify::off()
               : caCertFile_.empty() ? client::Verify::system_store()
                                     : client::Verify::ca_file(caCertFile_);
  req.proxy = proxy_;
  req.no_proxy = noProxy_;
  req.max_held_body = static_cast<std::size_t>(maxReplySize_);
  http_repo_log().debug("Using ip version %s", ipVersion_);
  req.ip_resolve = ipVersion_ == "4"   ? client::HttpRequest::IpResolve::v4
                   : ipVersion_ == "6" ? client::HttpRequest::IpResolve::v6
                                       : client::HttpRequest::IpResolve::any;
  return req;
}

client::Response HTTPRepository::perform(const client::HttpRequest& request) {
  if (!session_) throw RepositoryError("Repository is disconnected");
  return session_->perform(request);
}

void HTTPRepository::download(const std::string& source, const std::string& destination,
                              ProgressSubject* progressSubject, int64_t startByteNumber,
                              int64_t endByteNumber, const PauseEvent* pauseEvent) {
  const DownloadTarget target{destination, [&destination] {
                                return ::open(destination.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                              }};
  downloadInto(source, target, progressSubject, startByteNumber, endByteNumber, pauseEvent);
}

void HTTPRepository::downloadTo(const std::string& source, const DownloadTarget& target,
                                ProgressSubject* progressSubject) {
  downloadInto(source, target, progressSubject, -1, -1, nullptr);
}

void HTTPRepository::downloadInto(const std::string& source, const DownloadTarget& target,
                                  ProgressSubject* progressSubject, int64_t startByteNumber,
                                  int64_t endByteNumber, const PauseEvent* pauseEvent) {
  const std::string& destination = target.path;
  std::string base = location_.base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string mapped = mapPath(source);
  try {
    if (!session_) throw vemocommon::RuntimeError("Repository is disconnected");
    client::HttpRequest req = makeRequest("GET", base + mapped);
    const bool ranged = startByteNumber > -1 || endByteNumber > -1;
    const int64_t first = startByteNumber > -1 ? startByteNumber : 0;
    if (ranged)
      req.headers.emplace_back(
          "range", "bytes=" + std::to_string(first) + "-" +
                       (endByteNumber > -1 ? std::to_string(endByteNumber) : std::string()));
    // The body goes to the file on the thread that runs the request, piece by piece as curl
    // hands it over; the reply's head decides first whether and where it is written.
    std::optional<int64_t> length;
    std::optional<FdSink> sink;
    std::optional<PushedTransfer> transfer;
    const auto start_writing = [&](int status, const client::Headers& headers) {
      length = http_length(headers);
      if (ranged) {
        // A server that ignores the range sends the whole file: written as the range, it
        // would corrupt the file being resumed.
        if (status != 206)
          throw vemocommon::RuntimeError("Server ignored the requested range (status 200)");
        const auto cr = headers.get("Content-Range");
        const auto range = cr ? http_content_range(*cr) : std::nullopt;
        if (!range || range->first != first || (length && *length != range->second))
          throw vemocommon::RuntimeError("Unexpected Content-Range '" + cr.value_or("") + "'");
      }
      http_repo_log().debug("Length of binary data to download: %d bytes", length.value_or(0));
      if (progressSubject) progressSubject->setEnd(Value(length.value_or(0)));
      const int fd = target.open();
      if (fd < 0) vemocommon::OSError::raise_from_errno(errno, destination);
      sink.emplace(fd, destination);
      // Without Content-Length the body is read to its end.
      transfer.emplace(*this, "in", "<http reply>", *sink,
                       length.value_or(std::numeric_limits<int64_t>::max()), progressSubject,
                       pauseEvent);
    };
    const auto accepted = [](int status) { return status == 200 || status == 206; };
    req.receive_buffer = kHttpReceiveBuffer;
    req.stream_status = accepted;
    req.on_head = [&](int status, const client::Headers& headers) {
      if (accepted(status)) start_writing(status, headers);
    };
    req.on_body = [&](std::string_view piece) { transfer->push(piece); };
    const client::Response reply = session_->perform(req);  // a dropped connection fails here
    if (!accepted(reply.status_code)) throw vemocommon::RuntimeError(http_status_text(reply));
    // A reply without a body has no head callback.
    if (!transfer) start_writing(reply.status_code, reply.headers);
    const int64_t moved = transfer->finish();
    if (length && moved != *length)
      throw vemocommon::RuntimeError("Received " + std::to_string(moved) + " of " +
                                     std::to_string(*length) + " bytes");
  } catch (const std::exception& e) {
    http_repo_log().error("Failed to download '%s' to '%s': %s", mapped, destination,
                          vemocommon::error_text(e));
    throw RepositoryError("Failed to download '" + mapped + "' to '" + destination +
                          "': " + vemocommon::error_text(e));
  }
  http_repo_log().trace("HTTP download done");
}

void HTTPRepository::disconnect() {
  try {
    Repository::disconnect();
  } catch (...) {
  }
  if (session_) {
    try {
      session_->close_connections();
    } catch (...) {
    }
    session_.reset();
  }
}

// --- WebDAVRepository
// ------------------------------------------------------------------------------

namespace {

std::string webdav_checked_url(std::string url) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const auto slash = url.find('/', pos);
    parts.push_back(url.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  const std::string scheme = parts.empty() ? "" : vemocommon::utils::lower_ascii(parts[0]);
  if (parts.size() < 3 || (scheme != "webdav:" && scheme != "webdavs:"))
    throw RepositoryError("Bad webdav url: '" + vemocommon::client::strip_userinfo(url) + "'");
  return url;
}

}  // namespace

WebDAVRepository::WebDAVRepository(std::string url, const Map& options, SpeedLimiterSeams seams)
    : HTTPRepository(webdav_checked_url(std::move(url)), options, std::move(seams),
                     std::string("vemo-webdav-repository/") + VEMO::VERSION) {}

WebDAVRepository::~WebDAVRepository() = default;

std::vector<Entry> WebDAVRepository::content(const std::string& sourceIn, bool recursive) {
  std::string_view s = sourceIn;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  const std::string source = "/" + std::string(s);
  const auto now = vemocommon::utils::clock().monotonic();
  if (recursive) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first != source) continue;
      if (now - it->second.at <= std::chrono::seconds(60)) return it->second.entries;
      cache_.erase(it);
      break;
    }
  }
  std::string base = location_.base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + mapPath(source);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  client::HttpRequest req = makeRequest("PROPFIND", url);
  req.headers.emplace_back("depth", recursive ? "infinity" : "1");
  client::Response r;
  try {
    r = perform(req);
  } catch (const client::ReplyTooLarge& e) {
    throw RepositoryError("Failed to list dir '" + source + "': " + e.what());
  }
  if (r.status_code != 207)
    throw RepositoryError("Failed to list dir '" + source + "': " + http_status_text(r));
  http_repo_log().trace("davxmldata: %s", r.content);
  // Entries are named as the server wrote them (decoded); the listed directory likewise.
  const std::string listed = client::dav::percent_decode(location_.path) + "/" + source;
  std::vector<Entry> out;
  for (Entry& e : getFileInfosFromDavXML(r.content)) {
    const std::string href = e.at("path").text();
    // A listing names what lies in the asked directory: anything else (a way up, a "." or ".."
    // on the way, another place of the server) becomes no entry, so no copy of it can reach a
    // local path outside its destination.
    const auto path = davPathBelow(href, listed);
    if (!path) {
      http_repo_log().warning("Ignoring entry '%s' of the listing of '%s': not below it", href,
                              source);
      continue;
    }
    if (path->empty()) continue;  // the listed directory itself
    e.set("name", Value(path->substr(path->rfind('/') + 1)));
    e.set("path", Value(*path));
    out.push_back(std::move(e));
  }
  vemocommon::List shown;
  for (const Entry& e : out) shown.emplace_back(e);
  http_repo_log().debug("fileinfo: %s", Value(std::move(shown)));
  if (recursive) cache_.emplace_back(source, CachedListing{now, out});
  return out;
}

void WebDAVRepository::upload(const std::string& source, const std::string& destination,
                              ProgressSubject* progressSubject) {
  std::string base = location_.base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string mapped = mapPath(destination);
  cache_.clear();
  try {
    vemocommon::utils::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, source);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) vemocommon::OSError::raise_from_errno(errno, source);
    const int64_t size = st.st_size;
    http_repo_log().debug("Length of binary data to upload: %d", size);
    if (progressSubject) progressSubject->setEnd(Value(size));
    FileProgessWrapper reader(fd.get(), *this, progressSubject);
    client::HttpRequest req = makeRequest("PUT", base + mapped);
    req.headers.emplace_back("content-length", std::to_string(size));
    req.upload_size = size;
    req.upload = [&reader](char* buffer, std::size_t capacity) {
      return reader.read(buffer, capacity);
    };
    speed_limiter().transfer_started("out");
    const client::Response r = perform(req);
    speed_limiter().transfer_ended();
    if (r.status_code != 201 && r.status_code != 204)
      throw vemocommon::RuntimeError(http_status_text(r));
  } catch (const std::exception& e) {
    http_repo_log().error("Failed to upload '%s' to '%s': %s", source, mapped,
                          vemocommon::error_text(e));
    throw RepositoryError("Failed to upload '" + source + "' to '" + mapped +
                          "': " + vemocommon::error_text(e));
  }
  http_repo_log().trace("WebDAV upload done");
}

void WebDAVRepository::delete_(const std::string& destination) {
  std::string base = location_.base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  client::Response r;
  try {
    r = perform(makeRequest("DELETE", base + mapPath(destination)));
  } catch (const client::ReplyTooLarge& e) {
    throw RepositoryError("Failed to delete '" + destination + "': " + e.what());
  }
  if (r.status_code != 204)
    throw RepositoryError("Failed to delete '" + destination +
                          "': " + std::to_string(r.status_code));
}

// --- FileProgessWrapper
// ----------------------------------------------------------------------------

FileProgessWrapper::FileProgessWrapper(int fd, Repository& repository,
                                       ProgressSubject* progressSubject)
    : fd_(fd),
      repository_(repository),
      progressSubject_(progressSubject),
      bufferSize_(repository.bufferSize()) {}

std::size_t FileProgessWrapper::read(char* buffer, std::size_t size) {
  const std::size_t want = std::min<std::size_t>(size, static_cast<std::size_t>(bufferSize_));
  ssize_t n;
  do {
    n = ::read(fd_, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) vemocommon::OSError::raise_from_errno(errno);
  if (n > 0) {
    if (progressSubject_) progressSubject_->addToState(Value(static_cast<int64_t>(n)));
    bufferSize_ = repository_.speed_limiter().limit(n);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace VEMO::Util::Repository
