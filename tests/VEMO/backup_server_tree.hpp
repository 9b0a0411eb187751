// A server's configuration directory for the backup tests: one file backend that the dispatch
// rules use and one they do not, each with its tree beside the configuration, a host key file
// and a temporary directory.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/environment.hpp"

struct BackupServerTree {
  explicit BackupServerTree(const char* name) : temp(name) {
    namespace fs = std::filesystem;
    fs::create_directories(etc / "backends");
    fs::create_directories(etc / "backendManager");
    fs::create_directories(data / "clients");
    fs::create_directories(spare);
    fs::create_directories(tmp);
    support::write_file(etc / "backends" / "file.conf", fileBackendConf(data));
    support::write_file(etc / "backends" / "spare.conf", fileBackendConf(spare));
    support::write_file(etc / "backendManager" / "dispatch.conf", ".* : file\n");
    support::write_file(etc / "pckeys", "srv1.example.org:0123456789abcdef\n");
    support::write_file(data / "clients" / "c1.example.org.ini", "[info]\n");
    support::write_file(spare / "only-spare", "spare\n");
  }

  std::string fileBackendConf(const std::filesystem::path& base) const {
    return "module = 'File'\nconfig = {\"baseDir\": \"" + base.string() +
           "\", \"hostKeyFile\": \"" + (etc / "pckeys").string() +
           "\", \"fileUserName\": \"root\", \"fileGroupName\": \"root\"}\n";
  }

  support::TempDir temp;
  std::filesystem::path dir = temp.path();
  vemocommon::utils::ScopedEnv host{"VEMO_HOST_ID", "srv1.example.org"};
  std::filesystem::path etc = dir / "etc";
  std::filesystem::path data = dir / "var" / "config";
  std::filesystem::path spare = dir / "var" / "spare";
  std::filesystem::path tmp = dir / "tmp";
};
