#include "vemocommon/exceptions/exceptions.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace vemocommon {

OSError::OSError(int err, std::string_view strerror_text, std::string_view filename)
    : Error("[Errno " + std::to_string(err) + "] " + std::string(strerror_text) +
            (filename.empty() ? std::string() : ": " + text_repr(filename))),
      errno_(err) {}

void OSError::raise_from_errno(int err, std::string_view filename) {
  const char* text = std::strerror(err);
  switch (err) {
    case ENOENT:
      throw FileNotFoundError(err, text, filename);
    case EEXIST:
      throw FileExistsError(err, text, filename);
    case EACCES:
    case EPERM:
      throw PermissionError(err, text, filename);
    case ETIMEDOUT:
      throw TimeoutError(err, text, filename);
    default:
      throw OSError(err, text, filename);
  }
}

VemoError::VemoError(const char* short_description, std::string message)
    : message_(std::move(message)), short_description_(short_description) {
  what_ = message_.empty() ? short_description_ : short_description_ + ": " + message_;
}

std::string VemoError::repr() const {
  std::string out = "<";
  out += class_name();
  if (!message_.empty()) {
    out += "(\"";
    out += message_;
    out += "\")";
  }
  out += '>';
  return out;
}

VemoProductOrderingError::VemoProductOrderingError(std::string message,
                                                   List problematic_requirements)
    : VemoError(ExceptionShortDescription, std::move(message)),
      problematicRequirements(std::move(problematic_requirements)) {
  if (!message_.empty() && !problematicRequirements.empty())
    what_ += " (" + Value(problematicRequirements).display() + ")";
}

std::string VemoProductOrderingError::repr() const {
  std::string out = "<";
  out += class_name();
  if (!message_.empty()) {
    out += "(\"" + message_ + "\"";
    if (!problematicRequirements.empty()) out += ", " + Value(problematicRequirements).display();
    out += ")";
  }
  out += '>';
  return out;
}

std::string error_text(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->text();
  return e.what();
}

std::string error_class_name(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->class_name();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "RuntimeError";
}

}  // namespace vemocommon
