// Secret masking: every registered secret (passwords, host keys, cookie values) is replaced by
// "***secret***" in each formatted line, together with its URL-encoded form.
//
// The set is replaced as a whole on every change and each line is masked with one complete set,
// so a secret registered while other threads log is applied to a line entirely or not at all.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/logging/formatter.hpp"

namespace vemocommon::logging {

class SecretFilter {
 public:
  using Secrets = std::vector<std::string>;  // distinct entries

  // The one instance; the first call fixes the minimum length.
  static SecretFilter& instance(int min_length = 5);

  int min_length() const;
  void set_min_length(int min_length);
  // Adds each text of at least the minimum length (in characters) and its URL-encoded form;
  // first wraps the formatters of the root logger's handlers in masking formatters.
  void add_secrets(const std::vector<std::string>& secrets);
  // Removes the texts; their encoded forms stay unless identical to them.
  void remove_secrets(const std::vector<std::string>& secrets);
  void clear_secrets();
  // A complete snapshot of the set.
  std::shared_ptr<const Secrets> secrets() const;
  // Replaces every occurrence of every secret of one snapshot in the text.
  void mask(std::string& text) const;

 private:
  explicit SecretFilter(int min_length) : min_length_(min_length) {}
  mutable std::mutex lock_;
  int min_length_;
  std::shared_ptr<const Secrets> secrets_ = std::make_shared<const Secrets>();
};

inline SecretFilter& secret_filter() { return SecretFilter::instance(); }

// Percent-encoding of the UTF-8 bytes with upper-case hex; ASCII letters, digits and "_.-~/"
// stay as they are.
std::string url_encode_secret(std::string_view text);

// The formatter of every handler the package configures: the wrapped formatter writes the line,
// this one first fills the context string and then masks the secrets.
class ContextSecretFormatter : public Formatter {
 public:
  explicit ContextSecretFormatter(std::shared_ptr<const Formatter> orig_formatter = nullptr);

  std::string format(LogRecord& record) const override;
  std::string format_time(const LogRecord& record,
                          const std::optional<std::string>& datefmt) const override;
  const std::string& fmt() const override { return orig_->fmt(); }
  const std::optional<std::string>& datefmt() const override { return orig_->datefmt(); }
  bool uses_time() const override { return orig_->uses_time(); }
  std::string describe() const override;
  const std::shared_ptr<const Formatter>& orig_formatter() const { return orig_; }

  // The context string of a record: the logger's context name, then the context values (without
  // "logger" and without an "instance" equal to the context name), joined by ",".
  static std::string context_string(const LogRecord& record);

 private:
  std::shared_ptr<const Formatter> orig_;
};

}  // namespace vemocommon::logging
