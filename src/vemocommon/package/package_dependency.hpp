// A package's dependency on another package: a typed record of the runtime schema.
#pragma once

#include <optional>
#include <string>

#include "vemocommon/types/record.hpp"

namespace vemocommon::package {

class PackageDependency : public types::Record {
 public:
  static const types::RecordSchema& schema();
  // From named values ("package", "version", "condition"); ValidationError for bad ones.
  explicit PackageDependency(const Map& values);
  PackageDependency(std::string package, std::optional<std::string> version = std::nullopt,
                    std::optional<std::string> condition = std::nullopt);

  std::string package() const { return get("package").text(); }
  std::optional<std::string> version() const { return optional_text("version"); }
  std::optional<std::string> condition() const { return optional_text("condition"); }

 private:
  std::optional<std::string> optional_text(std::string_view name) const;
};

}  // namespace vemocommon::package
