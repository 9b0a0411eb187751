// The per-service CA file: trust on first use. While the file holds no CA of the service the
// client connects unverified, and after each connect it stores what the service hands out. That
// first connect sends the host's credentials over unverified TLS; the protocol is built that
// way and the file keeps later connects verified.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/file_lock.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::client {

namespace {

std::string home_directory() {
  if (auto home = utils::get_env("HOME"); home && !home->empty()) return *home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result)
    return result->pw_dir;
  throw RuntimeError("Could not determine the home directory");
}

std::string common_name(const ssl::Certificate& cert) {
  return std::string(ssl::x509_name_to_dict(cert.subject()).get("CN", Value("")).as_text());
}

std::string read_all(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raise_from_errno(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_all(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raise_from_errno(errno, path);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::string> ServiceClient::ca_cert_file() const {
  if (impl_->ca_cert_file_arg) return impl_->ca_cert_file_arg;
  if (!has_mode(ServiceVerificationFlags::VEMO_CA)) return std::nullopt;
  std::string address;
  {
    std::lock_guard guard(impl_->state_lock);
    if (impl_->addresses.empty()) return std::nullopt;
    address =
        impl_->addresses[impl_->address_index < impl_->addresses.size() ? impl_->address_index : 0];
  }
  return get_ca_cert_file_path(address);
}

std::string ServiceClient::get_ca_cert_file_path(const std::string& address) {
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, std::string> cache;
  const std::string base = home_directory() + "/.config";
  const auto key = std::make_pair(base, address);
  {
    std::lock_guard guard(lock);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  const AddressParts parts = split_base_address(normalize_service_address(address).first);
  std::string host = parts.bare_host();
  if (host.empty()) throw ValueError("Invalid service address: " + address);
  if (is_local_address(address)) host = "localhost";
  std::string dir = host + "_" + std::to_string(parts.port);
  std::replace(dir.begin(), dir.end(), ':', '.');
  std::string path = base + "/vemo/services/" + dir + "/ca-certs.pem";
  std::lock_guard guard(lock);
  cache[key] = path;
  return path;
}

std::vector<ssl::Certificate> ServiceClient::certs_from_pem(const std::string& pem_data) {
  return ssl::certs_from_pem(pem_data);
}

std::vector<ssl::Certificate> ServiceClient::read_ca_cert_file(bool with_lock) {
  const auto file = ca_cert_file();
  if (!file) throw VemoServiceError("No CA cert file defined");
  std::unique_lock<std::recursive_mutex> guard(impl_->ca_file_lock, std::defer_lock);
  if (with_lock) guard.lock();
  utils::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) OSError::raise_from_errno(errno, *file);
  std::string text;
  {
    system::FileLock lock(fd.get(),
                          {.exclusive = false, .timeout = 5.0, .lock_method = std::nullopt});
    text = read_all(fd.get());
  }
  return certs_from_pem(text);
}

void ServiceClient::write_ca_cert_file(const std::vector<ssl::Certificate>& certs, bool force,
                                       bool with_lock) {
  const auto file = ca_cert_file();
  if (!force && file && *file == impl_->server_ca_cert_file) {
    client_log().info("Not writing to vemoconfd CA file");
    return;
  }
  if (!file) throw VemoServiceError("No CA cert file defined");
  std::unique_lock<std::recursive_mutex> guard(impl_->ca_file_lock, std::defer_lock);
  if (with_lock) guard.lock();
  std::filesystem::create_directories(std::filesystem::path(*file).parent_path());
  std::string text;
  std::vector<Value> subjects;
  for (const auto& cert : certs) {
    Value subject(ssl::x509_name_to_dict(cert.subject()));
    if (std::find(subjects.begin(), subjects.end(), subject) != subjects.end()) continue;
    subjects.push_back(subject);
    std::string pem = ssl::as_pem(cert);
    while (!pem.empty() && (pem.back() == '\n' || pem.back() == ' ' || pem.back() == '\r'))
      pem.pop_back();
    text += pem + "\n";
  }
  // Not truncated on open: another process may be reading it under its shared lock.
  utils::UniqueFd fd(::open(file->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) OSError::raise_from_errno(errno, *file);
  {
    system::FileLock lock(fd.get(),
                          {.exclusive = true, .timeout = 5.0, .lock_method = std::nullopt});
    if (::lseek(fd.get(), 0, SEEK_SET) < 0 || ::ftruncate(fd.get(), 0) != 0)
      OSError::raise_from_errno(errno, *file);
    write_all(fd.get(), text, *file);
  }
  client_log().info("CA cert file '%s' successfully updated (%d certificates total)", *file,
                    static_cast<int64_t>(certs.size()));
}

std::vector<ssl::Certificate> ServiceClient::get_vemo_ca_certs(bool with_lock) {
  const auto file = ca_cert_file();
  if (!file) return {};
  std::error_code ec;
  if (!std::filesystem::exists(*file, ec) || std::filesystem::file_size(*file, ec) == 0 || ec)
    return {};
  try {
    return read_ca_cert_file(with_lock);
  } catch (const std::exception& e) {
    client_log().warning("%s", error_text(e), logging::ExcInfo{});
    return {};
  }
}

VemoCaState ServiceClient::get_vemo_ca_certs_state() {
  for (const auto& cert : get_vemo_ca_certs()) {
    const std::string cn = common_name(cert);
    if (!cn.empty() && cn == impl_->maker_ca_common_name) continue;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(utils::clock().now().time_since_epoch())
            .count();
    if (cert.not_after() <= now) {
      client_log().notice("Expired certificate found: %r",
                          Value(ssl::x509_name_to_dict(cert.subject())));
      return VemoCaState::EXPIRED;
    }
    return VemoCaState::AVAILABLE;
  }
  return VemoCaState::UNAVAILABLE;
}

void ServiceClient::fetch_ca_certs(bool skip_verify, bool force_write_ca_cert_file) {
  Verify verify;
  {
    std::lock_guard guard(impl_->state_lock);
    verify = skip_verify ? Verify::off() : impl_->session_verify;
  }
  client_log().info("Fetching VEMO CA from service (verify=%s)", verify.describe());
  const std::string pem_name = compare_server_versions(server_version(), MIN_VERSION_CA_CERTS) >= 0
                                   ? "ca-certs.pem"
                                   : "vemo-ca-cert.pem";
  std::vector<ssl::Certificate> certs;
  try {
    // Straight through the session: neither the memo nor the error mapping of requests.
    RequestOptions options;
    options.verify = verify;
    options.read_timeout = 5.0;
    const std::string url = base_url() + "/ssl/" + pem_name;
    detail::HttpRequest request = impl_->make_request("GET", strip_userinfo(url), options);
    const Response response = impl_->session.perform(request);
    if (response.status_code >= 400) {
      throw VemoServiceError(std::to_string(response.status_code) +
                             (response.status_code < 500 ? " Client Error: " : " Server Error: ") +
                             response.reason + " for url: " + strip_userinfo(url));
    }
    certs = certs_from_pem(response.content);
  } catch (const VemoServiceError& e) {
    throw VemoServiceError("Failed to fetch " + pem_name + ": " + e.message());
  } catch (const std::exception& e) {
    throw VemoServiceError("Failed to fetch " + pem_name + ": " + strip_userinfo(error_text(e)));
  }
  if (certs.empty())
    throw VemoServiceError("Failed to fetch " + pem_name + ": No certificates in response");
  if (has_mode(ServiceVerificationFlags::TARSK_VEMO_CA)) certs.push_back(*impl_->maker_ca);
  write_ca_cert_file(certs, force_write_ca_cert_file);
}

void ServiceClient::handle_tarsk_vemo_ca_in_cert_file(std::string_view action) {
  std::lock_guard guard(impl_->ca_file_lock);
  const auto file = ca_cert_file();
  if (!file) throw VemoServiceError("No CA cert file defined");
  std::vector<ssl::Certificate> others;
  bool found = false;
  for (const auto& cert : get_vemo_ca_certs(false)) {
    if (common_name(cert) == impl_->maker_ca_common_name && !impl_->maker_ca_common_name.empty())
      found = true;
    else
      others.push_back(cert);
  }
  if (action == "remove") {
    if (!found) {
      client_log().info(
          "TARSK VEMO CA not found in cert file '%s', nothing to remove (%d certificates total)",
          *file, static_cast<int64_t>(others.size()));
      return;
    }
    client_log().info("Removing TARSK VEMO CA from cert file '%s' (%d certificates total)", *file,
                      static_cast<int64_t>(others.size()));
    write_ca_cert_file(others, false, false);
    return;
  }
  if (action != "add") throw ValueError("Invalid action: " + std::string(action));
  others.push_back(*impl_->maker_ca);
  client_log().info(found ? "Updating TARSK VEMO CA in cert file '%s' (%d certificates total)"
                          : "Adding TARSK VEMO CA to cert file '%s' (%d certificates total)",
                    *file, static_cast<int64_t>(others.size()));
  write_ca_cert_file(others, false, false);
}

}  // namespace vemocommon::client
