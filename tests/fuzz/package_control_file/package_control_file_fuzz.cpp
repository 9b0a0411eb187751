// libFuzzer target of the management library's control.toml reader: arbitrary bytes as the
// document. Only the documented errors may come out; a document that reads gives a product whose
// id the sections map holds, and writing it and reading it back gives the same product.
#include <filesystem>
#include <optional>
#include <string>

#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/strings.hpp"

using VEMO::Util::File::Vemo::PackageControlFile;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(package_control_file) {
  const std::string path = vemo_fuzz::scratch_file("control.toml", data, size);
  // The changelog file beside is read when the document has none: one input must not see the
  // file an earlier one wrote.
  std::filesystem::remove(std::filesystem::path(path).parent_path() / "changelog.txt");
  vemocommon::Map sections;
  std::optional<vemocommon::objects::Product> product;
  try {
    PackageControlFile file(path);
    sections = file.parse();
    require(file.getProduct().has_value());
    product = file.getProduct();
    require(sections.at("product") == vemocommon::Value(vemocommon::List{product->getId()}));
  } catch (const vemocommon::Error&) {
    return 0;
  }
  PackageControlFile out(path + ".out");
  out.setProduct(*product);
  out.generate_toml();
  PackageControlFile back(path + ".out.toml");
  back.parse();
  // The changelog goes to its own file with its surrounding white space removed.
  vemocommon::Map written = back.getProduct()->toHash();
  vemocommon::Map original = product->toHash();
  require(written.at("changelog") ==
          vemocommon::Value(vemocommon::utils::trim(original.at("changelog").text())));
  written.erase("changelog");
  original.erase("changelog");
  require(vemocommon::Value(written) == vemocommon::Value(original));
  return 0;
}
