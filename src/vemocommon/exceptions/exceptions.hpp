// The error model of the whole system: the generic kinds (value error, type error, ...) and the
// domain tree under VemoError. what() is the exact text a user sees.
#pragma once

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon {

// Base of every error the system raises itself (the general error type).
class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string text) : what_(std::move(text)) {}
  // what() stops at the first NUL; text() is the whole text, so a message that repeats a value
  // holding a NUL stays whole. Code that carries an error's text on uses error_text().
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& text() const noexcept { return what_; }
  // The class name as a user or a peer sees it ("ValueError", "VemoServiceError", ...).
  virtual const char* class_name() const noexcept { return "Exception"; }

 protected:
  std::string what_;
};

#define VEMO_DECLARE_ERROR(Name, Base)                                 \
  class Name : public Base {                                           \
   public:                                                             \
    using Base::Base;                                                  \
    const char* class_name() const noexcept override { return #Name; } \
  }

VEMO_DECLARE_ERROR(ValueError, Error);
VEMO_DECLARE_ERROR(TypeError, Error);
VEMO_DECLARE_ERROR(RuntimeError, Error);
VEMO_DECLARE_ERROR(NotImplementedError, RuntimeError);
VEMO_DECLARE_ERROR(LookupError, Error);
VEMO_DECLARE_ERROR(KeyError, LookupError);
VEMO_DECLARE_ERROR(IndexError, LookupError);
VEMO_DECLARE_ERROR(AttributeError, Error);

// Operating-system failures, carrying errno. The text follows the usual form
// "[Errno 2] No such file or directory: 'path'" when built from an errno.
class OSError : public Error {
 public:
  explicit OSError(std::string text, int err = 0) : Error(std::move(text)), errno_(err) {}
  OSError(int err, std::string_view strerror_text, std::string_view filename);
  int error_number() const noexcept { return errno_; }
  const char* class_name() const noexcept override { return "OSError"; }
  // Raises the subclass that fits the errno (FileNotFoundError, PermissionError, ...).
  [[noreturn]] static void raise_from_errno(int err, std::string_view filename = {});

 private:
  int errno_ = 0;
};

VEMO_DECLARE_ERROR(FileNotFoundError, OSError);
VEMO_DECLARE_ERROR(FileExistsError, OSError);
VEMO_DECLARE_ERROR(PermissionError, OSError);
VEMO_DECLARE_ERROR(TimeoutError, OSError);

// Outside the domain tree: a cancellation shows its message alone.
class CanceledException : public Error {
 public:
  static constexpr const char* ExceptionShortDescription = "CanceledException";
  explicit CanceledException(std::string message = "") : Error(std::move(message)) {}
  const char* class_name() const noexcept override { return "CanceledException"; }
};

// The logging package's own error (log database cannot be opened or is closed).
VEMO_DECLARE_ERROR(LoggingError, Error);

// Domain tree. Text: the short description, then ": " and the message when there is one.
class VemoError : public Error {
 public:
  static constexpr const char* ExceptionShortDescription = "Vemo error";
  explicit VemoError(std::string message = "")
      : VemoError(ExceptionShortDescription, std::move(message)) {}
  explicit VemoError(const char* message) : VemoError(std::string(message)) {}
  // A message that is no text is kept as its text form.
  explicit VemoError(const Value& message) : VemoError(message.text()) {}
  const char* class_name() const noexcept override { return "VemoError"; }
  const std::string& message() const noexcept { return message_; }
  const std::string& short_description() const noexcept { return short_description_; }
  // "<ClassName(\"message\")>" or "<ClassName>".
  virtual std::string repr() const;

 protected:
  VemoError(const char* short_description, std::string message);
  std::string message_;
  std::string short_description_;
};

#define VEMO_DECLARE_DOMAIN_ERROR(Name, Base, Description)                                        \
  class Name : public Base {                                                                      \
   public:                                                                                        \
    static constexpr const char* ExceptionShortDescription = Description;                         \
    explicit Name(std::string message = "")                                                       \
        : Base(ExceptionShortDescription, std::move(message)) {}                                  \
    explicit Name(const char* message) : Name(std::string(message)) {}                            \
    explicit Name(const Value& message) : Name(message.text()) {}                                 \
    const char* class_name() const noexcept override { return #Name; }                            \
                                                                                                  \
   protected:                                                                                     \
    Name(const char* description, std::string message) : Base(description, std::move(message)) {} \
  }

VEMO_DECLARE_DOMAIN_ERROR(VemoBackupFileError, VemoError, "Vemo backup file error");
VEMO_DECLARE_DOMAIN_ERROR(VemoBackupFileNotFound, VemoBackupFileError,
                          "Vemo backup file not found");
VEMO_DECLARE_DOMAIN_ERROR(VemoBackupBackendNotFound, VemoBackupFileError,
                          "Vemo backend not found in backup");

class VemoServiceError : public VemoError {
 public:
  static constexpr const char* ExceptionShortDescription = "Vemo service error";
  explicit VemoServiceError(std::string message = "", std::optional<int> status_code = {},
                            std::optional<std::string> content = {})
      : VemoServiceError(ExceptionShortDescription, std::move(message), status_code,
                         std::move(content)) {}
  const char* class_name() const noexcept override { return "VemoServiceError"; }
  std::optional<int> status_code;
  std::optional<std::string> content;

 protected:
  VemoServiceError(const char* description, std::string message, std::optional<int> status,
                   std::optional<std::string> body)
      : VemoError(description, std::move(message)), status_code(status), content(std::move(body)) {}
};

#define VEMO_DECLARE_SERVICE_ERROR(Name, Base, Description)                               \
  class Name : public Base {                                                              \
   public:                                                                                \
    static constexpr const char* ExceptionShortDescription = Description;                 \
    explicit Name(std::string message = "", std::optional<int> status = {},               \
                  std::optional<std::string> body = {})                                   \
        : Base(ExceptionShortDescription, std::move(message), status, std::move(body)) {} \
    const char* class_name() const noexcept override { return #Name; }                    \
                                                                                          \
   protected:                                                                             \
    Name(const char* description, std::string message, std::optional<int> status,         \
         std::optional<std::string> body)                                                 \
        : Base(description, std::move(message), status, std::move(body)) {}               \
  }

VEMO_DECLARE_SERVICE_ERROR(VemoServiceConnectionRefusedError, VemoServiceError,
                           "Vemo service connection refused error");
VEMO_DECLARE_SERVICE_ERROR(VemoServiceAuthenticationError, VemoServiceError,
                           "Vemo service authentication error");
VEMO_DECLARE_SERVICE_ERROR(VemoServiceClientCertificateError, VemoServiceAuthenticationError,
                           "Vemo service client certificate error");
VEMO_DECLARE_SERVICE_ERROR(VemoServicePermissionError, VemoServiceError,
                           "Vemo service permission error");
VEMO_DECLARE_SERVICE_ERROR(VemoServiceConnectionError, VemoServiceError,
                           "Vemo service connection error");
VEMO_DECLARE_SERVICE_ERROR(VemoServiceVerificationError, VemoServiceConnectionError,
                           "Vemo service verification error");
VEMO_DECLARE_SERVICE_ERROR(VemoServiceTimeoutError, VemoServiceConnectionError,
                           "Vemo service timeout error");

// Second names, the same classes.
using BackendAuthenticationError = VemoServiceAuthenticationError;
using BackendPermissionDeniedError = VemoServicePermissionError;

class VemoServiceUnavailableError : public VemoServiceConnectionError {
 public:
  static constexpr const char* ExceptionShortDescription = "Vemo service unavailable error";
  explicit VemoServiceUnavailableError(std::string message = "", std::optional<int> status = {},
                                       std::optional<std::string> body = {},
                                       std::optional<double> until_ = {})
      : VemoServiceConnectionError(ExceptionShortDescription, std::move(message), status,
                                   std::move(body)),
        until(until_) {}
  const char* class_name() const noexcept override { return "VemoServiceUnavailableError"; }
  // Monotonic time (seconds) until which the client refuses further requests.
  std::optional<double> until;
};

VEMO_DECLARE_DOMAIN_ERROR(VemoBadRpcError, VemoError, "Vemo bad rpc error");

class VemoRpcError : public VemoError {
 public:
  static constexpr const char* ExceptionShortDescription = "Vemo rpc error";
  explicit VemoRpcError(std::string message = "", std::optional<Value> response_ = {})
      : VemoError(ExceptionShortDescription, std::move(message)), response(std::move(response_)) {}
  const char* class_name() const noexcept override { return "VemoRpcError"; }
  std::optional<Value> response;
};

class VemoProductOrderingError : public VemoError {
 public:
  static constexpr const char* ExceptionShortDescription =
      "A condition for ordering cannot be fulfilled";
  explicit VemoProductOrderingError(std::string message = "", List problematic_requirements = {});
  const char* class_name() const noexcept override { return "VemoProductOrderingError"; }
  std::string repr() const override;
  List problematicRequirements;
};

VEMO_DECLARE_DOMAIN_ERROR(BackendError, VemoError, "Backend error");
// These derive from VemoError directly: a handler for BackendError does not catch them.
VEMO_DECLARE_DOMAIN_ERROR(BackendIOError, VemoError, "Backend I/O error");
VEMO_DECLARE_DOMAIN_ERROR(BackendUnableToConnectError, BackendIOError, "Backend I/O error");
VEMO_DECLARE_DOMAIN_ERROR(BackendConfigurationError, VemoError, "Backend configuration error");
VEMO_DECLARE_DOMAIN_ERROR(BackendReferentialIntegrityError, VemoError,
                          "Backend referential integrity error");
VEMO_DECLARE_DOMAIN_ERROR(BackendBadValueError, VemoError, "Backend bad value error");
VEMO_DECLARE_DOMAIN_ERROR(BackendMissingDataError, VemoError, "Backend missing data error");
VEMO_DECLARE_DOMAIN_ERROR(BackendTemporaryError, VemoError, "Backend temporary error");
VEMO_DECLARE_DOMAIN_ERROR(BackendUnaccomplishableError, VemoError,
                          "Backend unaccomplishable error");
VEMO_DECLARE_DOMAIN_ERROR(LicenseConfigurationError, VemoError, "License configuration error");
VEMO_DECLARE_DOMAIN_ERROR(LicenseMissingError, VemoError, "License missing error");
VEMO_DECLARE_DOMAIN_ERROR(RepositoryError, VemoError, "Repository error");

// The whole text of any exception: text() of our own errors, what() of any other.
std::string error_text(const std::exception& e);

// Name of the class of any exception for one-line reports ("ValueError", or the C++ type's
// best equivalent for foreign exceptions).
std::string error_class_name(const std::exception& e);

}  // namespace vemocommon
