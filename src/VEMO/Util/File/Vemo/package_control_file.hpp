// A product package's control file as the management library reads and writes it, in both
// forms: the sectioned "control" and "control.toml" with "changelog.txt" beside it. The name
// alone picks the form. The cores are the package library's; what is ours are the class, the
// sections map, the TOML reader's defaults and the file handling through TextFile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/Util/File/file.hpp"
#include "vemocommon/package/control_data.hpp"

namespace VEMO::Util::File::Vemo {

class PackageControlFile : public TextFile {
 public:
  explicit PackageControlFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  // Reads the given lines, or the file when none are given; returns the sections map. The
  // legacy form maps each section to its list of option maps and "changelog" to a text; the
  // TOML form keeps "product" (the id), "productproperty" (the names) and "changelog".
  vemocommon::Map parse(const std::vector<std::string>& lines = {});
  bool isParsed() const { return parsed_; }

  // Parse first when nothing has been parsed yet.
  const std::optional<vemocommon::objects::Product>& getProduct();
  const std::vector<vemocommon::objects::ProductDependency>& getProductDependencies();
  const std::vector<vemocommon::objects::ProductProperty>& getProductProperties();
  const std::vector<vemocommon::Map>& getPackageDependencies();

  // Setters do not mark the object parsed: a later getter on a never-parsed object reads the
  // file over what was set.
  void setProduct(const vemocommon::objects::Product& product);
  void setProductDependencies(std::vector<vemocommon::objects::ProductDependency> list);
  void setProductProperties(std::vector<vemocommon::objects::ProductProperty> list);
  // ValueError "No package given: ..." or "Bad condition string '...' in package dependency".
  void setPackageDependencies(const vemocommon::Value& list);

  // ValueError "Got no data to write" without a product. The legacy form goes to the name
  // without ".toml", the TOML form to the name with it; the object's name stays.
  void generate();
  // The two writers on their own, whatever the name (the TOML one appends ".toml").
  void generate_old();
  void generate_toml();

  // The TOML multi-line string of a text; every text reads back unchanged.
  static std::string multiline_string(std::string_view text);

 private:
  // Writes `text` as the whole of `target` through this object's rewrite.
  void rewrite(const std::string& target, const std::string& text);
  void parse_legacy();
  void parse_toml();
  void ensure_parsed();

  vemocommon::Map sections_;
  vemocommon::package::ControlData data_;
  bool parsed_ = false;
};

}  // namespace VEMO::Util::File::Vemo
