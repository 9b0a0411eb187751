#include "VEMO/Util/Product/product_package_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/System/system.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/File/archive.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Product/product_package_source.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/server/rights.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Product {

namespace fs = std::filesystem;
using vemocommon::NotImplementedError;
using vemocommon::OSError;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::types::forceString;
using vemocommon::utils::EnvMap;
using vemocommon::utils::UniqueFd;

namespace {

auto& ppf_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool ppf_is_dir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool ppf_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string ppf_join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

// The entries of a directory, by name.
std::vector<std::string> ppf_entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Inner archives sorted by their names without the ending: the base one ("VEMO") before the
// custom one ("VEMO.abc"), whose files then replace the base's.
void ppf_sort_inner(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return *innerArchiveSortKey(a) < *innerArchiveSortKey(b);
  });
}

std::string ppf_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno ? errno : EIO, path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A script name as a path below CLIENT_DATA: relative, every component a plain name.
bool ppf_plain_relative(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The directory of a relative path opened below `top` by the kernel, no link followed on the
// way; -1 with errno set when it is missing or the way passes a link.
UniqueFd ppf_parent_beneath(int top, const std::string& relative) {
  const std::string parent = fs::path(relative).parent_path().string();
  if (parent.empty()) return UniqueFd(::dup(top));
  vemocommon::utils::BeneathOptions beneath;
  beneath.flags = O_PATH | O_DIRECTORY;
  beneath.no_symlinks = true;
  return vemocommon::utils::open_beneath(top, parent, beneath);
}

// Renames a script of an unpacked source below its CLIENT_DATA: both names resolved by the
// kernel beneath that directory, no link followed (a link that is the script itself is renamed
// as the link). False (with a warning) when the script is not there or not reachable so.
bool ppf_rename_script(const std::string& clientData, const std::string& from,
                       const std::string& to) {
  const std::string shown = ppf_join(clientData, from);
  UniqueFd top(::open(clientData.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd fromDir = top.get() < 0 ? UniqueFd() : ppf_parent_beneath(top.get(), from);
  const int fromError = errno;
  struct stat st {};
  const std::string fromBase = fs::path(from).filename().string();
  if (fromDir.get() < 0 && fromError != ENOENT && fromError != ENOTDIR) {
    ppf_log().warning("Script file '%s' lies behind a link, not renamed", shown);
    return false;
  }
  if (fromDir.get() < 0 ||
      ::fstatat(fromDir.get(), fromBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ppf_log().warning("Script file '%s' not found", shown);
    return false;
  }
  UniqueFd toDir = ppf_parent_beneath(top.get(), to);
  if (toDir.get() < 0) {
    const int toError = errno;
    if (toError == ENOENT || toError == ENOTDIR)
      OSError::raise_from_errno(toError, ppf_join(clientData, to));
    ppf_log().warning("Script file '%s' would be renamed behind a link, not renamed", shown);
    return false;
  }
  const std::string toBase = fs::path(to).filename().string();
  if (::renameat(fromDir.get(), fromBase.c_str(), toDir.get(), toBase.c_str()) != 0)
    OSError::raise_from_errno(errno, shown);
  return true;
}

bool ppf_word_end(const std::string& text, std::size_t at) {
  return at < text.size() && std::isspace(static_cast<unsigned char>(text[at]));
}

}  // namespace

std::optional<std::string> innerArchiveSortKey(const std::string& name) {
  for (const char* ending : {".cpio.gz", ".tar.gz", ".cpio.bz2", ".tar.bz2", ".cpio", ".tar"}) {
    if (name.size() <= std::strlen(ending) || !name.ends_with(ending)) continue;
    std::string key = name.substr(0, name.size() - std::strlen(ending));
    for (const char* dir : {"VEMO", "CLIENT_DATA", "SERVER_DATA"}) {
      if (!key.starts_with(dir)) continue;
      const std::string_view custom = std::string_view(key).substr(std::strlen(dir));
      if (custom.empty()) return key;
      if (custom.size() < 2 || custom.front() != '.') return std::nullopt;
      for (const char c : custom.substr(1))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
          return std::nullopt;
      return key;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string rewritePackageScript(const std::string& text) {
  if (!text.starts_with("#!")) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const bool boundary =
        i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '/';
    if (boundary && text.compare(i, 6, "python") == 0) {
      std::size_t end = i + 6;
      if (end < text.size() && text[end] == '3' && ppf_word_end(text, end + 1)) ++end;
      if (ppf_word_end(text, end)) {
        out += "vemo-python";
        i = end;
        continue;
      }
    }
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

ProductPackageFile::ProductPackageFile(const std::string& packageFile_,
                                       const std::optional<std::string>& tempDir_) {
  packageFile = fs::absolute(packageFile_).lexically_normal().string();
  if (!ppf_exists(packageFile)) throw OSError("Package file '" + packageFile + "' not found");
  tempDir = fs::absolute(tempDir_.value_or(DEFAULT_TMP_DIR)).lexically_normal().string();
  if (!ppf_is_dir(tempDir)) throw OSError("Temporary directory '" + tempDir + "' not found");
  clientDataUser = Config::constants().VEMOCONFD_USER;
  clientDataGroup = Config::constants().FILE_ADMIN_GROUP;
}

ProductPackageFile::~ProductPackageFile() = default;

// Each object draws a directory of its own; one found in the shared temporary directory (even
// under the name a draw gives) is never used, and one that cleanup() removed is not made again
// under its old name.
const std::string& ProductPackageFile::unpackDir() {
  if (tmpUnpackDir.empty() || !ppf_is_dir(tmpUnpackDir))
    tmpUnpackDir = makeRandomDirectory(tempDir, ".vemo.unpack.", 5, 0700).string();
  return tmpUnpackDir;
}

std::string ProductPackageFile::metadataDir() const { return ppf_join(tmpUnpackDir, "VEMO"); }

void ProductPackageFile::requireReady() const {
  if (!packageControlFile) throw ValueError("Metadata not present");
  if (!clientDataDir) throw ValueError("Client data dir not set");
}

File::Vemo::PackageControlFile* ProductPackageFile::getMetaData(
    const std::optional<std::string>& outputDir) {
  if (packageControlFile && !outputDir) return nullptr;
  bool reading = false;
  try {
    ppf_log().info("Getting meta data from package '%s'", packageFile);
    unpackDir();
    const std::string metaDir = metadataDir();
    fs::create_directories(metaDir);
    ppf_log().debug("Extracting meta data from package '%s' to: '%s'", packageFile, metaDir);
    File::Archive(packageFile)->extract(metaDir, {"VEMO*"});
    std::vector<std::string> archives;
    for (const auto& name : ppf_entries(metaDir)) {
      if (innerArchiveSortKey(name)) {
        ppf_log().debug("Metadata archive found: %s", name);
        archives.push_back(name);
      } else {
        ppf_log().warning("Unknown content in archive: %s", name);
      }
    }
    if (archives.empty()) throw RuntimeError("No metadata archive found");
    if (archives.size() > 2) throw RuntimeError("More than two metadata archives found");
    ppf_sort_inner(archives);
    for (const auto& name : archives)
      File::Archive(ppf_join(metaDir, name))->extract(outputDir.value_or(metaDir));
    if (outputDir) return nullptr;
    std::string control = ppf_join(metaDir, "control.toml");
    if (!ppf_exists(control)) control = ppf_join(metaDir, "control");
    if (!ppf_exists(control))
      throw OSError("No control file found in package metadata archives", ENOENT);
    reading = true;
    packageControlFile.emplace(Value(control));
    packageControlFile->parse();
  } catch (const std::exception& e) {
    ppf_log().error("%s", e.what());
    // A control file that failed to parse is not kept; one read before stays.
    if (reading) packageControlFile.reset();
    cleanupAfterFailure();
    throw RuntimeError("Failed to get metadata from package '" + packageFile + "': " + e.what());
  }
  ppf_log().debug("Got meta data from package '%s'", packageFile);
  return &*packageControlFile;
}

void ProductPackageFile::setClientDataDir(const std::string& dir) {
  clientDataDir = fs::absolute(dir).lexically_normal().string();
  ppf_log().info("Client data dir set to '%s'", *clientDataDir);
}

std::string ProductPackageFile::getProductClientDataDir() const {
  requireReady();
  auto& control = const_cast<File::Vemo::PackageControlFile&>(*packageControlFile);
  return ppf_join(*clientDataDir, forceString(control.getProduct()->getId()));
}

std::vector<std::string> ProductPackageFile::runPreinst(const EnvMap& env) {
  return runPackageScript("preinst", env);
}

std::vector<std::string> ProductPackageFile::runPostinst(const EnvMap& env) {
  return runPackageScript("postinst", env);
}

std::vector<std::string> ProductPackageFile::runPackageScript(const std::string& name,
                                                              const EnvMap& extra) {
  struct Finished {
    const std::string& name;
    ~Finished() { ppf_log().debug("Finished running package script %s", name); }
  } finished{name};
  ppf_log().info("Attempt to run package script %s", name);
  try {
    const std::string productDir = getProductClientDataDir();
    const std::string script = ppf_join(metadataDir(), name);
    struct stat st {};
    if (tmpUnpackDir.empty() || ::lstat(script.c_str(), &st) != 0) {
      ppf_log().info("Package script '%s' not found", script);
      return {};
    }
    // Only a file the package brought is run and given mode 0700, never what a link names.
    if (!S_ISREG(st.st_mode)) throw OSError("Package script '" + script + "' is no regular file");
    const std::string text = ppf_read(script);
    const bool shebang = text.starts_with("#!");
    if (shebang) {
      if (text.find("\r\n") != std::string::npos)
        ppf_log().info("Replacing dos line breaks in %s", name);
      const std::string rewritten = rewritePackageScript(text);
      if (rewritten != text) {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out << rewritten;
        if (!out.flush()) OSError::raise_from_errno(errno ? errno : EIO, script);
      }
    }
    ppf_log().notice("Running package script '%s'", script);
    if (::chmod(script.c_str(), 0700) != 0) OSError::raise_from_errno(errno, script);

    auto& product = *packageControlFile->getProduct();
    EnvMap env;
    env["PRODUCT_ID"] = forceString(product.getId());
    env["PRODUCT_TYPE"] = product.getType();
    env["PRODUCT_VERSION"] = forceString(product.getProductVersion());
    env["PACKAGE_VERSION"] = forceString(product.getPackageVersion());
    env["CLIENT_DATA_DIR"] = productDir;
    for (const auto& [k, v] : extra) env[k] = v;
    std::string shown;
    for (const auto& [k, v] : env) shown += (shown.empty() ? "" : ", ") + k + "=" + v;
    ppf_log().debug("Package script env: %s", shown);

    System::Posix::ExecuteOptions options;
    options.shell = false;
    options.timeout = static_cast<double>(PACKAGE_SCRIPT_TIMEOUT);
    options.env = std::move(env);
    const std::vector<std::string> argv =
        shebang ? std::vector<std::string>{script} : std::vector<std::string>{"sh", script};
    return System::Posix::execute(argv, options).lines;
  } catch (const std::exception& e) {
    ppf_log().error("%s", e.what());
    cleanupAfterFailure();
    throw RuntimeError("Failed to execute package script '" + name + "' of package '" +
                       packageFile + "': " + e.what());
  }
}

void ProductPackageFile::deleteProductClientDataDir() {
  requireReady();
  const std::string id = forceString(packageControlFile->getProduct()->getId());
  if (!ppf_is_dir(*clientDataDir)) return;
  for (const auto& name : ppf_entries(*clientDataDir)) {
    if (vemocommon::types::forceStringLower(Value(name)) !=
        vemocommon::types::forceStringLower(Value(id)))
      continue;
    const std::string path = ppf_join(*clientDataDir, name);
    ppf_log().info("Deleting client data dir '%s'", path);
    removeDirectory(path);
  }
}

void ProductPackageFile::uninstall() {
  ppf_log().info("Uninstalling package");
  deleteProductClientDataDir();
  ppf_log().info("Finished uninstalling package");
}

void ProductPackageFile::extractData() {
  ppf_log().info("Extracting data from package '%s'", packageFile);
  try {
    requireReady();
    clientDataFiles.clear();
    const std::string unpack = unpackDir();
    ppf_log().info("Extracting data from package '%s' to: '%s'", packageFile, unpack);
    File::Archive(packageFile)->extract(unpack, {"CLIENT_DATA*", "SERVER_DATA*"});
    std::vector<std::string> client, server;
    for (const auto& name : ppf_entries(unpack)) {
      if (name.starts_with("VEMO")) continue;
      if (!innerArchiveSortKey(name)) {
        ppf_log().warning("Unknown content in archive: %s", name);
      } else if (name.starts_with("CLIENT_DATA")) {
        ppf_log().debug("Client-data archive found: %s", name);
        client.push_back(name);
      } else if (name.starts_with("SERVER_DATA")) {
        ppf_log().debug("Server-data archive found: %s", name);
        server.push_back(name);
      }
    }
    if (client.empty()) ppf_log().warning("No client-data archive found");
    if (client.size() > 2) throw RuntimeError("More than two client-data archives found");
    if (server.size() > 2) throw RuntimeError("More than two server-data archives found");
    ppf_sort_inner(client);
    ppf_sort_inner(server);
    for (const auto& name : server) {
      ppf_log().info("Extracting server-data archive '%s' to '/'", name);
      File::Archive(ppf_join(unpack, name))->extract(System::rootPath("/"));
    }
    const std::string productDir = getProductClientDataDir();
    struct stat st {};
    if (::lstat(productDir.c_str(), &st) == 0) {
      // The product's data lands in the depot, never where a link there points.
      if (!S_ISDIR(st.st_mode))
        throw OSError("Product client-data directory '" + productDir + "' is no directory");
    } else {
      if (::mkdir(productDir.c_str(), 0770) != 0 || ::chmod(productDir.c_str(), 02770) != 0)
        OSError::raise_from_errno(errno, productDir);
    }
    for (const auto& name : client) {
      ppf_log().info("Extracting client-data archive '%s' to '%s'", name, productDir);
      // The depot's directories keep setgid, so that what is created below them later gets
      // the product's group; files and the server data keep no special bit.
      auto archive = File::Archive(ppf_join(unpack, name));
      archive->setSpecialBits(File::BaseArchive::SpecialBits::DirectorySetgid);
      archive->extract(productDir);
    }
  } catch (const std::exception& e) {
    ppf_log().error("%s", e.what());
    cleanupAfterFailure();
    throw RuntimeError("Failed to extract data from package '" + packageFile + "': " + e.what());
  }
  ppf_log().debug("Finished extracting data from package");
}

const std::vector<std::string>& ProductPackageFile::getClientDataFiles() {
  if (!clientDataFiles.empty()) return clientDataFiles;
  FindFilesOptions options;
  options.followLinks = true;
  clientDataFiles = findFiles(getProductClientDataDir(), options);
  return clientDataFiles;
}

void ProductPackageFile::createPackageContentFile() {
  ppf_log().info("Creating package content file");
  try {
    requireReady();
    const std::string productDir = getProductClientDataDir();
    const std::string name = forceString(packageControlFile->getProduct()->getId()) + ".files";
    File::Vemo::PackageContentFile content(Value(ppf_join(productDir, name)));
    content.setProductClientDataDir(productDir);
    std::vector<std::string> files = getClientDataFiles();
    std::erase(files, name);
    content.setClientDataFiles(files);
    content.generate();
    clientDataFiles = std::move(files);
    clientDataFiles.push_back(name);
  } catch (const std::exception& e) {
    ppf_log().error("%s", e.what());
    cleanupAfterFailure();
    throw RuntimeError("Failed to create package content file of package '" + packageFile +
                       "': " + e.what());
  }
  ppf_log().debug("Finished creating package content file");
}

void ProductPackageFile::setAccessRights() {
  ppf_log().info("Setting access rights of client-data files");
  if (System::platformName() == "windows")
    throw NotImplementedError("setAccessRights not implemented on windows");
  try {
    requireReady();
    // On a depot the files belong to the server daemon's user and the file admins' group: a
    // missing one is named with the command that makes it (not only the failed look-up).
    if (::geteuid() == 0 && !::getpwnam(clientDataUser.c_str()))
      throw RuntimeError("User '" + clientDataUser +
                         "' does not exist; it owns the client-data files of a depot. Create it "
                         "with: useradd --system --no-create-home --shell /bin/false " +
                         clientDataUser);
    if (!::getgrnam(clientDataGroup.c_str()))
      throw RuntimeError("Group '" + clientDataGroup +
                         "' does not exist; the client-data files of a depot belong to it. Create "
                         "it with: groupadd --system " +
                         clientDataGroup);
    using vemocommon::server::FilePermission;
    const int uid = ::geteuid() == 0 ? FilePermission::username_to_uid(clientDataUser) : -1;
    const int gid = FilePermission::groupname_to_gid(clientDataGroup);
    const std::string productDir = getProductClientDataDir();
    UniqueFd top(::open(productDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0 || ::fchown(top.get(), uid, gid) != 0 || ::fchmod(top.get(), 02770) != 0)
      OSError::raise_from_errno(errno, productDir);
    const std::string ids = std::to_string(uid) + ":" + std::to_string(gid);
    for (const auto& rel : getClientDataFiles()) {
      const std::string path = ppf_join(productDir, rel);
      ppf_log().debug("Setting owner of '%s' to '%s:%s'", path, uid, gid);
      // Every step resolved by the kernel below the product's directory without following a
      // link: a package's link to a directory elsewhere never hands its content to the walk.
      const fs::path relative(rel);
      const std::string parent = relative.parent_path().string();
      vemocommon::utils::BeneathOptions beneath;
      beneath.flags = O_PATH | O_DIRECTORY;
      beneath.no_symlinks = true;
      UniqueFd dir = parent.empty() ? UniqueFd(::dup(top.get()))
                                    : vemocommon::utils::open_beneath(top.get(), parent, beneath);
      if (dir.get() < 0) {
        if (errno == ELOOP || errno == EXDEV) {
          ppf_log().debug("'%s' lies behind a link, left alone", path);
          continue;
        }
        OSError::raise_from_errno(errno, path);
      }
      const std::string base = relative.filename().string();
      struct stat st {};
      if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        OSError::raise_from_errno(errno, path);
      if (S_ISLNK(st.st_mode)) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        if (::fchownat(dir.get(), base.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
          throw OSError("Failed to change owner of '" + path + "' to '" + ids +
                        "': " + std::strerror(errno));
        continue;
      }
      UniqueFd entry(
          ::openat(dir.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (entry.get() < 0 || ::fchown(entry.get(), uid, gid) != 0)
        throw OSError("Failed to change owner of '" + path + "' to '" + ids +
                      "': " + std::strerror(errno));
      if (::fstat(entry.get(), &st) != 0)
        throw OSError("Failed to set access rights of '" + path + "': " + std::strerror(errno));
      unsigned mode;
      if (S_ISDIR(st.st_mode)) {
        ppf_log().debug("Setting rights on directory '%s'", path);
        mode = 02770;
      } else {
        ppf_log().debug("Setting rights on file '%s'", path);
        mode = (st.st_mode & 0770) | 0660;
      }
      if (::fchmod(entry.get(), mode) != 0)
        throw OSError("Failed to set access rights of '" + path + "' to '" + std::to_string(mode) +
                      "': " + std::strerror(errno));
    }
  } catch (const std::exception& e) {
    ppf_log().error("%s", e.what());
    cleanupAfterFailure();
    throw RuntimeError("Failed to set access rights of client-data files of package '" +
                       packageFile + "': " + e.what());
  }
  ppf_log().debug("Finished setting access rights of client-data files");
}

void ProductPackageFile::install(const std::string& dir,
                                 bool suppressPackageContentFileGeneration) {
  setClientDataDir(dir);
  getMetaData();
  runPreinst();
  extractData();
  if (!suppressPackageContentFileGeneration) createPackageContentFile();
  setAccessRights();
  runPostinst();
  cleanup();
}

void ProductPackageFile::unpackSource(const std::string& destinationDir,
                                      const std::optional<std::string>& newProductId,
                                      Message::ProgressSubject* progressSubject) {
  const auto report = [&](const std::string& text) {
    if (progressSubject) progressSubject->setMessage(Value(text));
  };
  ppf_log().info("Extracting package source from '%s'", packageFile);
  report("Extracting package source from '" + packageFile + "'");
  try {
    const std::string dest = forceString(Value(destinationDir));
    const std::optional<std::string> newId =
        newProductId ? std::optional(vemocommon::types::forceProductId(Value(*newProductId)))
                     : std::nullopt;
    auto outer = File::Archive(packageFile, std::nullopt, std::nullopt, progressSubject);
    report("Extracting archives");
    const std::string unpack = unpackDir();
    ppf_log().debug("Extracting source from package '%s' to: '%s'", packageFile, unpack);
    outer->extract(unpack);
    for (const auto& name : ppf_entries(unpack)) {
      ppf_log().info("Processing file '%s'", name);
      const auto key = innerArchiveSortKey(name);
      if (!key) {
        if (!name.starts_with("VEMO")) ppf_log().warning("Unknown content in archive: %s", name);
        continue;
      }
      report("Extracting archive " + name);
      const std::string target = ppf_join(dest, *key);
      fs::create_directories(target);
      File::Archive(ppf_join(unpack, name), std::nullopt, std::nullopt, progressSubject)
          ->extract(target);
    }
    if (newId) {
      getMetaData();
      const std::string controlName =
          fs::path(packageControlFile->getFilename()).filename() == "control.toml" ? "control.toml"
                                                                                   : "control";
      auto product = *packageControlFile->getProduct();
      const std::string oldId = forceString(product.getId());
      using Setter = void (vemocommon::objects::Product::*)(const Value&);
      using Getter = const Value& (vemocommon::objects::Product::*)() const;
      using vemocommon::objects::Product;
      const std::pair<Getter, Setter> scripts[] = {
          {&Product::getSetupScript, &Product::setSetupScript},
          {&Product::getUninstallScript, &Product::setUninstallScript},
          {&Product::getUpdateScript, &Product::setUpdateScript},
          {&Product::getAlwaysScript, &Product::setAlwaysScript},
          {&Product::getOnceScript, &Product::setOnceScript},
          {&Product::getCustomScript, &Product::setCustomScript}};
      for (const auto& [get, set] : scripts) {
        const Value& current = (product.*get)();
        if (current.is_null() || forceString(current).empty()) continue;
        const std::string script = forceString(current);
        std::string renamed;
        for (std::size_t i = 0; i < script.size();) {
          if (!oldId.empty() && script.compare(i, oldId.size(), oldId) == 0) {
            renamed += *newId;
            i += oldId.size();
          } else {
            renamed += script[i++];
          }
        }
        // The control file is the package's: its script names may point anywhere.
        if (!ppf_plain_relative(script) || !ppf_plain_relative(renamed)) {
          ppf_log().warning("Script '%s' is no path below CLIENT_DATA, not renamed", script);
          continue;
        }
        if (!ppf_rename_script(ppf_join(dest, "CLIENT_DATA"), script, renamed)) continue;
        (product.*set)(Value(renamed));
      }
      product.setId(Value(*newId));
      packageControlFile->setProduct(product);
      packageControlFile->setFilename(Value(ppf_join(ppf_join(dest, "VEMO"), controlName)));
      packageControlFile->generate();
    }
  } catch (const std::exception& e) {
    ppf_log().info("%s", e.what());
    cleanupAfterFailure();
    throw RuntimeError("Failed to extract package source from '" + packageFile + "': " + e.what());
  }
  ppf_log().debug("Finished extracting package source");
}

void ProductPackageFile::cleanup() {
  ppf_log().info("Cleaning up");
  if (!tmpUnpackDir.empty() && ppf_is_dir(tmpUnpackDir)) removeDirectory(tmpUnpackDir);
  ppf_log().debug("Finished cleaning up");
}

// A failed step's clean-up: its own error is logged, the step's error is the one raised.
void ProductPackageFile::cleanupAfterFailure() {
  try {
    cleanup();
  } catch (const std::exception& e) {
    ppf_log().error("%s", e.what());
  }
}

}  // namespace VEMO::Util::Product
