#include "VEMO/UI/ui.hpp"

#include <dlfcn.h>
#include <libintl.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "VEMO/UI/ui_text.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::UI {

using vemocommon::Value;

namespace {

auto& ui_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr const char* TEXT_DOMAIN = "vemolib";

// The catalogue lives in "vemolib_data/locale" beside the file that holds this code (below
// "site-packages" when the Python face installed it there).
std::string default_catalogue_directory() {
  namespace fs = std::filesystem;
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&default_catalogue_directory), &info) || !info.dli_fname)
    throw vemocommon::RuntimeError("the library's own file is unknown");
  fs::path base = fs::absolute(info.dli_fname).parent_path();
  if (fs::is_directory(base / "site-packages")) base /= "site-packages";
  return (base / "vemolib_data" / "locale").string();
}

// The domain is bound on the first text after start-up or after the directory was named anew.
struct CatalogueBinding {
  std::mutex mutex;
  std::string directory;  // empty: the default beside the library
  bool resolved = false;
  bool bound = false;
};

CatalogueBinding& catalogue_binding() {
  static CatalogueBinding binding;
  return binding;
}

bool bind_catalogue(const std::string& named) {
  std::string locale_dir = named;
  try {
    if (locale_dir.empty()) locale_dir = default_catalogue_directory();
    if (!std::filesystem::is_directory(locale_dir))
      throw vemocommon::RuntimeError("No such directory: '" + locale_dir + "'");
    if (!::bindtextdomain(TEXT_DOMAIN, locale_dir.c_str()))
      throw vemocommon::RuntimeError("bindtextdomain failed");
    ::bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
    return true;
  } catch (const std::exception& e) {
    ui_log().debug("Failed to load locale from %s: %s", locale_dir, e.what());
    return false;
  }
}

}  // namespace

void setCatalogueDirectory(const std::string& directory) {
  auto& b = catalogue_binding();
  std::lock_guard lock(b.mutex);
  b.directory = directory;
  b.resolved = false;
}

std::string translate(const char* text) {
  if (!*text) return text;
  auto& b = catalogue_binding();
  {
    std::lock_guard lock(b.mutex);
    if (!b.resolved) {
      b.bound = bind_catalogue(b.directory);
      b.resolved = true;
    }
    if (!b.bound) return text;
  }
  return ::dgettext(TEXT_DOMAIN, text);
}

void UI::setConfidentialStrings(const std::vector<Value>& strings) {
  confidential_.clear();
  for (const auto& s : strings) addConfidentialString(s);
}

void UI::addConfidentialString(const Value& string) {
  std::string text = vemocommon::types::forceUnicode(string);
  if (text.empty()) throw vemocommon::ValueError("Cannot use empty string as confidential string");
  if (std::find(confidential_.begin(), confidential_.end(), text) == confidential_.end())
    confidential_.push_back(std::move(text));
}

std::string UI::mask(const std::string& text) const {
  return maskConfidential(text, confidential_);
}

std::shared_ptr<ProgressBox> UI::createProgressBox(const BoxOptions&) {
  return std::make_shared<ProgressBox>();
}
std::shared_ptr<ProgressBox> UI::createCopyProgressBox(const BoxOptions&) {
  return std::make_shared<CopyProgressBox>();
}
std::shared_ptr<DualProgressBox> UI::createDualProgressBox(const BoxOptions&) {
  return std::make_shared<DualProgressBox>();
}
std::shared_ptr<DualProgressBox> UI::createCopyDualProgressBox(const BoxOptions&) {
  return std::make_shared<CopyDualProgressBox>();
}
std::shared_ptr<MessageBox> UI::createMessageBox(const BoxOptions&) {
  return std::make_shared<MessageBox>();
}
std::shared_ptr<MessageBox> UI::getMessageBox() { return std::make_shared<MessageBox>(); }

std::optional<std::string> UI::getValue(const Value&, bool, const Value&, const DialogOptions&) {
  return std::nullopt;
}
std::optional<std::vector<std::string>> UI::getSelection(const vemocommon::List&, bool,
                                                         const Value&, const DialogOptions&) {
  return std::vector<std::string>{};
}
bool UI::getValues(vemocommon::List&, const Value&, const DialogOptions&) { return true; }
bool UI::yesno(const Value&, const DialogOptions&) { return true; }

}  // namespace VEMO::UI
