// The images of a Windows imaging (WIM) file as wimlib-imagex describes them, and their names
// and languages written into the product properties of a Windows installation product, so
// that an administrator can choose the image and the languages per client.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {
class Backend;
}

namespace VEMO::Util::WIM {

struct WimImage {
  std::string name;
  std::vector<std::string> languages;  // each once, in the order the tool names them
  std::optional<std::string> default_language;
};

// One map per image block of `wimlib-imagex info` (keys lower-cased, "languages" a list), handed
// to `found` while the output is read. FileNotFoundError "File '<path>' not found!" before the
// tool is looked up; RuntimeError "Unable to find 'wimlib-imagex': <error>" without the tool.
void getImageInformation(const std::string& path,
                         const std::function<void(const vemocommon::Map&)>& found);
std::vector<vemocommon::Map> getImageInformation(const std::string& path);

// The images in output order; ValueError "Could not find any images" without any.
std::vector<WimImage> parseWIM(const std::string& path);

// The blocks of the tool's output lines, the reading rules of getImageInformation.
void parseImageInformation(const std::vector<std::string>& lines,
                           const std::function<void(const vemocommon::Map&)>& found);

// Image names into "imagename"; languages (when given) into "system_language",
// "winpe_uilanguage" and "winpe_uilanguage_fallback", the default language made their default
// when it is one of them. A product known in several versions is taken as it is on the depot
// named by the local host's fully qualified name.
void writeImageInformation(Backend::Backend& backend, const vemocommon::Value& productId,
                           const std::vector<std::string>& imagenames,
                           const std::vector<std::string>& languages = {},
                           const std::optional<std::string>& defaultLanguage = std::nullopt);

}  // namespace VEMO::Util::WIM
