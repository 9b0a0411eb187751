#include "VEMO/Util/WIM/wim.hpp"

#include <cerrno>
#include <filesystem>

#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/exceptions.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/wim.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::WIM {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::objects::ProductProperty;
namespace utils = vemocommon::utils;

namespace {

auto& wim_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::vector<std::string> wim_languages(const std::string& value) {
  std::vector<std::string> parts;
  if (value.find(' ') != std::string::npos) {
    std::size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
      std::size_t j = i;
      while (j < value.size() && !std::isspace(static_cast<unsigned char>(value[j]))) ++j;
      if (j > i) parts.push_back(value.substr(i, j - i));
      i = j;
    }
  } else if (value.find(',') != std::string::npos) {
    parts = utils::split(value, ',');
  } else {
    parts.push_back(value);
  }
  std::vector<std::string> out;
  for (auto& p : parts) {
    std::string tag = utils::trim(p);
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end())
      out.push_back(std::move(tag));
  }
  return out;
}

List wim_list(const std::vector<std::string>& texts) { return List(texts.begin(), texts.end()); }

ProductProperty wim_property(Backend::Backend& backend, const std::string& productId,
                             const std::string& propertyId) {
  Map filter{{"productId", Value(productId)}, {"propertyId", Value(propertyId)}};
  auto properties = backend.productProperty_getObjects({}, filter);
  wim_log().debug("Properties: %s", static_cast<int64_t>(properties.size()));
  if (properties.empty())
    throw RuntimeError("No property '" + propertyId + "' for product '" + productId + "'' found!");
  if (properties.size() == 1) return properties.front();

  wim_log().debug("Found more than one property... trying to be more specific");
  const std::string depotId = VEMO::Util::getfqdn();
  const auto onDepot = backend.productOnDepot_getObjects(
      {}, Map{{"depotId", Value(depotId)}, {"productId", Value(productId)}});
  if (onDepot.empty())
    throw RuntimeError("Did not find product '" + productId + "' on depot '" + depotId + "'");
  if (onDepot.size() > 1)
    throw RuntimeError("Too many products '" + productId + "' on depot " + depotId);
  filter.set("productVersion", onDepot.front().get("productVersion"));
  filter.set("packageVersion", onDepot.front().get("packageVersion"));
  wim_log().debug("New filter: %s", Value(filter));
  properties = backend.productProperty_getObjects({}, filter);
  wim_log().debug("Properties: %s", static_cast<int64_t>(properties.size()));
  if (properties.empty())
    throw RuntimeError("Unable to find property '" + propertyId + "' for product '" + productId +
                       "'!");
  if (properties.size() > 1) throw RuntimeError("Too many product properties found - aborting.");
  return properties.front();
}

}  // namespace

void parseImageInformation(const std::vector<std::string>& lines,
                           const std::function<void(const Map&)>& found) {
  Map current;
  for (const auto& raw : lines) {
    std::string_view line(raw);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!current.empty() && current.contains("name")) {
        wim_log().debug("Collected information: %s", Value(current));
        found(current);
      }
      current = Map{};
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = utils::lower_ascii(utils::trim(line.substr(0, colon)));
    const std::string value = utils::trim(line.substr(colon + 1));
    if (key == "languages")
      current.set(key, Value(wim_list(wim_languages(value))));
    else
      current.set(key, Value(value));
  }
}

void getImageInformation(const std::string& path, const std::function<void(const Map&)>& found) {
  if (!std::filesystem::exists(path))
    throw vemocommon::FileNotFoundError("File '" + path + "' not found!", ENOENT);
  try {
    VEMO::System::Posix::which("wimlib-imagex");
  } catch (const VEMO::CommandNotFoundException& e) {
    wim_log().debug("%s", e.what());
    wim_log().error("Unable to find 'wimlib-imagex', please install 'wimtools': %s", e.what());
    throw RuntimeError(std::string("Unable to find 'wimlib-imagex': ") + e.what());
  }
  const std::string output = vemocommon::package::wim_info_output(path);
  // Split at line feeds: output that ends in one leaves an empty last line, which closes the
  // last block.
  parseImageInformation(utils::split(output, '\n'), found);
}

std::vector<Map> getImageInformation(const std::string& path) {
  std::vector<Map> out;
  getImageInformation(path, [&](const Map& m) { out.push_back(m); });
  return out;
}

std::vector<WimImage> parseWIM(const std::string& path) {
  wim_log().notice("Detected the following images:");
  std::vector<WimImage> images;
  getImageInformation(path, [&](const Map& info) {
    WimImage image;
    image.name = info.at("name").text();
    wim_log().notice("%s", image.name);
    if (const Value* langs = info.find("languages"))
      for (const auto& l : langs->as_list()) image.languages.push_back(l.text());
    if (const Value* def = info.find("default language")) image.default_language = def->text();
    images.push_back(std::move(image));
  });
  if (images.empty()) throw vemocommon::ValueError("Could not find any images");
  return images;
}

void writeImageInformation(Backend::Backend& given, const Value& productIdValue,
                           const std::vector<std::string>& imagenames,
                           const std::vector<std::string>& languages,
                           const std::optional<std::string>& defaultLanguage) {
  Backend::Backend* backend = &given;
  if (Backend::Backend* dispatcher = given._get_backend_dispatcher()) backend = dispatcher;
  if (productIdValue.is_null() || (productIdValue.is_text() && productIdValue.text().empty()))
    throw vemocommon::ValueError("Not a valid productId: '" + productIdValue.text() + "'");
  const std::string productId = vemocommon::types::forceProductId(productIdValue);
  if (imagenames.empty()) throw vemocommon::ValueError("No image names given");

  ProductProperty images = wim_property(*backend, productId, "imagename");
  images.setPossibleValues(Value(wim_list(imagenames)));
  const Value& defaults = images.getDefaultValues();
  const bool hasDefaults = defaults.is_list() && !defaults.as_list().empty();
  if (hasDefaults) {
    const std::string first = defaults.as_list().front().text();
    if (std::find(imagenames.begin(), imagenames.end(), first) == imagenames.end()) {
      wim_log().info("Mismatching default value. Setting first imagename as default.");
      images.setDefaultValues(Value(List{Value(imagenames.front())}));
    }
  } else {
    wim_log().info("No default values found. Setting first imagename as default.");
    images.setDefaultValues(Value(List{Value(imagenames.front())}));
  }
  backend->productProperty_updateObject(images);
  wim_log().notice("Wrote imagenames to property 'imagename' product on '%s'.", productId);

  if (languages.empty()) return;
  wim_log().debug("Writing detected languages...");
  std::vector<ProductProperty> properties;
  for (const char* id : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"})
    properties.push_back(wim_property(*backend, productId, id));
  for (auto& property : properties) {
    property.setPossibleValues(Value(wim_list(languages)));
    if (defaultLanguage &&
        std::find(languages.begin(), languages.end(), *defaultLanguage) != languages.end()) {
      wim_log().debug("Setting language default to '%s'", *defaultLanguage);
      property.setDefaultValues(Value(List{Value(*defaultLanguage)}));
    }
    wim_log().debug("%s property is now: %s", property.getPropertyId(), property.to_json());
    wim_log().debug("%s possibleValues are: %s", property.getPropertyId(),
                    property.getPossibleValues());
    backend->productProperty_updateObject(property);
    wim_log().notice("Wrote languages to property '%s' product on %s.", property.getPropertyId(),
                     productId);
  }
}

}  // namespace VEMO::Util::WIM
