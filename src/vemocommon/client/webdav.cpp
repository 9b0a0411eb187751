// WebDAV on the service: listings by PROPFIND, streamed downloads of files and trees, uploads
// read from the file while they are sent, deletes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/client/dav.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::client {

namespace {

constexpr std::size_t DOWNLOAD_PIECE = 8192;
constexpr double TRANSFER_TIMEOUT = 86400;

std::string rstrip_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > pos) out.emplace_back(path.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// POSIX normpath of an absolute path, as elements: "." dropped, ".." takes one back (never above
// the root).
std::vector<std::string> normalized_elements(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& element : split_path(path)) {
    if (element == ".") continue;
    if (element == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(element));
  }
  return out;
}

std::string join_local(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (name.empty()) return directory;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& file) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, file);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string DAVFileInfo::name() const {
  const std::string stripped = rstrip_slash(path);
  const auto slash = stripped.rfind('/');
  return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

std::string DAVFileInfo::relative_path(std::string_view start) const {
  const auto target = normalized_elements(path);
  const auto base = normalized_elements(start);
  std::size_t common = 0;
  while (common < target.size() && common < base.size() && target[common] == base[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < base.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < target.size(); ++i) {
    if (!out.empty()) out += '/';
    out += target[i];
  }
  return out.empty() ? "." : out;
}

std::vector<DAVFileInfo> get_file_infos_from_dav_xml(std::string_view dav_xml) {
  const dav::Element root = dav::parse_document(dav_xml);
  std::vector<DAVFileInfo> out;
  for (const dav::Element& response : root.children) {
    if (!response.is("response")) throw ValueError("No valid davxml given");
    const auto& children = response.children;
    if (children.size() < 2 || !children[0].is("href") || !children[1].is("propstat")) continue;
    const std::string& href = children[0].text;
    if (href.empty()) continue;
    DAVFileInfo info{rstrip_slash(dav::percent_decode(href)), "file", 0};
    const std::string name = info.name();
    if (name == "." || name == "..") continue;
    for (const dav::Element& prop : children[1].children) {
      if (!prop.is("prop")) continue;
      for (const dav::Element& field : prop.children) {
        if (field.is("getcontenttype")) {
          if (field.text.find("directory") != std::string::npos) info.type = "dir";
        } else if (field.is("resourcetype")) {
          for (const dav::Element& kind : field.children)
            if (kind.is("collection")) info.type = "dir";
        } else if (field.is("getcontentlength")) {
          const std::string& text = field.text;
          if (!text.empty()) {
            try {
              std::size_t used = 0;
              info.size = std::stoll(text, &used);
              if (used != text.size()) throw std::invalid_argument(text);
            } catch (const std::exception&) {
              throw ValueError("invalid literal for int() with base 10: '" + text + "'");
            }
          }
        }
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<DAVFileInfo> ServiceClient::webdav_content(std::string_view path,
                                                       bool include_base_path) {
  std::string_view bare = path;
  while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  const std::string requested = "/" + std::string(bare);
  assert_connected();
  RequestOptions options;
  options.headers.emplace_back("depth", "1");
  options.allow_status_codes = std::set<int>{207};
  const Response response =
      _request("PROPFIND", dav::percent_encode_path(rstrip_slash(requested) + "/"), options);
  if (client_log().is_enabled_for(logging::TRACE)) client_log().trace("%s", response.content);
  std::vector<DAVFileInfo> infos = get_file_infos_from_dav_xml(response.content);
  if (!include_base_path)
    std::erase_if(infos, [&requested](const DAVFileInfo& i) { return i.path == requested; });
  return infos;
}

void ServiceClient::download(std::string_view source, const std::string& destination,
                             bool preserve_source_dir, const ProgressCallback& progress) {
  const std::vector<DAVFileInfo> infos = webdav_content(source, true);
  if (infos.empty()) throw FileNotFoundError("File/Directory not found: " + std::string(source));
  const DAVFileInfo& first = infos.front();
  const auto source_elements = normalized_elements(source);
  // Local names come from the last element of the normalised path only, so no listing names a
  // file outside the destination.
  const auto first_elements = normalized_elements(first.path);
  const std::string local_name = first_elements.empty() ? std::string() : first_elements.back();

  if (first.type == "dir") {
    const std::string target =
        preserve_source_dir ? join_local(destination, local_name) : destination;
    client_log().info("Creating directory '%s'", target);
    if (::mkdir(target.c_str(), 0777) != 0) {
      const int err = errno;
      struct stat st {};
      if (err != EEXIST || ::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        OSError::raise_from_errno(err, target);
    }
    List names;
    for (const DAVFileInfo& info : infos) names.emplace_back(info.name());
    client_log().debug("Recursing to subpaths %s of %s", Value(names), std::string(source));
    for (std::size_t i = 1; i < infos.size(); ++i) {
      // Only what lies strictly below the source is followed: a listing that names the source
      // again, an ancestor or a foreign path would otherwise recurse without end or pull trees
      // from elsewhere.
      const auto elements = normalized_elements(infos[i].path);
      const bool below =
          elements.size() > source_elements.size() &&
          std::equal(source_elements.begin(), source_elements.end(), elements.begin());
      if (!below) {
        client_log().warning("Skipping '%s', which is not below '%s'", infos[i].path,
                             std::string(source));
        continue;
      }
      std::string sub = "/";
      for (std::size_t e = 0; e < elements.size(); ++e) sub += (e ? "/" : "") + elements[e];
      download(sub, target, true, progress);
    }
    return;
  }

  const std::string file = join_local(destination, local_name);
  client_log().info("Downloading '%s' to '%s' (size: %d)", first.path, file, first.size);
  assert_connected();
  std::unique_ptr<utils::UniqueFd> out;
  const auto open_file = [&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) OSError::raise_from_errno(errno, file);
    out = std::make_unique<utils::UniqueFd>(fd);
  };
  int64_t written = 0;
  RequestOptions options;
  options.read_timeout = TRANSFER_TIMEOUT;
  options.on_body = [&](std::string_view chunk) {
    if (!out) open_file();
    while (!chunk.empty()) {
      const std::size_t n = std::min(chunk.size(), DOWNLOAD_PIECE);
      write_all(out->get(), chunk.data(), n, file);
      written += static_cast<int64_t>(n);
      chunk.remove_prefix(n);
      if (progress) progress(written, first.size);
    }
  };
  _request("GET", dav::percent_encode_path(first.path), options);
  if (!out) open_file();
}

void ServiceClient::upload(const std::string& source, std::string_view path,
                           const ProgressCallback& progress) {
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw NotImplementedError("Directory upload not supported");
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raise_from_errno(errno, source);
  utils::UniqueFd in(fd);
  if (::fstat(fd, &st) != 0) OSError::raise_from_errno(errno, source);
  const int64_t size = st.st_size;
  int64_t position = 0;
  if (progress) progress(0, size);
  client_log().info("Uploading '%s' to '%s' (size: %d)", source, std::string(path), size);
  assert_connected();
  RequestOptions options;
  options.headers.emplace_back("Content-Type", "binary/octet-stream");
  options.headers.emplace_back("Content-Length", std::to_string(size));
  options.write_timeout = TRANSFER_TIMEOUT;
  options.allow_status_codes = std::set<int>{200, 201};
  options.upload_size = size;
  options.upload = [&](char* buffer, std::size_t capacity) -> std::size_t {
    ssize_t n;
    do {
      n = ::read(fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) OSError::raise_from_errno(errno, source);
    position += n;
    if (progress) progress(position, size);
    return static_cast<std::size_t>(n);
  };
  _request("PUT", dav::percent_encode_path(path), options);
}

void ServiceClient::delete_(std::string_view path) {
  client_log().info("Deleting '%s'", std::string(path));
  assert_connected();
  RequestOptions options;
  options.allow_status_codes = std::set<int>{204};
  _request("DELETE", dav::percent_encode_path(path), options);
}

}  // namespace vemocommon::client
