// A file backend over a fresh tree of its own, for the tests that run the same cases over every
// storage backend: the owner and group are the test's own user, the server id comes from
// VEMO_HOST_ID (set by the caller), the tree is made by backend_createBase.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "VEMO/Backend/File/file_backend.hpp"

namespace support {

inline std::unique_ptr<VEMO::Backend::FileBackend> fileBackendTree(
    const std::filesystem::path& dir, const vemocommon::Map& extra = {}) {
  VEMO::Backend::BackendArgs args;
  args.options =
      vemocommon::Map{{"baseDir", vemocommon::Value((dir / "config").string())},
                      {"hostKeyFile", vemocommon::Value((dir / "pckeys").string())},
                      {"fileUserName", vemocommon::Value(::getpwuid(::geteuid())->pw_name)},
                      {"fileGroupName", vemocommon::Value(::getgrgid(::getegid())->gr_name)}};
  args.options.update(extra);
  auto backend = std::make_unique<VEMO::Backend::FileBackend>(args);
  backend->backend_createBase();
  return backend;
}

}  // namespace support
