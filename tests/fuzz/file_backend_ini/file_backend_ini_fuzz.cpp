// libFuzzer target of the file backend's reading of its INI files: the first byte picks the file
// ('c' a client file, 'd' a depot file, 'g' config.ini, 's' a client's software file, 'h' a
// host's hardware file), the rest is its content. Every read of the types that live in that
// file gives objects or one of the errors of the library (a parse error, a missing key, a bad
// packed state, bad JSON, a bad value for the object), never anything else.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "VEMO/Backend/File/file_backend.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

struct FileBackendTree {
  vemo_fuzz::ScratchDir dir;
  vemocommon::utils::ScopedEnv host{"VEMO_HOST_ID", "srv.test.local"};
  std::unique_ptr<VEMO::Backend::FileBackend> backend;
  FileBackendTree() {
    const std::string base = (dir.path() / "config").string();
    backend = std::make_unique<VEMO::Backend::FileBackend>(VEMO::Backend::BackendArgs{
        vemocommon::Map{{"baseDir", vemocommon::Value(base)},
                        {"hostKeyFile", vemocommon::Value((dir.path() / "keys").string())},
                        {"fileUserName", vemocommon::Value(::getpwuid(::geteuid())->pw_name)},
                        {"fileGroupName", vemocommon::Value(::getgrgid(::getegid())->gr_name)}}});
    backend->backend_createBase();
  }
};

}  // namespace

VEMO_FUZZ_TARGET(file_backend_ini) {
  static FileBackendTree tree;
  if (size == 0) return 0;
  const std::string base = tree.backend->baseDir();
  const char kind = static_cast<char>(data[0]);
  std::string path;
  std::vector<const char*> prefixes;
  switch (kind) {
    case 'c':
      path = base + "/clients/c1.test.local.ini";
      prefixes = {"host", "productOnClient", "configState", "productPropertyState"};
      break;
    case 'd':
      path = base + "/depots/srv.test.local.ini";
      prefixes = {"host", "productOnDepot", "configState", "productPropertyState"};
      break;
    case 'g':
      path = base + "/config.ini";
      prefixes = {"config"};
      break;
    case 's':
      path = base + "/audit/c1.test.local.sw";
      prefixes = {"auditSoftwareOnClient"};
      break;
    case 'h':
      path = base + "/audit/c1.test.local.hw";
      prefixes = {"auditHardwareOnHost"};
      break;
    default:
      return 0;
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  for (const char* prefix : prefixes) {
    try {
      tree.backend->getObjectsOf(prefix);
    } catch (const vemocommon::Error&) {
      // The library's own errors are the answer to a bad file.
    }
  }
  std::filesystem::remove(path);
  return 0;
}
