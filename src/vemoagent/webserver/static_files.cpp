// Files as answers: the static directory, mounted directories of plugins and single files.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "vemoagent/webserver/app.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace vemoagent::webserver {

namespace {

struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;  // inclusive
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". nullopt: no usable Range header (absent,
// malformed or several ranges), so the whole file is sent. A range that starts beyond the file
// gives first > last, the caller's 416.
std::optional<ByteRange> static_parse_range(std::string_view header, std::int64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (header.size() <= unit.size()) return std::nullopt;
  for (std::size_t i = 0; i < unit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return std::nullopt;
  std::string_view spec = header.substr(unit.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    const auto suffix = number(b);
    if (!suffix) return std::nullopt;
    if (*suffix == 0) return ByteRange{1, 0};
    return ByteRange{std::max<std::int64_t>(0, size - *suffix), size - 1};
  }
  const auto first = number(a);
  if (!first) return std::nullopt;
  std::int64_t last = size - 1;
  if (!b.empty()) {
    const auto l = number(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  if (*first >= size) return ByteRange{1, 0};
  return ByteRange{*first, last};
}

}  // namespace

std::string guess_media_type(std::string_view file_name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"iso", "application/x-iso9660-image"},
      {"toml", "application/toml"},
      {"cfg", "text/plain"},
      {"conf", "text/plain"},
      {"ipxe", "text/plain"},
      {"sh", "application/x-sh"},
      {"wasm", "application/wasm"},
  };
  const auto slash = file_name.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = types.find(ext);
  if (it == types.end()) return "application/octet-stream";
  return it->second.starts_with("text/") ? it->second + "; charset=utf-8" : it->second;
}

namespace {

Response static_file_answer(int fd, const std::string& name, const Request& request,
                            std::optional<std::string> media_type, int status,
                            Headers extra_headers) {
  if (fd < 0) return Response::text(404, "Not Found");
  auto owned = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Response::text(404, "Not Found");
  const std::int64_t size = st.st_size;
  Response r;
  r.status = status;
  r.headers = std::move(extra_headers);
  r.headers.emplace_back("content-type", media_type ? *media_type : guess_media_type(name));
  r.headers.emplace_back("accept-ranges", "bytes");
  r.headers.emplace_back("last-modified", http_date(st.st_mtime));
  std::optional<ByteRange> range;
  if (status == 200) range = static_parse_range(request.header("range"), size);
  if (range && range->first > range->last) {
    Response refused = Response::text(416, "Range Not Satisfiable");
    refused.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
    return refused;
  }
  if (range) {
    r.status = 206;
    r.headers.emplace_back("content-range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" +
                                                std::to_string(size));
    r.file = FileBody{owned, range->first, range->last - range->first + 1};
  } else {
    r.file = FileBody{owned, 0, size};
  }
  return r;
}

}  // namespace

Response file_response(const std::string& path, const Request& request,
                       std::optional<std::string> media_type, int status, Headers extra_headers) {
  return static_file_answer(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), path, request,
                            std::move(media_type), status, std::move(extra_headers));
}

StaticFiles::StaticFiles(std::string directory) : directory_(std::move(directory)) {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory_, ec))
    throw vemocommon::RuntimeError("Directory '" + directory_ + "' does not exist");
  char real[PATH_MAX];
  if (!::realpath(directory_.c_str(), real))
    throw vemocommon::RuntimeError("Directory '" + directory_ + "' does not exist");
  real_directory_ = real;
  dir_fd_ =
      std::make_shared<vemocommon::utils::UniqueFd>(::open(real, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

Response StaticFiles::handle(Request& request) {
  if (request.method != "GET" && request.method != "HEAD")
    return Response::text(405, "Method Not Allowed");
  // The decoded path: "%2e%2e" is a ".." as well; no segment may climb, and the resolved file
  // must lie inside the directory (a symbolic link may point anywhere).
  const std::string& sub = request.mount_path;
  if (sub.find('\0') != std::string::npos) return Response::text(404, "Not Found");
  std::string relative;
  std::size_t start = 0;
  while (start <= sub.size()) {
    const auto end = std::min(sub.find('/', start), sub.size());
    const std::string_view segment(sub.data() + start, end - start);
    if (segment == "..") return Response::text(404, "Not Found");
    if (!segment.empty() && segment != ".") {
      if (!relative.empty()) relative += '/';
      relative += segment;
    }
    start = end + 1;
  }
  if (relative.empty()) return Response::text(404, "Not Found");
  // The kernel resolves below the directory in one call and refuses any way out. It also refuses
  // absolute symbolic links (EXDEV), which may still point inside: those, and kernels without
  // openat2, take the walk through realpath below.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not hold the loop
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd_->get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EXDEV))
    return static_file_answer(static_cast<int>(fd), relative, request, std::nullopt, 200, {});
  char real[PATH_MAX];
  if (!::realpath((directory_ + "/" + relative).c_str(), real))
    return Response::text(404, "Not Found");
  const std::string_view resolved(real);
  if (!resolved.starts_with(real_directory_ + "/")) return Response::text(404, "Not Found");
  return file_response(real, request);
}

}  // namespace vemoagent::webserver
