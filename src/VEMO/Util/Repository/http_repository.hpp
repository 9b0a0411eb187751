// Repositories on a web server: HTTPRepository downloads files and byte ranges; WebDAVRepository
// adds listings (PROPFIND), uploads (PUT) and deletion (DELETE). Both send their requests
// through one HTTP session of their own, with their own CA file, proxy and address family.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VEMO/Util/Repository/http_location.hpp"
#include "VEMO/Util/Repository/repository.hpp"

namespace vemocommon::client {
class HttpSession;
struct HttpRequest;
struct Response;
}  // namespace vemocommon::client

namespace VEMO::Util::Repository {

class HTTPRepository : public Repository {
 public:
  // The most bytes of a reply that is held whole rather than written to a file (a listing, an
  // error's text): a larger one fails with RepositoryError before it is all held.
  static constexpr int64_t DEFAULT_MAX_REPLY_SIZE = int64_t{16} << 20;

  // Options are matched lower-cased and without "_": application, username, password,
  // connecttimeout, readtimeout (timeout, sockettimeout), verifyservercert, cacertfile,
  // proxyurl, ipversion, sessionlifetime, maxreplysize (bytes; empty or 0: the default); plus
  // the base's maxBandwidth and dynamicBandwidth.
  explicit HTTPRepository(std::string url, const vemocommon::Map& options = {},
                          SpeedLimiterSeams seams = {});
  ~HTTPRepository() override;

  std::string getClass() const override { return "HTTPRepository"; }
  std::string base_url() const { return location_.base_url(); }
  std::string hostname() const { return location_.hostname(); }
  // "auto", "4" or "6".
  const std::string& ipVersion() const { return ipVersion_; }
  const std::string& application() const { return application_; }

  // A file, or bytes startByteNumber..endByteNumber inclusive (-1: open). The reply is read to
  // its end; a ranged request is accepted only as a 206 whose Content-Range starts where asked.
  void download(const std::string& source, const std::string& destination,
                ProgressSubject* progressSubject = nullptr, int64_t startByteNumber = -1,
                int64_t endByteNumber = -1, const PauseEvent* pauseEvent = nullptr) override;
  void disconnect() override;

 protected:
  HTTPRepository(std::string url, const vemocommon::Map& options, SpeedLimiterSeams seams,
                 const std::string& defaultApplication);
  // "/" and the path without leading and trailing "/", percent-encoded as UTF-8.
  static std::string mapPath(const std::string& path);
  vemocommon::client::HttpRequest makeRequest(const std::string& method,
                                              const std::string& url) const;
  vemocommon::client::Response perform(const vemocommon::client::HttpRequest& request);
  void downloadTo(const std::string& source, const DownloadTarget& target,
                  ProgressSubject* progressSubject) override;

  HttpLocation location_;

 private:
  void readOptions(const vemocommon::Map& options);
  void downloadInto(const std::string& source, const DownloadTarget& target,
                    ProgressSubject* progressSubject, int64_t startByteNumber,
                    int64_t endByteNumber, const PauseEvent* pauseEvent);

  std::string application_;
  std::string username_, password_;
  bool verifyServerCert_ = true;
  std::string caCertFile_;
  std::optional<std::string> proxyUrl_ = std::string("system");
  std::string ipVersion_ = "auto";
  double connectTimeout_ = 10, readTimeout_ = 3600;
  int64_t sessionLifetime_ = 150;
  int64_t maxReplySize_ = DEFAULT_MAX_REPLY_SIZE;
  std::string proxy_, noProxy_;
  std::unique_ptr<vemocommon::client::HttpSession> session_;
};

class WebDAVRepository : public HTTPRepository {
 public:
  // RepositoryError "Bad webdav url: '<url>'" unless the scheme is webdav or webdavs.
  explicit WebDAVRepository(std::string url, const vemocommon::Map& options = {},
                            SpeedLimiterSeams seams = {});
  ~WebDAVRepository() override;

  std::string getClass() const override { return "WebDAVRepository"; }
  // Entries relative to the listed directory; a recursive listing is kept for 60 s. Entries
  // the server names outside the listed directory are left out.
  std::vector<Entry> content(const std::string& source = "", bool recursive = false) override;
  void upload(const std::string& source, const std::string& destination,
              ProgressSubject* progressSubject = nullptr) override;
  void delete_(const std::string& destination) override;

 private:
  struct CachedListing {
    std::chrono::steady_clock::time_point at;
    std::vector<Entry> entries;
  };
  std::vector<std::pair<std::string, CachedListing>> cache_;
};

// The reader an upload hands the HTTP client: at most the limiter's current buffer size per
// read whatever the client asks, the progress subject told of every piece, and the limiter's
// pause taken after it.
class FileProgessWrapper {
 public:
  FileProgessWrapper(int fd, Repository& repository, ProgressSubject* progressSubject);
  // Up to `size` bytes (never more than the buffer size) into `buffer`; 0 at the end.
  std::size_t read(char* buffer, std::size_t size);

 private:
  int fd_;
  Repository& repository_;
  ProgressSubject* progressSubject_;
  int64_t bufferSize_;
};

}  // namespace VEMO::Util::Repository
