#include "VEMO/Backend/Depotserver/depotserver.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VEMO/Backend/Depotserver/rsync_files.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "VEMO/Util/Product/product_package_source.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/package/side_files.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Backend {

using vemocommon::BackendIOError;
using vemocommon::BackendMissingDataError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::UniqueFd;
namespace fs = std::filesystem;
namespace types = vemocommon::types;

namespace {

auto& depot_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string depot_error_text(const std::exception& e) { return vemocommon::error_text(e); }

std::string depot_without_file_scheme(std::string url) {
  for (std::size_t at; (at = url.find("file://")) != std::string::npos;) url.erase(at, 7);
  return url;
}

// Two names of one file: the same path once made absolute and normal, or one inode.
bool depot_same_file(const std::string& a, const std::string& b) {
  const fs::path pa = fs::absolute(a).lexically_normal();
  const fs::path pb = fs::absolute(b).lexically_normal();
  if (pa == pb) return true;
  struct stat sa {
  }, sb{};
  return ::stat(pa.c_str(), &sa) == 0 && ::stat(pb.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The signature as bytes: raw bytes as they are, text as the Base64 that the signature method
// hands out (line feeds allowed), so a remote caller can pass back what it got.
std::string depot_signature_bytes(const Value& signature) {
  if (signature.is_bytes()) return signature.as_bytes().data;
  if (!signature.is_text()) throw vemocommon::TypeError("signature must be bytes or Base64 text");
  std::string text;
  for (char c : signature.as_text())
    if (c != '\n' && c != '\r' && c != ' ') text += c;
  return vemocommon::utils::base64_decode(text);
}

std::string depot_base64_lines(const std::string& data) {
  const std::string encoded = vemocommon::utils::base64_encode(data);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 + 1);
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    out.append(encoded, at, 76);
    out += '\n';
  }
  return out;
}

}  // namespace

const MethodTable& DepotserverBackend::methodTable() {
  static const MethodTable table = [] {
    using Self = DepotserverBackend;
    MethodTable t(Backend::methodTable());
    t.add<&Self::depot_getHostRSAPublicKey>("depot_getHostRSAPublicKey")
        .add<&Self::depot_getMD5Sum>("depot_getMD5Sum",
                                     {{"filename"}, {"forceCalculation", Value(false)}})
        .add<&Self::depot_librsyncSignature>("depot_librsyncSignature", {{"filename"}})
        .add<&Self::depot_librsyncDeltaFile>("depot_librsyncDeltaFile",
                                             {{"filename"}, {"signature"}, {"deltafile"}})
        .add<&Self::depot_librsyncPatchFile>("depot_librsyncPatchFile",
                                             {{"oldfile"}, {"deltafile"}, {"newfile"}})
        .add<&Self::depot_getDiskSpaceUsage>("depot_getDiskSpaceUsage", {{"path"}})
        .add<&Self::depot_installPackage>("depot_installPackage",
                                          {{"filename"},
                                           {"force", Value(false)},
                                           {"propertyDefaultValues", Value(Map{})},
                                           {"tempDir", Value()},
                                           {"forceProductId", Value()},
                                           {"suppressPackageContentFileGeneration", Value(false)}})
        .add<&Self::depot_uninstallPackage>(
            "depot_uninstallPackage",
            {{"productId"}, {"force", Value(false)}, {"deleteFiles", Value(true)}})
        .add<&Self::depot_createPackageContentFile>("depot_createPackageContentFile",
                                                    {{"productId"}})
        .add<&Self::depot_createMd5SumFile>("depot_createMd5SumFile",
                                            {{"filename"}, {"md5sumFilename"}})
        .add<&Self::depot_createZsyncFile>("depot_createZsyncFile",
                                           {{"filename"}, {"zsyncFilename"}})
        .add<&Self::workbench_buildPackage>("workbench_buildPackage", {{"package_dir"}})
        .add<&Self::workbench_installPackage>("workbench_installPackage",
                                              {{"package_file_or_dir"}});
    return t;
  }();
  return table;
}

DepotserverBackend::DepotserverBackend(Backend* backend, const BackendArgs& args)
    : ExtendedBackend(backend, true, args) {
  // The base's constructor could not see this class's own methods yet.
  _createInstanceMethods();
  depotId_ = types::forceHostId(Value(Util::getfqdn()));
  const Value idents =
      plain_value(context().call("host_getIdents", {}, {{"id", Node(Value(depotId_))}}));
  if (!idents.is_list() || idents.as_list().empty())
    throw BackendMissingDataError("Depot '" + depotId_ + "' not found in backend");
  packageManager_ = std::make_unique<DepotserverPackageManager>(this);
}

DepotserverBackend::~DepotserverBackend() = default;

ObjectPtr DepotserverBackend::depotRecord() {
  const auto hosts = context().getObjectsOf("host", {}, Map{{"id", Value(depotId_)}});
  if (hosts.empty()) throw BackendMissingDataError("Depot '" + depotId_ + "' not found in backend");
  return hosts.front();
}

std::string DepotserverBackend::depotDirectory() {
  return depot_without_file_scheme(types::forceUnicode(depotRecord()->get("depotLocalUrl")));
}

std::string DepotserverBackend::workbenchDirectory() {
  return depot_without_file_scheme(types::forceUnicode(depotRecord()->get("workbenchLocalUrl")));
}

void DepotserverBackend::setGroupAndMode(const std::string& path) {
  const std::string group = fileAdminGroup ? *fileAdminGroup : Config::constants().FILE_ADMIN_GROUP;
  const struct group* entry = ::getgrnam(group.c_str());
  if (!entry) throw vemocommon::KeyError("getgrnam(): name not found: '" + group + "'");
  // Not through a link that took the file's place since it was written.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::fchown(fd.get(), uid_t(-1), entry->gr_gid) != 0 ||
      ::fchmod(fd.get(), 0660) != 0)
    vemocommon::OSError::raise_from_errno(errno, path);
}

std::string DepotserverBackend::depot_getHostRSAPublicKey() {
  std::ifstream in(sshRsaPublicKeyFile, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno, sshRsaPublicKeyFile);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DepotserverBackend::depot_getMD5Sum(const std::string& filename,
                                                const Value& forceCalculation) {
  try {
    std::string checksum;
    if (!types::forceBool(forceCalculation)) {
      const std::string md5File = filename + ".md5";
      std::ifstream in(md5File, std::ios::binary);
      if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        checksum = text.str();
        if (!checksum.empty()) depot_log().info("Using pre-calculated MD5sum from '%s'.", md5File);
      }
    }
    if (checksum.empty()) checksum = vemocommon::package::md5sum(filename);
    depot_log().info("MD5sum of file '%s' is '%s'", filename, checksum);
    return checksum;
  } catch (const std::exception& e) {
    throw BackendIOError("Failed to get md5sum: " + depot_error_text(e));
  }
}

std::string DepotserverBackend::depot_librsyncSignature(const std::string& filename) {
  try {
    return depot_base64_lines(rsync::file_signature(filename));
  } catch (const std::exception& e) {
    throw BackendIOError("Failed to get librsync signature: " + depot_error_text(e));
  }
}

void DepotserverBackend::depot_librsyncDeltaFile(const std::string& filename,
                                                 const Value& signature,
                                                 const std::string& deltafile) {
  try {
    if (depot_same_file(filename, deltafile))
      throw vemocommon::ValueError("filename and deltafile are the same file");
    rsync::file_delta(depot_signature_bytes(signature), filename, deltafile);
  } catch (const std::exception& e) {
    throw BackendIOError("Failed to create librsync delta file: " + depot_error_text(e));
  }
}

void DepotserverBackend::depot_librsyncPatchFile(const std::string& oldfile,
                                                 const std::string& deltafile,
                                                 const std::string& newfile) {
  try {
    if (depot_same_file(oldfile, newfile))
      throw vemocommon::ValueError("oldfile and newfile are the same file");
    if (depot_same_file(deltafile, newfile))
      throw vemocommon::ValueError("deltafile and newfile are the same file");
    if (depot_same_file(deltafile, oldfile))
      throw vemocommon::ValueError("oldfile and deltafile are the same file");
    rsync::file_patch(oldfile, deltafile, newfile);
  } catch (const std::exception& e) {
    throw BackendIOError("Failed to patch file: " + depot_error_text(e));
  }
}

Map DepotserverBackend::depot_getDiskSpaceUsage(const std::string& path) {
  try {
    return System::Posix::getDiskSpaceUsage(Value(path));
  } catch (const std::exception& e) {
    throw BackendIOError("Failed to get disk space usage: " + depot_error_text(e));
  }
}

void DepotserverBackend::depot_installPackage(const Value& filename, const Value& force,
                                              const Value& propertyDefaultValues,
                                              const Value& tempDir, const Value& forceProductId,
                                              const Value& suppressPackageContentFileGeneration) {
  const vemocommon::logging::log_context scope(Value(Map{{"instance", Value("package_install")}}),
                                               false);
  packageManager_->installPackage(
      filename, force, propertyDefaultValues.is_null() ? Value(Map{}) : propertyDefaultValues,
      tempDir, forceProductId, suppressPackageContentFileGeneration);
}

void DepotserverBackend::depot_uninstallPackage(const Value& productId, const Value& force,
                                                const Value& deleteFiles) {
  packageManager_->uninstallPackage(productId, force, deleteFiles);
}

void DepotserverBackend::depot_createPackageContentFile(const Value& productId) {
  const std::string product = types::forceUnicode(productId);
  const std::string productPath = (fs::path(depotDirectory()) / product).string();
  std::error_code ec;
  if (!fs::is_directory(productPath, ec))
    throw BackendIOError("Product dir '" + productPath + "' not found");
  depot_log().notice("Creating package content file '%s'",
                     (fs::path(productPath) / (product + ".files")).string());
  // The list is named after the directory, which is named after the product; an older list is
  // deleted first so it never lists itself.
  const fs::path written = vemocommon::package::create_package_content_file(productPath);
  setGroupAndMode(written.string());
}

void DepotserverBackend::depot_createMd5SumFile(const std::string& filename,
                                                const std::string& md5sumFilename) {
  std::error_code ec;
  if (!fs::exists(filename, ec)) throw BackendIOError("File not found: " + filename);
  depot_log().info("Creating md5sum file '%s'", md5sumFilename);
  vemocommon::package::create_package_md5_file(filename, fs::path(md5sumFilename));
  setGroupAndMode(md5sumFilename);
}

void DepotserverBackend::depot_createZsyncFile(const std::string& filename,
                                               const std::string& zsyncFilename) {
  std::error_code ec;
  if (!fs::exists(filename, ec)) throw BackendIOError("File not found: " + filename);
  depot_log().info("Creating zsync file '%s'", zsyncFilename);
  vemocommon::package::create_package_zsync_file(filename, fs::path(zsyncFilename));
  setGroupAndMode(zsyncFilename);
}

// The path inside the workbench, with links and "." and ".." resolved by the kernel beneath the
// workbench directory: a link or ".." that leads out fails to open instead of being judged by
// its text. A path that does not exist (yet) is answered by its lexical form.
std::string DepotserverBackend::workbenchPath(const std::string& given, const char* what) {
  const fs::path workbench = fs::absolute(workbenchDirectory()).lexically_normal();
  fs::path candidate(given);
  if (candidate.is_relative()) candidate = workbench / candidate;
  candidate = candidate.lexically_normal();
  const auto refuse = [&](const fs::path& shown) {
    throw vemocommon::ValueError(std::string("Invalid ") + what + " '" + shown.string() + "'");
  };
  const fs::path relative = candidate.lexically_relative(workbench);
  if (relative.empty() || *relative.begin() == "..") refuse(candidate);
  UniqueFd top(::open(workbench.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) vemocommon::OSError::raise_from_errno(errno, workbench.string());
  // Resolved from the caller's own text, so a ".." through a link is the kernel's to judge.
  fs::path beneath(given);
  if (beneath.is_absolute()) beneath = relative;
  vemocommon::utils::BeneathOptions options;
  options.flags = O_PATH;
  UniqueFd target = vemocommon::utils::open_beneath(top.get(), beneath.string(), options);
  if (target.get() < 0) {
    if (errno == ENOENT) return candidate.string();
    if (errno == EXDEV || errno == ELOOP) refuse(candidate);
    vemocommon::OSError::raise_from_errno(errno, candidate.string());
  }
  std::error_code ec;
  const fs::path resolved = fs::read_symlink("/proc/self/fd/" + std::to_string(target.get()), ec);
  if (ec) vemocommon::OSError::raise_from_errno(ec.value(), candidate.string());
  return resolved.string();
}

std::string DepotserverBackend::workbench_buildPackage(const std::string& package_dir) {
  const std::string packagePath = workbenchPath(package_dir, "package dir");
  std::error_code ec;
  if (!fs::is_directory(packagePath, ec))
    throw BackendIOError("Package source dir '" + packagePath + "' does not exist");
  Util::Product::ProductPackageSource source(packagePath, std::nullopt, std::nullopt, false,
                                             packagePath, "tar", "gzip", false);
  std::string package;
  try {
    package = source.pack();
  } catch (...) {
    source.cleanup();
    throw;
  }
  source.cleanup();
  depot_createMd5SumFile(package, package + ".md5");
  depot_createZsyncFile(package, package + ".zsync");
  for (const std::string& file : {package, package + ".md5", package + ".zsync"}) {
    try {
      setGroupAndMode(file);
    } catch (const std::exception& e) {
      depot_log().warning("%s", depot_error_text(e));
    }
  }
  return package;
}

void DepotserverBackend::workbench_installPackage(const std::string& package_file_or_dir) {
  std::string packagePath = workbenchPath(package_file_or_dir, "package file");
  std::error_code ec;
  if (fs::is_directory(packagePath, ec)) packagePath = workbench_buildPackage(packagePath);
  depot_installPackage(Value(packagePath), Value(false), Value(Map{}), Value(), Value(),
                       Value(false));
}

}  // namespace VEMO::Backend
