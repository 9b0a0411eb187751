// The patcher for remote instructions: fetches their byte ranges from the remote copy of the
// target with HTTP range requests (a bounded number of ranges per request, each request on a
// new connection), takes single-range and multipart/byteranges answers apart and writes every
// byte to its place. Ranges a response did not serve are asked for again. Logs under "zsyncer".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zsyncer/case_insensitive_dict.hpp"
#include "zsyncer/patcher.hpp"

namespace zsyncer {

class HttpStream;

struct HTTPPatcherOptions {
  // Sent with every request; "Accept-Encoding" is always "identity".
  CaseInsensitiveDict headers = {};
  std::size_t max_ranges_per_request = 30;
  // Bounds the connection and every wait for data, in seconds.
  double read_timeout = 28800;
};

class HTTPPatcher : public Patcher {
 public:
  HTTPPatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file, std::string url,
              HTTPPatcherOptions options = {});
  // With the caller's own header map, to which the patcher adds its headers (the caller sees
  // "Accept-Encoding" and "Range" appear in it).
  HTTPPatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file, std::string url,
              std::shared_ptr<CaseInsensitiveDict> headers, std::size_t max_ranges_per_request = 30,
              double read_timeout = 28800);
  ~HTTPPatcher() override;

  const std::string& url() const { return url_; }
  const CaseInsensitiveDict& headers() const { return *headers_; }
  std::size_t max_ranges_per_request() const { return max_ranges_; }
  double read_timeout() const { return read_timeout_; }
  // Requests sent so far.
  int request_number() const { return request_number_; }
  void run() override;

 private:
  void send_request();
  void read_content_range(const std::string& value);
  void read_part_headers();
  void write_data(const std::string& data);
  std::string instructions_text(const std::vector<std::size_t>& indexes) const;

  std::string url_;
  bool tls_ = false;
  std::string netloc_, path_;
  std::shared_ptr<CaseInsensitiveDict> headers_;
  std::size_t max_ranges_;
  double read_timeout_;
  // Instructions by their index in instructions(): an instruction is the one record, so two
  // with equal fields stay two.
  std::vector<std::size_t> pending_, request_, part_;
  int request_number_ = 0;
  std::optional<Range> content_range_;
  int part_index_ = -1;
  bool in_body_ = false;
  std::string boundary_;
  std::unique_ptr<HttpStream> response_;
  // The run's state between its steps.
  std::string buffer_;
  int64_t position_ = -1;
  bool response_finished_ = false;
  bool at_response_start_ = false;
};

}  // namespace zsyncer
