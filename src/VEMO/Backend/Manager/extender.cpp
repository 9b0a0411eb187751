#include "VEMO/Backend/Manager/extender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <variant>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace VEMO::Backend {

using vemocommon::BackendConfigurationError;
using vemocommon::Value;

namespace {

auto& extender_log() { return vemocommon::logging::get_logger("vemo.general"); }

// An extension file lists a few names; anything larger is not one.
constexpr off_t MAX_EXTENSION_FILE = 1 << 20;

struct Catalogue {
  std::mutex lock;
  std::map<std::string, MethodPtr, std::less<>> entries;
};
Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

// What was read, per path, for the life of the process: a directory's ".conf" names (or that
// it does not exist), and each file's text.
struct FileCache {
  std::mutex lock;
  std::map<std::string, std::optional<std::vector<std::string>>> listings;
  std::map<std::string, std::string> texts;
};
FileCache& file_cache() {
  static FileCache c;
  return c;
}

std::optional<std::vector<std::string>> extension_listing(const std::string& directory) {
  auto& cache = file_cache();
  std::lock_guard guard(cache.lock);
  if (const auto it = cache.listings.find(directory); it != cache.listings.end()) return it->second;
  std::optional<std::vector<std::string>> listing;
  std::error_code ec;
  if (std::filesystem::is_directory(directory, ec)) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 5 && name.ends_with(".conf")) names.push_back(name);
    }
    if (ec) vemocommon::OSError::raise_from_errno(ec.value(), directory);
    std::sort(names.begin(), names.end());
    listing = std::move(names);
  }
  cache.listings.emplace(directory, listing);
  return listing;
}

// The file's text, read beneath its directory so that no link leads the read elsewhere.
std::string extension_text(const std::string& directory, const std::string& name) {
  const std::string path = directory + "/" + name;
  auto& cache = file_cache();
  {
    std::lock_guard guard(cache.lock);
    if (const auto it = cache.texts.find(path); it != cache.texts.end()) return it->second;
  }
  const vemocommon::utils::UniqueFd dir(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) vemocommon::OSError::raise_from_errno(errno, path);
  const auto fd = vemocommon::utils::open_beneath(dir.get(), name, {.flags = O_RDONLY});
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) vemocommon::OSError::raise_from_errno(errno, path);
  if (S_ISDIR(st.st_mode)) vemocommon::OSError::raise_from_errno(EISDIR, path);
  if (st.st_size > MAX_EXTENSION_FILE)
    throw vemocommon::ValueError("file of " + std::to_string(st.st_size) +
                                 " bytes, more than an extension file holds");
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      vemocommon::OSError::raise_from_errno(errno, path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > MAX_EXTENSION_FILE)
      throw vemocommon::ValueError("file grew beyond what an extension file holds");
  }
  std::lock_guard guard(cache.lock);
  return cache.texts.emplace(path, std::move(text)).first->second;
}

std::string extender_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool extender_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == '\x1c' || c == '\x1d' || c == '\x1e' ||
         c == '\x1f';
}

// The error's own text, without the short description a domain error puts before it.
std::string extender_message(const std::exception& e) {
  if (const auto* v = dynamic_cast<const vemocommon::VemoError*>(&e)) return v->message();
  return e.what();
}

}  // namespace

void ExtensionCatalogue::add(MethodDescription description, Invoker implementation) {
  auto method = std::make_shared<const Method>(std::move(description), std::move(implementation));
  auto& c = catalogue();
  std::lock_guard guard(c.lock);
  c.entries[method->name()] = std::move(method);
}

MethodPtr ExtensionCatalogue::find(std::string_view name) {
  auto& c = catalogue();
  std::lock_guard guard(c.lock);
  const auto it = c.entries.find(name);
  return it == c.entries.end() ? nullptr : it->second;
}

std::vector<std::string> ExtensionCatalogue::names() {
  auto& c = catalogue();
  std::lock_guard guard(c.lock);
  std::vector<std::string> out;
  for (const auto& [name, method] : c.entries) out.push_back(name);
  return out;
}

std::vector<std::string> parseExtensionFile(std::string_view text) {
  if (!vemocommon::utils::is_valid_utf8(text))
    throw vemocommon::ValueError("'utf-8' codec can't decode the file");
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && extender_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && extender_space(line.back())) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') names.emplace_back(line);
    // "\r\n" ends one line, not two.
    start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  return names;
}

void resetExtensionFileCache() {
  auto& cache = file_cache();
  std::lock_guard guard(cache.lock);
  cache.listings.clear();
  cache.texts.clear();
}

Backend* BackendExtender::checked(Backend* backend) {
  if (!dynamic_cast<ExtendedBackend*>(backend) && !dynamic_cast<BackendDispatcher*>(backend) &&
      !dynamic_cast<BackendAccessControl*>(backend))
    // (sic) the blank before the comma: callers match the text as it stands.
    throw vemocommon::TypeError(
        "BackendExtender needs instance of ExtendedBackend , BackendDispatcher or "
        "BackendAccessControl as backend, got " +
        (backend ? backend->className() : std::string("NoneType")));
  return backend;
}

BackendExtender::BackendExtender(Backend* backend, const ExtenderArgs& args)
    : ExtendedBackend(checked(backend), true, args.backend), class_(args.extensionClass) {
  for (const auto& [key, value] : lowerOptions()) {
    const std::string k = extender_lower(key.str());
    if (k == "extensionconfigdir") {
      if (!value.is_null()) config_dir_ = vemocommon::types::forceUnicode(value);
    } else if (k == "extensionreplacemethods") {
      replace_ = vemocommon::types::forceBool(value);
    }
  }
  if (class_) {
    // An extension class wins over the stack whatever extensionReplaceMethods says.
    for (const MethodPtr& m : class_->methods) {
      if (!m || m->description().no_export || m->name().starts_with('_')) continue;
      instanceMethods().set(m);
    }
  }
  if (config_dir_) {
    try {
      loadExtensionFiles(*config_dir_);
    } catch (const std::exception& e) {
      throw BackendConfigurationError("Failed to read extensions from '" + *config_dir_ +
                                      "': " + extender_message(e));
    }
  }
}

void BackendExtender::loadExtensionFiles(const std::string& directory) {
  const auto listing = extension_listing(directory);
  if (!listing)
    throw BackendConfigurationError("No extensions loaded: extension directory " + directory +
                                    " does not exist");
  for (const std::string& name : *listing) {
    const std::string path = directory + "/" + name;
    extender_log().info("Reading config file '%s'", path);
    std::vector<MethodPtr> enabled;
    try {
      for (const std::string& method : parseExtensionFile(extension_text(directory, name))) {
        MethodPtr entry = ExtensionCatalogue::find(method);
        if (!entry) throw vemocommon::ValueError("Unknown extension method '" + method + "'");
        enabled.push_back(std::move(entry));
      }
    } catch (const std::exception& e) {
      extender_log().error("Error reading file '%s': %s", path, extender_message(e));
      throw BackendConfigurationError("Error reading file '" + path + "': " + extender_message(e));
    }
    for (const MethodPtr& m : enabled) {
      if (findMethod(m->name()) && !replace_) continue;
      instanceMethods().set(m);
    }
  }
}

}  // namespace VEMO::Backend
