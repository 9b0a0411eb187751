// Staging drivers into an offline Windows tree: reged imports into a SYSTEM hive made by our seed
// writer, hivexget and python3-hivex read the result, a fake reged shows the exit-code rules.
// Integration asks the fake management service (aiohttp) for the driver sources; the depot is a
// second one in front of apache2 mod_dav.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "script_face.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/client/service_peers.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemosystem/inf_file.hpp"
#include "vemosystem/regf_writer.hpp"
#include "vemosystem/windows_driver.hpp"

namespace {

using namespace vemosystem;
namespace fs = std::filesystem;

std::string driver_inf(const std::string& cls, const std::string& service,
                       const std::string& extra = "") {
  return "[Version]\r\nClass = " + cls +
         "\r\nClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider = %Vendor%\r\n"
         "DriverVer = 06/21/2023,10.1.2\r\n[Manufacturer]\r\n%Vendor% = Models, NTamd64\r\n"
         "[Models.NTamd64]\r\n%Desc% = inst, PCI\\VEN_8086&DEV_1234\r\n[inst.NTamd64]\r\n" +
         extra + "[inst.NTamd64.Services]\r\nAddService = " + service +
         ", 2, svc\r\n[svc]\r\nServiceType = 1\r\nStartType = 3\r\nErrorControl = 1\r\n"
         "ServiceBinary = %12%\\" +
         service +
         ".sys\r\n[Strings]\r\nVendor = \"A \"q\" B\\C\"\r\n"
         "Desc = \"Adapter\"\r\n";
}

struct Windows {
  support::TempDir dir{"windows"};
  support::TempDir tmp{"regtmp"};
  vemocommon::utils::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  Windows() {
    fs::create_directories(dir / "System32" / "drivers");
    fs::create_directories(dir / "System32" / "config");
    support::write_file(dir / "System32" / "config" / "SYSTEM", make_seed_hive("ROOT", "SYSTEM"));
  }
  std::string base() const { return dir.path().string(); }
  std::string hive() const { return (dir / "System32" / "config" / "SYSTEM").string(); }
  // A driver directory with its INF and a kernel driver.
  std::string driver(const std::string& name, const std::string& inf_text, const std::string& sys) {
    const auto d = dir / ".." / (fs::path(base()).filename().string() + "-src") / name;
    fs::create_directories(d / "sub");
    support::write_file(d / (name + ".inf"), inf_text);
    support::write_file(d / sys, "driver bytes");
    support::write_file(d / "sub" / "nested.sys", "not copied to drivers");
    sources.push_back(d.parent_path());
    return (d / (name + ".inf")).string();
  }
  ~Windows() {
    for (const auto& s : sources) fs::remove_all(s);
  }
  std::vector<fs::path> sources;
};

std::string driver_hive_value(const std::string& hive, const std::string& key,
                              const std::string& value) {
  const auto r = support::hivexget(hive, key, value);
  return r.status == 0 ? r.out : "<" + r.err + ">";
}

TEST(DriverStore, StagesFilesAndRegistryIntoTheOfflineHive) {
  Windows w;
  const std::string net = w.driver("x", driver_inf("Net", "foo"), "foo.sys");
  const std::string display = w.driver("y", driver_inf("Display", "bar"), "BAR.SYS");
  add_drivers_to_driver_store({net, display}, w.base(), Architecture::X64,
                              std::vector<std::string>{"Net"});
  INFFile inf(net);
  const std::string package = inf.get_driver_database_dir_name(Architecture::X64);
  const std::string key = "\\DriverDatabase\\DriverPackages\\" + package;
  EXPECT_EQ(driver_hive_value(w.hive(), key, "InfName"), "x.inf\n");
  EXPECT_EQ(driver_hive_value(w.hive(), key, "Provider"), "A \"q\" B\\C\n");
  EXPECT_EQ(driver_hive_value(w.hive(), "\\ControlSet001\\Services\\foo", "Start"), "3\n");
  EXPECT_EQ(driver_hive_value(w.hive(), "\\DriverDatabase\\DriverInfFiles\\x.inf", "Active"),
            package + "\n");
  EXPECT_TRUE(fs::exists(w.dir / "System32" / "drivers" / "foo.sys"));
  EXPECT_FALSE(fs::exists(w.dir / "System32" / "drivers" / "nested.sys"));
  EXPECT_TRUE(fs::exists(w.dir / "System32" / "DriverStore" / "FileRepository" / package / "sub" /
                         "nested.sys"));
  // The Display driver was filtered out entirely.
  EXPECT_FALSE(fs::exists(w.dir / "System32" / "drivers" / "BAR.SYS"));
  EXPECT_TRUE(
      driver_hive_value(w.hive(), "\\ControlSet001\\Services\\bar", "Start").starts_with("<"));
  EXPECT_TRUE(fs::is_empty(w.tmp.path()));

  // A second staging of the same package finds its store directory.
  EXPECT_THROW(add_drivers_to_driver_store({net}, w.base(), Architecture::X64),
               vemocommon::OSError);
}

TEST(DriverStore, RegistryErrorsOfOneInfAreLoggedAndSkipped) {
  Windows w;
  support::IsolatedLogger log("vemosystem.windows_driver");
  const std::string bad =
      w.driver("bad", driver_inf("Net", "badsvc", "AddReg = r\r\n[r]\r\nHKXX,,A\r\n"), "bad.sys");
  const std::string good = w.driver("good", driver_inf("Net", "goodsvc"), "good.sys");
  add_drivers_to_driver_store({bad, good}, w.base(), Architecture::X64);
  EXPECT_TRUE(fs::exists(w.dir / "System32" / "drivers" / "bad.sys"));
  EXPECT_TRUE(
      driver_hive_value(w.hive(), "\\ControlSet001\\Services\\badsvc", "Start").starts_with("<"));
  EXPECT_EQ(driver_hive_value(w.hive(), "\\ControlSet001\\Services\\goodsvc", "Start"), "3\n");
  bool logged = false;
  for (const auto& r : log.capture->records)
    logged = logged || (r.get_message().rfind("Root not implemented", 0) == 0 && r.exc_info);
  EXPECT_TRUE(logged);
}

TEST(DriverStore, RegedExitCodesAndNothingToImport) {
  // The fakes first, so that their directory is not in the private TMPDIR of the tree.
  support::FakeTools tools;
  tools.add("reged", {"reged says no\n"}, 1);
  Windows w;
  const std::string net = w.driver("x", driver_inf("Net", "foo"), "foo.sys");
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                [&] { add_drivers_to_driver_store({net}, w.base(), Architecture::X64); }),
            "Failed to add registry entries: reged says no\n");
  EXPECT_TRUE(fs::is_empty(w.tmp.path()));
  const auto calls = tools.calls("reged");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0].rfind(
          "-C -I " + w.hive() + " HKEY_LOCAL_MACHINE\\SYSTEM " + w.tmp.path().string() + "/", 0),
      0u);

  Windows other;
  support::FakeTools none;
  none.add("reged", {""}, 2);
  add_drivers_to_driver_store({other.driver("z", driver_inf("Net", "z"), "z.sys")}, other.base(),
                              Architecture::X64, std::vector<std::string>{"Display"});
  EXPECT_TRUE(none.calls("reged").empty());

  Windows missing;
  fs::remove(missing.dir / "System32" / "drivers");
  EXPECT_THROW(add_drivers_to_driver_store({missing.driver("m", driver_inf("Net", "m"), "m.sys")},
                                           missing.base(), Architecture::X64),
               vemocommon::OSError);
}

// The fake management service answering driver_getSources with the records of a JSON file that
// each test rewrites, and a source tree with one driver and a directory beside it that no
// source may reach.
class IntegrateDrivers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new support::TempDir("driver_certs");
    ca_ = service_peers::make_ca(certs_->path(), "Driver CA");
    server_ = service_peers::make_cert(certs_->path(), ca_, "localhost");
  }
  static void TearDownTestSuite() { delete certs_; }
  IntegrateDrivers() {
    fs::create_directories(src.path() / "base" / "drv" / "sub");
    support::write_file(src.path() / "base" / "drv" / "x.inf", driver_inf("Net", "foo"));
    support::write_file(src.path() / "base" / "drv" / "foo.sys", "driver bytes");
    support::write_file(src.path() / "base" / "drv" / "sub" / "nested.sys", "nested");
    fs::permissions(src.path() / "base" / "drv" / "foo.sys", fs::perms(0640));
    fs::permissions(src.path() / "base" / "drv", fs::perms(0750));
    fs::create_directories(src.path() / "outside");
    support::write_file(src.path() / "outside" / "secret.inf", driver_inf("Net", "secret"));
    sources("[]");
    service = std::make_unique<service_peers::FakeService>(
        tmp.path(), server_,
        std::vector<std::string>{"--driver-sources", (tmp.path() / "sources.json").string()});
  }
  void sources(const std::string& json) { support::write_file(tmp.path() / "sources.json", json); }
  std::unique_ptr<vemocommon::client::ServiceClient> client() {
    vemocommon::client::ServiceClientOptions o;
    o.ca_cert_file = ca_.cert;
    o.connect_timeout = 10;
    o.jsonrpc_create_methods = true;
    auto c =
        std::make_unique<vemocommon::client::ServiceClient>(vemocommon::Value(service->url()), o);
    c->connect();
    return c;
  }
  std::vector<vemocommon::Value> rpc_params() const {
    std::vector<vemocommon::Value> out;
    for (const auto& r : service->records()) {
      const auto* rpc = r.as_map().find("rpc");
      if (rpc && rpc->as_map().at("method").as_text() == "driver_getSources")
        out.push_back(rpc->as_map().at("params"));
    }
    return out;
  }
  std::string base() const { return (src.path() / "base").string(); }

  static support::TempDir* certs_;
  static service_peers::KeyPair ca_, server_;
  support::TempDir tmp{"driver_service"};
  support::TempDir src{"driver_sources"};
  support::TempDir dest{"driver_dest"};
  std::unique_ptr<service_peers::FakeService> service;
};
support::TempDir* IntegrateDrivers::certs_ = nullptr;
service_peers::KeyPair IntegrateDrivers::ca_, IntegrateDrivers::server_;

std::string driver_source(const std::string& binary, const std::string& access,
                          const std::string& url, const std::string& inf_file) {
  return R"({"binary_type": ")" + binary + R"(", "access_type": ")" + access +
         R"(", "operation_type": "recursive_copy", "url": ")" + url +
         R"(", "information": {"inf_file": ")" + inf_file + R"("}})";
}

TEST_F(IntegrateDrivers, ProbeCopiesOnlyTheAcceptedSourceAndStagesIt) {
  sources("[" + driver_source("windows_driver", "share", "/drv", "x.inf") + ", " +
          driver_source("windows_driver", "depot", "/drv", "x.inf") + ", " +
          driver_source("firmware", "depot", "/drv", "x.inf") + ", " +
          driver_source("windows_driver", "depot", "/drv/../../outside", "secret.inf") + "]");
  Windows w;
  const fs::path d = dest / "D";
  const auto r = service_peers::run_probe({"drivers",      "integrate",
                                           "--service",    service->url(),
                                           "--ca-file",    ca_.cert,
                                           "--source",     base(),
                                           "--dest",       d.string(),
                                           "--product",    "prod1",
                                           "--client",     "client1.example.org",
                                           "--arch",       "x64",
                                           "--os-version", "10.0",
                                           "--classes",    "Net",
                                           "--windows",    w.base()});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::vector<std::string> numbered;
  for (const auto& e : fs::directory_iterator(d)) numbered.push_back(e.path().filename().string());
  EXPECT_EQ(numbered, std::vector<std::string>{"1"});
  const fs::path drv = src.path() / "base" / "drv";
  for (const char* rel : {"x.inf", "foo.sys", "sub/nested.sys"}) {
    EXPECT_EQ(support::read_file(d / "1" / rel), support::read_file(drv / rel)) << rel;
    EXPECT_EQ(fs::last_write_time(d / "1" / rel), fs::last_write_time(drv / rel)) << rel;
  }
  EXPECT_EQ(fs::status(d / "1" / "foo.sys").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(d / "1").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::last_write_time(d / "1"), fs::last_write_time(drv));
  ASSERT_EQ(rpc_params().size(), 1u);
  EXPECT_EQ(rpc_params()[0].display(), "['prod1', 'client1.example.org', 'x64', '10.0']");
  // The staged copy is the numbered one.
  INFFile inf((d / "1" / "x.inf").string());
  const std::string key =
      "\\DriverDatabase\\DriverPackages\\" + inf.get_driver_database_dir_name(Architecture::X64);
  EXPECT_EQ(driver_hive_value(w.hive(), key, "InfName"), "x.inf\n");
  EXPECT_TRUE(
      driver_hive_value(w.hive(), "\\ControlSet001\\Services\\secret", "Start").starts_with("<"));
  EXPECT_TRUE(fs::is_empty(w.tmp.path()));
}

TEST_F(IntegrateDrivers, NamesFromTheServiceNeverLeadOutside) {
  support::IsolatedLogger log("vemosystem.windows_driver");
  // Sources 1-3 are copied; only the third lists its INF; the last source is refused.
  sources("[" +
          driver_source("windows_driver", "depot", "/nope/../drv", "../../outside/secret.inf") +
          ", " + driver_source("windows_driver", "depot", "drv", "/etc/x.inf") + ", " +
          driver_source("windows_driver", "depot", "//drv/", "sub/../x.inf") + ", " +
          driver_source("windows_driver", "depot", "drv/../..", "outside/secret.inf") + ", " +
          R"({"binary_type": "windows_driver", "access_type": "depot", )"
          R"("operation_type": "recursive_copy", "url": "/drv"}])");
  Windows w;
  auto c = client();
  const fs::path d = dest / "D";
  integrate_windows_drivers(*c, base(), d.string(), "p", "c", Architecture::X64, std::nullopt,
                            nullptr, std::vector<std::string>{"Net"}, w.base());
  for (const char* n : {"1", "2", "3", "4"}) EXPECT_TRUE(fs::exists(d / n / "x.inf")) << n;
  EXPECT_FALSE(fs::exists(d / "5"));
  // One INF staged: a second listed copy of the same package would find its store directory.
  std::size_t store_entries = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator(w.dir / "System32" / "DriverStore" / "FileRepository"))
    ++store_entries;
  EXPECT_EQ(store_entries, 1u);
  std::vector<std::string> errors;
  for (const auto& rec : log.capture->records)
    if (rec.levelno == vemocommon::logging::ERROR) errors.push_back(rec.get_message());
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].find("leads outside"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("leads outside"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("leads outside"), std::string::npos) << errors[2];
  EXPECT_EQ(errors[3].rfind("No INF file information found for driver source: {", 0), 0u);
}

TEST_F(IntegrateDrivers, BadRecordsAndArgumentsFailBeforeAnythingIsCopied) {
  auto c = client();
  const fs::path d = dest / "D";
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
              integrate_windows_drivers(*c, base(), d.string(), "p", "c", Architecture::X64,
                                        std::nullopt, nullptr, std::vector<std::string>{"Net"});
            }),
            "windows_base_path must be provided if add_driver_classes_to_driver_store is "
            "specified");
  EXPECT_TRUE(rpc_params().empty());
  const std::string good = driver_source("windows_driver", "depot", "/drv", "x.inf");
  for (const std::string& bad :
       {std::string(R"({"binary_type": "windows_driver", "access_type": "depot", "url": "/drv"})"),
        good.substr(0, good.size() - 1) + R"(, "extra": 1})"}) {
    sources("[" + good + ", " + bad + "]");
    EXPECT_THROW(integrate_windows_drivers(*c, base(), d.string(), "p", "c", Architecture::X64),
                 vemocommon::ValueError)
        << bad;
    EXPECT_FALSE(fs::exists(d / "1")) << bad;
  }
  const auto record = BinarySource::from_value(vemocommon::utils::json_decode(good));
  EXPECT_EQ(record.as_dict(), vemocommon::utils::json_decode(good));
}

// A depot: a second fake service in front of apache2 mod_dav, whose tree holds the driver under
// depot/drv, and a directory beside the source base that no source may reach.
class DepotDrivers : public IntegrateDrivers {
 protected:
  DepotDrivers() {
    const fs::path drv = dav / "root" / "depot" / "drv";
    fs::create_directories(drv / "sub");
    fs::create_directories(dav / "root" / "outside");
    support::write_file(drv / "x.inf", driver_inf("Net", "foo"));
    support::write_file(drv / "foo.sys", "driver bytes");
    support::write_file(drv / "sub" / "nested.sys", "nested");
    support::write_file(dav / "root" / "outside" / "secret.inf", driver_inf("Net", "secret"));
    apache = std::make_unique<service_peers::Apache>(dav / "apache", dav / "root");
    depot = std::make_unique<service_peers::FakeService>(
        dav.path(), server_, std::vector<std::string>{"--dav-backend", apache->url()}, "depot");
    sources("[" + driver_source("windows_driver", "depot", "/drv", "x.inf") + ", " +
            driver_source("windows_driver", "depot", "/drv/../../outside", "secret.inf") + "]");
  }
  // Only the accepted source, numbered 1, holds the depot's files; the staged driver is its INF.
  void expect_downloaded_and_staged(const fs::path& d, const Windows& w) {
    std::vector<std::string> numbered;
    for (const auto& e : fs::directory_iterator(d))
      numbered.push_back(e.path().filename().string());
    EXPECT_EQ(numbered, std::vector<std::string>{"1"});
    const fs::path drv = dav / "root" / "depot" / "drv";
    for (const char* rel : {"x.inf", "foo.sys", "sub/nested.sys"})
      EXPECT_EQ(support::read_file(d / "1" / rel), support::read_file(drv / rel)) << rel;
    bool fetched = false;
    for (const auto& line : depot->request_lines()) {
      EXPECT_EQ(line.find("outside"), std::string::npos) << line;
      fetched = fetched || line == "GET /depot/drv/foo.sys";
    }
    EXPECT_TRUE(fetched);
    INFFile inf((d / "1" / "x.inf").string());
    EXPECT_EQ(driver_hive_value(w.hive(),
                                "\\DriverDatabase\\DriverPackages\\" +
                                    inf.get_driver_database_dir_name(Architecture::X64),
                                "InfName"),
              "x.inf\n");
    EXPECT_EQ(support::read_file(w.dir / "System32" / "drivers" / "foo.sys"), "driver bytes");
    // No registry file is left behind (a script's interpreter may keep files of its own there).
    for (const auto& e : fs::directory_iterator(w.tmp.path()))
      EXPECT_NE(e.path().extension(), ".reg") << e.path();
    ASSERT_EQ(rpc_params().size(), 1u);
    EXPECT_EQ(rpc_params()[0].display(), "['prod1', 'client1.example.org', 'x64', '10.0']");
  }
  std::unique_ptr<vemocommon::client::ServiceClient> depot_client() {
    vemocommon::client::ServiceClientOptions o;
    o.ca_cert_file = ca_.cert;
    o.connect_timeout = 10;
    auto c =
        std::make_unique<vemocommon::client::ServiceClient>(vemocommon::Value(depot->url()), o);
    c->connect();
    return c;
  }

  // The server's own user must reach its document root.
  support::TempDir dav{"driver_depot", support::Reach::everyone};
  std::unique_ptr<service_peers::Apache> apache;
  std::unique_ptr<service_peers::FakeService> depot;
};

TEST_F(DepotDrivers, SourcesAreDownloadedFromTheDepot) {
  Windows w;
  auto c = client();
  auto from = depot_client();
  const fs::path d = dest / "D";
  integrate_windows_drivers(*c, "/depot", d.string(), "prod1", "client1.example.org",
                            Architecture::X64, "10.0", from.get(), std::vector<std::string>{"Net"},
                            w.base());
  expect_downloaded_and_staged(d, w);
}

TEST_F(DepotDrivers, ScriptsIntegrateWithTheirOwnServiceClients) {
  Windows w;
  support::TempDir work("driver_face");
  const fs::path d = dest / "D";
  const auto done = script_face::run("windows_driver_face.py", work.path(),
                                     {{"SERVICE_URL", service->url()},
                                      {"DEPOT_URL", depot->url()},
                                      {"CA_FILE", ca_.cert},
                                      {"DEST", d.string()},
                                      {"WINDOWS", w.base()},
                                      {"TMPDIR", w.tmp.path().string()}});
  ASSERT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("windows_driver face ok\n"), std::string::npos) << done.out;
  expect_downloaded_and_staged(d, w);
}

}  // namespace
