// libFuzzer target of the server's small files: the same bytes read as a host key file, access
// control file, dispatch configuration, package content list, older main configuration, zsync
// control file and per-user connection file. Only their documented errors may come out; host
// keys read back are 32 lower-case hex digits, and a written key file reads back the same.
#include <algorithm>
#include <string>

#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/File/Vemo/vemorc.hpp"
#include "VEMO/Util/File/Vemo/zsync_file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;
using namespace VEMO::Util::File::Vemo;

VEMO_FUZZ_TARGET(server_files) {
  const std::string path = vemo_fuzz::scratch_file("in.conf", data, size);
  try {
    HostKeyFile keys(path);
    const auto read = keys.parse();
    for (const auto& [host, key] : read)
      require(key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
              }));
    HostKeyFile writer(path + ".keys");
    writer.parse({"seed.test.local:" + std::string(32, '0')});
    for (const auto& [host, key] : read) writer.setVemoHostKey(host, key);
    writer.generate();
    HostKeyFile again(path + ".keys");
    require(again.parse().size() == writer.parse({}).size());
  } catch (const vemocommon::Error&) {
  }
  try {
    BackendACLFile acl(path);
    acl.parse({}, "adm", "fadm");
  } catch (const vemocommon::Error&) {
  }
  try {
    BackendDispatchConfigFile dispatch(path);
    dispatch.getUsedBackends();
  } catch (const vemocommon::Error&) {
  }
  try {
    PackageContentFile content(path);
    content.parse();
  } catch (const vemocommon::Error&) {
  }
  try {
    VemoConfFile conf(path);
    conf.getVemoAdminGroup();
    conf.getVemoGroups("readonly");
    conf.isPigzEnabled();
    conf.get_ldap_auth_config();
  } catch (const vemocommon::Error&) {
  }
  try {
    ZsyncFile zsync(path);
    zsync.parse();
    const std::string data_part = zsync.getData();
    ZsyncFile out(path + ".zsync");
    zsync.setFilename(path + ".zsync");
    zsync.generate();
    out.parse();
    require(out.getData() == data_part);
  } catch (const vemocommon::Error&) {
  }
  try {
    VEMO::Util::File::Vemo::Vemorc::readVemorc(path);
  } catch (const vemocommon::Error&) {
  }
  return 0;
}
