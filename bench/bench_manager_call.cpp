// A method called through the backend manager's whole default stack over the file backend
// (dispatcher, API layer, both host-control layers, extender; with a request's access control
// as well) beside the same call on the file backend itself: backend_info, and host_getObjects
// for one host id among 200 clients.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/Manager/authentication.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;

// One admin, checked without PAM: the figures are the layers', not the authentication's.
struct BenchUsers : AuthenticationModule {
  std::unique_ptr<AuthenticationModule> get_instance() const override {
    return std::make_unique<BenchUsers>();
  }
  void authenticate(const std::string& u, const std::string& p) override {
    if (u != "admin" || p != "secret")
      throw vemocommon::BackendAuthenticationError("Authentication failure");
  }
  GroupNames get_groupnames(const std::string&) override { return {"vemoadmin"}; }
  std::string get_admin_groupname() override { return "vemoadmin"; }
  GroupNames get_read_only_groupnames() override { return {}; }
};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file backend tree with 200 clients and the configuration files of a default stack.
struct Setup {
  Setup() : host_id("VEMO_HOST_ID", "depot.example.org") {
    std::string tmpl = (fs::temp_directory_path() / "bench_manager_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw vemocommon::OSError("mkdtemp failed");
    dir = tmpl;
    fs::create_directories(dir / "backends");
    fs::create_directories(dir / "extend.d");
    const passwd* me = ::getpwuid(::geteuid());
    const std::string user = me ? me->pw_name : "root";
    const std::string group = ::getgrgid(::getegid()) ? ::getgrgid(::getegid())->gr_name : "root";
    file_options = Map{{"baseDir", Value((dir / "file").string())},
                       {"hostKeyFile", Value((dir / "file" / "pckeys").string())},
                       {"fileUserName", Value(user)},
                       {"fileGroupName", Value(group)}};
    write(dir / "backends" / "file.conf",
          "module = 'File'\nconfig = {'baseDir': '" + (dir / "file").string() +
              "', 'hostKeyFile': '" + (dir / "file" / "pckeys").string() + "', 'fileUserName': '" +
              user + "', 'fileGroupName': '" + group + "'}\n");
    write(dir / "backends" / "hostcontrol.conf", "module = 'HostControl'\nconfig = {}\n");
    write(dir / "dispatch.conf", ".* : file\n");
    FileBackend file(BackendArgs{file_options});
    file.backend_createBase();
    for (int i = 0; i < 200; ++i)
      file.call("host_insertObject",
                {Value(Map{{"type", Value("VemoClient")},
                           {"id", Value("c" + std::to_string(i) + ".example.org")}})});
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Map managerOptions() const {
    return Map{{"dispatchConfigFile", Value((dir / "dispatch.conf").string())},
               {"backendConfigDir", Value((dir / "backends").string())},
               {"extensionConfigDir", Value((dir / "extend.d").string())}};
  }
  vemocommon::utils::ScopedEnv host_id;
  fs::path dir;
  Map file_options;
};

Setup& setup() {
  static Setup s;
  return s;
}

// 0: the file backend; 1: the manager's default stack; 2: a request's stack with access control.
std::unique_ptr<Backend> stack(int kind) {
  if (kind == 0) return std::make_unique<FileBackend>(BackendArgs{setup().file_options});
  ManagerArgs args;
  args.auth_module = std::make_shared<BenchUsers>();
  if (kind == 1) {
    args.options = setup().managerOptions();
    return std::make_unique<BackendManager>(args);
  }
  return backendManagerFactory("admin", "secret", (setup().dir / "dispatch.conf").string(),
                               (setup().dir / "backends").string(),
                               (setup().dir / "extend.d").string(), "", "", {}, nullptr, args);
}

const char* const kStackNames[] = {"file backend", "default stack", "request stack"};

void BM_BackendInfo(benchmark::State& state) {
  auto top = stack(static_cast<int>(state.range(0)));
  state.SetLabel(kStackNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(top->call("backend_info"));
}
BENCHMARK(BM_BackendInfo)->Arg(0)->Arg(1)->Arg(2);

void BM_HostGetObjectsById(benchmark::State& state) {
  auto top = stack(static_cast<int>(state.range(0)));
  state.SetLabel(kStackNames[state.range(0)]);
  const CallKwargs filter{{"id", Node(Value("c17.example.org"))}};
  if (node_list(top->call("host_getObjects", {}, filter)).size() != 1)
    return state.SkipWithError("host_getObjects found no single host");
  for (auto _ : state) benchmark::DoNotOptimize(top->call("host_getObjects", {}, filter));
}
BENCHMARK(BM_HostGetObjectsById)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
