// The file backend over small trees in a scratch directory: layout and rights, the attribute
// mapping with its escaping, the generic read/write/delete with their traps, the object
// families and the inventory files. Files are also read by independent INI readers (crudini,
// Python's configparser).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "VEMO/Backend/File/file_backend.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/file_backend_tree.hpp"
#include "support/side_by_side.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_decode;
namespace fs = std::filesystem;

const std::string FB_SERVER = "srv.test.local";
const std::string HWAUDIT = std::string(VEMO_SOURCE_DIR) + "/tests/VEMO/data/hwaudit";

std::string me() { return ::getpwuid(::geteuid())->pw_name; }
std::string my_group() { return ::getgrgid(::getegid())->gr_name; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void spit(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
unsigned mode_of(const fs::path& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

Value json(const std::string& text) { return json_decode(text); }

class FileBackendTest : public ::testing::Test {
 protected:
  FileBackendTest() : host_id_("VEMO_HOST_ID", FB_SERVER) {}
  void SetUp() override { backend_ = make(); }
  std::unique_ptr<FileBackend> make(Map extra = {}) {
    extra.set("auditHardwareConfigFile", Value(HWAUDIT + "/vemohwaudit.conf"));
    return support::fileBackendTree(dir_.path(), extra);
  }
  fs::path base() const { return dir_ / "config"; }
  Value call(const std::string& method, std::vector<Value> args = {}, Map kwargs = {}) {
    CallArgs a;
    for (auto& v : args) a.push_back(Node(v));
    CallKwargs k;
    for (const auto& [key, v] : kwargs) k.emplace_back(key.str(), Node(v));
    return plain_value(backend_->call(method, a, k));
  }
  List hashes(const std::string& prefix, List attributes = {}, Map filter = {}) {
    return call(prefix + "_getHashes", {Value(attributes)}, filter).as_list();
  }
  void insert(const std::string& prefix, const std::string& json_text) {
    call(prefix + "_insertObject", {json(json_text)});
  }
  void client(const std::string& id, const std::string& extra = "") {
    insert("host", R"({"type":"VemoClient","id":")" + id + "\"" + extra + "}");
  }
  void depot(const std::string& id) {
    insert("host", R"({"type":"VemoDepotserver","id":")" + id +
                       R"(","depotLocalUrl":"file:///d","depotRemoteUrl":"smb://d/x",
                       "repositoryLocalUrl":"file:///r","repositoryRemoteUrl":"webdavs://d/r"})");
  }
  void product(const std::string& id, const std::string& version = "1.0") {
    insert("product", R"({"type":"LocalbootProduct","id":")" + id + R"(","productVersion":")" +
                          version + R"(","packageVersion":"1","name":"P"})");
  }
  std::string crudini(const fs::path& file, const std::string& section, const std::string& key) {
    const auto r = support::run({"crudini", "--get", file.string(), section, key}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }

  support::TempDir dir_;
  vemocommon::utils::ScopedEnv host_id_;
  std::unique_ptr<FileBackend> backend_;
};

TEST_F(FileBackendTest, CreateBaseMakesTheTreeWithRightsAndChangesOnlyRightsWhenRepeated) {
  for (const char* d : {"", "clients", "depots", "products", "audit", "templates"}) {
    EXPECT_TRUE(fs::is_directory(base() / d)) << d;
    EXPECT_EQ(mode_of(base() / d), 0770u) << d;
  }
  for (const auto& f : {base() / "templates/pcproto.ini", base() / "config.ini", dir_ / "pckeys",
                        base() / "clientgroups.ini", base() / "productgroups.ini"}) {
    EXPECT_EQ(fs::file_size(f), 0u) << f;
    EXPECT_EQ(mode_of(f), 0660u) << f;
  }
  spit(base() / "config.ini", "[x]\ntype = UnicodeConfig\n");
  ::chmod((base() / "config.ini").c_str(), 0600);
  ::chmod((base() / "audit").c_str(), 0700);
  backend_->backend_createBase();
  EXPECT_EQ(slurp(base() / "config.ini"), "[x]\ntype = UnicodeConfig\n");
  EXPECT_EQ(mode_of(base() / "config.ini"), 0660u);
  EXPECT_EQ(mode_of(base() / "audit"), 0770u);
}

TEST_F(FileBackendTest, RightsNeverFollowALink) {
  const fs::path outside = dir_ / "outside";
  spit(outside, "x");
  ::chmod(outside.c_str(), 0600);
  fs::create_symlink(outside, base() / "clients/l.test.local.ini");
  backend_->_setRights((base() / "clients/l.test.local.ini").string());
  EXPECT_EQ(mode_of(outside), 0600u);
}

TEST_F(FileBackendTest, OptionsInAnyCaseAndUnknownOwnerFailsConstruction) {
  auto upper = make(Map{{"BASEDIR", Value((dir_ / "other").string())}});
  EXPECT_EQ(upper->baseDir(), (dir_ / "other").string());
  EXPECT_EQ(upper->serverId(), FB_SERVER);
  EXPECT_THROW(make(Map{{"fileusername", Value("no-such-user-here")}}), vemocommon::KeyError);
  EXPECT_THROW(make(Map{{"FILEGROUPNAME", Value("no-such-group-here")}}), vemocommon::KeyError);
}

// A host without the accounts the files belong to: the error names the account and how to make it.
TEST_F(FileBackendTest, AMissingAccountIsNamedWithTheCommandThatMakesIt) {
  struct Case {
    Map options;
    std::string error;
  } const cases[] = {
      {Map{{"fileUserName", Value("no-such-user-here")}},
       "getpwnam(): name not found: 'no-such-user-here': the file backend's files belong to this "
       "account (fileUserName). Create it with: useradd --system --no-create-home --shell "
       "/bin/false no-such-user-here"},
      {Map{{"fileGroupName", Value("no-such-group-here")}},
       "getgrnam(): name not found: 'no-such-group-here': the file backend's files belong to "
       "this group (fileGroupName). Create it with: groupadd --system no-such-group-here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::error_of<vemocommon::KeyError>([&] { make(c.options); }), c.error);
}

TEST_F(FileBackendTest, EscapingOnDiskAndBack) {
  client("c1.test.local", R"(,"description":"a;b#c%d\ne","notes":"C:\\new")");
  const fs::path file = base() / "clients/c1.test.local.ini";
  EXPECT_NE(slurp(file).find("description = a\\;b\\#c%%d\\ne\n"), std::string::npos) << slurp(file);
  EXPECT_EQ(crudini(file, "info", "description"), "a\\;b\\#c%%d\\ne");
  const auto hosts = hashes("host");
  ASSERT_EQ(hosts.size(), 1u);
  const Map& h = hosts[0].as_map();
  EXPECT_EQ(h.at("description"), Value("a;b#c%d\ne"));
  // A backslash is not escaped: the stored "\n" of a Windows path comes back as a line feed.
  EXPECT_EQ(h.at("notes"), Value("C:\new"));
  EXPECT_TRUE(h.at("systemUUID").is_null());
  EXPECT_EQ(h.at("vemoHostKey").text().size(), 32u);
  // The key went into the key file, readable by an outside reader.
  EXPECT_NE(slurp(dir_ / "pckeys").find("c1.test.local:" + h.at("vemoHostKey").text()),
            std::string::npos);
}

TEST_F(FileBackendTest, EveryWrittenFileReadsWithPythonsConfigparser) {
  depot(FB_SERVER);
  client("c1.test.local", R"(,"description":"50% a;b")");
  product("prod1");
  insert("productOnDepot", R"({"productId":"prod1","productType":"LocalbootProduct",
      "productVersion":"1.0","packageVersion":"1","depotId":")" +
                               FB_SERVER + "\"}");
  insert("config", R"({"type":"UnicodeConfig","id":"a.b","possibleValues":["x;y","z"],
      "defaultValues":["x;y"],"editable":true})");
  insert("configState", R"({"configId":"a.b","objectId":"c1.test.local","values":["z"]})");
  insert("group", R"({"type":"HostGroup","id":"g1","description":"d#1"})");
  insert("objectToGroup", R"({"groupType":"HostGroup","groupId":"g1","objectId":"c1.test.local"})");
  const std::string script = R"(
import configparser, sys, pathlib
for p in sorted(pathlib.Path(sys.argv[1]).rglob('*.ini')):
    c = configparser.ConfigParser(interpolation=None)
    c.read(p, encoding='utf-8')
    print(p.name, ','.join(c.sections()))
)";
  const auto r = support::run({support::python(), "-c", script, base().string()}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("c1.test.local.ini info,generalconfig"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("config.ini a.b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(FB_SERVER + ".ini depotserver,depotshare,prod1-state,repository"),
            std::string::npos)
      << r.out;
  // JSON rows are compact and never escaped.
  EXPECT_EQ(crudini(base() / "config.ini", "a.b", "possiblevalues"), R"(["x;y","z"])");
  EXPECT_EQ(crudini(base() / "clientgroups.ini", "g1", "c1.test.local"), "1");
}

TEST_F(FileBackendTest, HostsReadDepotsWithTheConfigServerThenClients) {
  depot("depot2.test.local");
  depot(FB_SERVER);
  client("c1.test.local");
  client("c2.test.local");
  std::vector<std::string> types, ids;
  for (const auto& h : hashes("host")) {
    types.push_back(h.as_map().at("type").text());
    ids.push_back(h.as_map().at("id").text());
  }
  ASSERT_EQ(types.size(), 4u);
  // Depots in directory order, the config server among them.
  EXPECT_EQ(std::count(types.begin(), types.begin() + 2, "VemoConfigserver"), 1);
  EXPECT_EQ(std::count(types.begin(), types.begin() + 2, "VemoDepotserver"), 1);
  EXPECT_EQ(types[2], "VemoClient");
  EXPECT_EQ(types[3], "VemoClient");
  const auto servers = hashes("host", {}, Map{{"type", Value("VemoConfigserver")}});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].as_map().at("id"), Value(FB_SERVER));
  EXPECT_EQ(hashes("host", {}, Map{{"type", Value("VemoDepotserver")}}).size(), 2u);
  EXPECT_EQ(hashes("host", {}, Map{{"type", Value("VemoClient")}}).size(), 2u);
  // A name the class lacks: refused for hosts, ignored for products on clients.
  EXPECT_THROW(hashes("host", {Value("nosuch")}), vemocommon::BackendBadValueError);
  EXPECT_NO_THROW(hashes("productOnClient", {Value("nosuch")}));
  EXPECT_THROW(insert("host", R"({"type":"VemoConfigserver","id":"other.test.local"})"),
               vemocommon::BackendUnaccomplishableError);
}

TEST_F(FileBackendTest, AnIdOnlyReadOpensNoFile) {
  client("c1.test.local");
  spit(base() / "clients/c2.test.local.ini", "this is no ini file\n");
  spit(base() / "clients/notes.txt", "ignored");
  spit(base() / "clients/bad name.ini", "");
  const auto ids = hashes("host", {Value("id")}, Map{{"type", Value("VemoClient")}});
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& h : ids) EXPECT_TRUE(h.as_map().at("description").is_null());
  EXPECT_THROW(hashes("host"), vemocommon::RuntimeError);
  // The id filter narrows before any file is parsed.
  EXPECT_EQ(hashes("host", {}, Map{{"id", Value("c1.test.local")}}).size(), 1u);
}

// The names of the entries of the watched directories that something opened since the watch
// began (an opened directory itself reports no name).
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<fs::path>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    for (const auto& d : dirs) EXPECT_GE(::inotify_add_watch(fd_, d.c_str(), IN_OPEN), 0) << d;
  }
  ~OpenWatch() { ::close(fd_); }
  std::vector<std::string> opened() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len) names.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    return names;
  }

 private:
  int fd_;
};

// Without a filter, a read of ident attributes only makes its objects from the listing: they are
// what the constructor makes of the ident alone (each with its own, forced id), and no file of
// the listed directories is opened, even one that is no INI or control file at all.
TEST_F(FileBackendTest, AnIdOnlyReadWithoutFilterIsTheIdentAloneAndOpensNoFile) {
  depot("depot2.test.local");
  depot(FB_SERVER);
  client("c1.test.local");
  product("prod1");
  spit(base() / "clients/C2.Test.Local.ini", "this is no ini file\n");
  spit(base() / "products/prod2_2.0-1.localboot", "no control file\n");
  const struct {
    std::string prefix;
    List attributes;
    std::set<std::string> idents;  // type and ident texts
  } cases[] = {
      {"host",
       {Value("id")},
       {"VemoConfigserver " + FB_SERVER, "VemoDepotserver depot2.test.local",
        "VemoClient c1.test.local", "VemoClient c2.test.local"}},
      {"product",
       {Value("id"), Value("productVersion")},
       {"LocalbootProduct prod1;1.0;1", "LocalbootProduct prod2;2.0;1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    OpenWatch watch({base() / "clients", base() / "depots", base() / "products"});
    const List objects = call(c.prefix + "_getObjects", {Value(c.attributes)}).as_list();
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
    std::set<std::string> idents;
    for (const auto& o : objects) {
      const Map& hash = o.as_map();
      const auto& cls = vemocommon::objects::get_object_type(hash.at("type").text());
      Map ident;
      for (const auto& name : cls.ident_attributes) ident.set(name, hash.at(name));
      EXPECT_EQ(Value(hash),
                Value(vemocommon::objects::BaseObject::fromHash(cls, ident).to_hash()));
      idents.insert(cls.name + " " +
                    vemocommon::objects::BaseObject::fromHash(cls, ident).ident_text());
    }
    EXPECT_EQ(objects.size(), c.idents.size());
    EXPECT_EQ(idents, c.idents);
  }
  // The watch sees the opens of a read that needs a file.
  OpenWatch watch({base() / "clients"});
  call("host_getObjects", {Value(List{Value("id"), Value("description")})},
       Map{{"id", Value("c1.test.local")}});
  const auto opened = watch.opened();
  EXPECT_FALSE(opened.empty());
  EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()),
            std::set<std::string>{"c1.test.local.ini"});
}

TEST_F(FileBackendTest, DeletingTheConfigServerKeepsItAndWhatHangsOnIt) {
  support::IsolatedLogger log("vemo.general", vemocommon::logging::WARNING);
  depot(FB_SERVER);
  client("c1.test.local");
  product("prod1");
  insert("productOnDepot", R"({"productId":"prod1","productType":"LocalbootProduct",
      "productVersion":"1.0","packageVersion":"1","depotId":")" +
                               FB_SERVER + "\"}");
  call("host_deleteObjects", {json(R"([{"type":"VemoConfigserver","id":")" + FB_SERVER +
                                   R"("},{"type":"VemoClient","id":"c1.test.local"}])")});
  EXPECT_TRUE(fs::exists(base() / ("depots/" + FB_SERVER + ".ini")));
  EXPECT_FALSE(fs::exists(base() / "clients/c1.test.local.ini"));
  EXPECT_NE(slurp(dir_ / "pckeys").find(FB_SERVER + ":"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "pckeys").find("c1.test.local"), std::string::npos);
  EXPECT_EQ(hashes("productOnDepot").size(), 1u);
  bool warned = false;
  for (const auto& r : log.capture->records)
    warned |= r.get_message() == "Cannot delete VemoConfigserver '" + FB_SERVER + "', ignored.";
  EXPECT_TRUE(warned);
}

TEST_F(FileBackendTest, ProductOnClientPacksStatusAndRequestInOneKey) {
  client("c1.test.local");
  product("prod1");
  const fs::path file = base() / "clients/c1.test.local.ini";
  insert("productOnClient", R"({"productId":"prod1","productType":"LocalbootProduct",
      "clientId":"c1.test.local","installationStatus":"installed","actionRequest":"setup",
      "productVersion":"1.0","packageVersion":"1"})");
  EXPECT_EQ(crudini(file, "localboot_product_states", "prod1"), "installed:setup");
  call("productOnClient_updateObject",
       {json(R"({"productId":"prod1","productType":"LocalbootProduct",
      "clientId":"c1.test.local","actionRequest":"none"})")});
  EXPECT_EQ(crudini(file, "localboot_product_states", "prod1"), "installed:none");

  struct Case {
    std::string stored;  // the product-states entry; empty: none
    std::string status;  // read back; empty: fails
    std::string request;
  };
  for (const Case& c : std::vector<Case>{{"", "not_installed", "none"},
                                         {"installed:uninstall", "installed", "uninstall"},
                                         {"installed", "", ""}}) {
    std::string text = "[info]\n[prod1-state]\nproducttype = LocalbootProduct\n";
    if (!c.stored.empty()) text += "[localboot_product_states]\nprod1 = " + c.stored + "\n";
    spit(file, text);
    if (c.status.empty()) {
      EXPECT_THROW(hashes("productOnClient"), vemocommon::BackendBadValueError) << c.stored;
      // An update of the request keeps the bare status in front of the colon.
      call("productOnClient_updateObject",
           {json(R"({"productId":"prod1","productType":"LocalbootProduct",
          "clientId":"c1.test.local","actionRequest":"setup"})")});
      EXPECT_EQ(crudini(file, "localboot_product_states", "prod1"), "installed:setup");
      continue;
    }
    const auto pocs = hashes("productOnClient");
    ASSERT_EQ(pocs.size(), 1u) << c.stored;
    EXPECT_EQ(pocs[0].as_map().at("installationStatus"), Value(c.status)) << c.stored;
    EXPECT_EQ(pocs[0].as_map().at("actionRequest"), Value(c.request)) << c.stored;
  }
}

// A client of 50,000 product states, each a section of its own: read whole, and an update of
// one state rewrites the file with every other one kept.
TEST_F(FileBackendTest, AFileOfFiftyThousandSectionsReadsAndUpdatesWhole) {
  constexpr std::size_t N = 50000;
  client("c1.test.local");
  const fs::path file = base() / "clients/c1.test.local.ini";
  std::string text = "[info]\ndescription = many\n\n[localboot_product_states]\n";
  for (std::size_t i = 0; i < N; ++i)
    text += "p" + std::to_string(i) + " = installed:" + (i % 2 ? "setup" : "none") + "\n";
  for (std::size_t i = 0; i < N; ++i)
    text += "\n[p" + std::to_string(i) + "-state]\nproducttype = LocalbootProduct\n";
  spit(file, text);
  const auto states = hashes("productOnClient");
  ASSERT_EQ(states.size(), N);
  std::size_t setup = 0;
  for (const auto& s : states) {
    const Map& m = s.as_map();
    EXPECT_EQ(m.at("installationStatus"), Value("installed"));
    const int i = std::stoi(std::string(m.at("productId").as_text().substr(1)));
    EXPECT_EQ(m.at("actionRequest"), Value(i % 2 ? "setup" : "none")) << i;
    setup += i % 2;
  }
  EXPECT_EQ(setup, N / 2);
  call("productOnClient_updateObject", {json(R"({"productId":"p7","productType":"LocalbootProduct",
      "clientId":"c1.test.local","installationStatus":"not_installed","actionRequest":"none"})")});
  const std::string after = slurp(file);
  EXPECT_NE(after.find("\np7 = not_installed:none\n"), std::string::npos);
  EXPECT_NE(after.find("\np49999 = installed:setup\n"), std::string::npos);
  EXPECT_NE(after.find("\ndescription = many\n"), std::string::npos);
  const auto again = hashes("productOnClient", {Value("installationStatus")});
  ASSERT_EQ(again.size(), N);
  std::size_t installed = 0;
  for (const auto& s : again)
    installed += s.as_map().at("installationStatus") == Value("installed");
  EXPECT_EQ(installed, N - 1);
}

TEST_F(FileBackendTest, LegacyProductStatesSectionIsMigratedByTheRead) {
  client("c1.test.local");
  const fs::path file = base() / "clients/c1.test.local.ini";
  spit(file,
       "[info]\n[LocalbootProduct_product_states]\nprod1 = installed:none\n"
       "[prod1-state]\nproducttype = LocalbootProduct\n");
  const auto pocs = hashes("productOnClient");
  ASSERT_EQ(pocs.size(), 1u);
  EXPECT_EQ(pocs[0].as_map().at("installationStatus"), Value("installed"));
  const std::string text = slurp(file);
  EXPECT_EQ(text.find("LocalbootProduct_product_states"), std::string::npos) << text;
  EXPECT_EQ(crudini(file, "localboot_product_states", "prod1"), "installed:none");
}

TEST_F(FileBackendTest, StatesNeedTheHostsFileAndPreferTheDepotFile) {
  client("both.test.local");
  spit(base() / "depots/both.test.local.ini", "[depotserver]\n");
  insert("config",
         R"({"type":"UnicodeConfig","id":"c","possibleValues":["a"],"defaultValues":["a"]})");
  insert("configState", R"({"configId":"c","objectId":"both.test.local","values":["a"]})");
  EXPECT_NE(slurp(base() / "depots/both.test.local.ini").find("[generalconfig]"),
            std::string::npos);
  EXPECT_EQ(slurp(base() / "clients/both.test.local.ini").find("generalconfig"), std::string::npos);
  // Without any file of the host: the I/O error, and no file is made.
  const fs::path missing = base() / "clients/none.test.local.ini";
  const std::string err = support::error_of<vemocommon::BackendIOError>([&] {
    backend_->_write(vemocommon::objects::ConfigState("c", "none.test.local", List{Value("a")}),
                     "create");
  });
  EXPECT_NE(err.find("ConfigState needs existing file '" + missing.string() + "'"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FileBackendTest, ConfigClassFollowsThePossibleValues) {
  struct Case {
    std::string config;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {R"("possibleValues":[true,false],"defaultValues":[true],"editable":false)",
            "BoolConfig"},
           {R"("possibleValues":[true,false],"defaultValues":[true],"editable":true)",
            "UnicodeConfig"},
           {R"("possibleValues":["a","b"],"defaultValues":["a"])", "UnicodeConfig"},
       }) {
    spit(base() / "config.ini", "");
    insert("config", R"({"type":"Config","id":"x",)" + c.config + "}");
    const auto all = hashes("config");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].as_map().at("type"), Value(c.type)) << c.config;
    // Without "editable" in the attribute list the class is still chosen from it.
    const auto some = hashes("config", {Value("possibleValues")});
    EXPECT_EQ(some[0].as_map().at("type"), Value(c.type)) << c.config;
  }
}

TEST_F(FileBackendTest, ProductVersionsCarryTheirPropertiesAndDependencies) {
  product("prod1");
  insert("productProperty", R"({"type":"UnicodeProductProperty","productId":"prod1",
      "productVersion":"1.0","packageVersion":"1","propertyId":"p","description":"d",
      "possibleValues":["a","b"],"defaultValues":["a"],"editable":false})");
  insert("productDependency", R"({"productId":"prod1","productVersion":"1.0",
      "packageVersion":"1","productAction":"setup","requiredProductId":"other",
      "requiredAction":"setup"})");
  const auto props = hashes("productProperty", {Value("description")});
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].as_map().at("description"), Value("d"));
  // An update of the product keeps them; a new insert of the version drops them.
  call("product_updateObject",
       {json(R"({"type":"LocalbootProduct","id":"prod1","productVersion":"1.0",
       "packageVersion":"1","name":"Q"})")});
  EXPECT_EQ(hashes("productProperty").size(), 1u);
  EXPECT_EQ(hashes("productDependency").size(), 1u);
  EXPECT_EQ(hashes("product")[0].as_map().at("name"), Value("Q"));
  product("prod1");
  EXPECT_EQ(hashes("productProperty").size(), 0u);
  EXPECT_EQ(hashes("productDependency").size(), 0u);
  // Without a control file of that version: the file rule's error; an update leaves no file.
  Map orphan = json(R"({"productId":"prod1","productVersion":"9.0","packageVersion":"1",
      "propertyId":"p"})")
                   .as_map();
  EXPECT_NE(support::error_of<vemocommon::BackendError>([&] {
              backend_->_write(
                  vemocommon::objects::BaseObject::fromHash(
                      vemocommon::objects::get_object_type("UnicodeProductProperty"), orphan),
                  "create");
            }).find("No config-file returned! objType 'UnicodeProductProperty'"),
            std::string::npos);
  EXPECT_THROW(
      backend_->_write(vemocommon::objects::LocalbootProduct("prod2", "1.0", "1"), "update"),
      vemocommon::OSError);
  EXPECT_FALSE(fs::exists(base() / "products/prod2_1.0-1.localboot"));
  EXPECT_EQ(hashes("product").size(), 1u);
}

TEST_F(FileBackendTest, GroupsAndTheirLinks) {
  client("c1.test.local");
  spit(base() / "clientgroups.ini",
       "[g1]\nc1.test.local = 1\nc2.test.local = 0\nbad_name = 1\nc3.test.local = off\n");
  insert("group", R"({"type":"HostGroup","id":"g1","description":"new"})");
  const auto links = hashes("objectToGroup");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].as_map().at("objectId"), Value("c1.test.local"));
  EXPECT_EQ(hashes("group")[0].as_map().at("type"), Value("HostGroup"));
  EXPECT_THROW(insert("group", R"({"type":"Group","id":"g2"})"),
               vemocommon::BackendUnaccomplishableError);
  call("group_deleteObjects", {json(R"({"type":"HostGroup","id":"g1"})")});
  EXPECT_EQ(slurp(base() / "clientgroups.ini"), "");
}

TEST_F(FileBackendTest, ANewClientStartsFromItsTemplateAndStatesGoOnlyFromTheirOwnFile) {
  spit(base() / "templates/pcproto.ini", "[info]\ndescription = proto\n[generalconfig]\na = [1]\n");
  spit(base() / "templates/c2.test.local.ini", "[info]\nnotes = own\n[prod9-install]\nx = [2]\n");
  client("c1.test.local");
  client("c2.test.local");
  const std::string one = slurp(base() / "clients/c1.test.local.ini");
  const std::string two = slurp(base() / "clients/c2.test.local.ini");
  // The host section is written afresh; the template's other sections stay.
  EXPECT_EQ(one.find("proto"), std::string::npos) << one;
  EXPECT_NE(one.find("[generalconfig]\na = [1]"), std::string::npos) << one;
  EXPECT_EQ(two.find("own"), std::string::npos) << two;
  EXPECT_NE(two.find("[prod9-install]"), std::string::npos) << two;
  product("prod1");
  for (const char* c : {"c1.test.local", "c2.test.local"})
    insert("productOnClient", R"({"productId":"prod1","productType":"LocalbootProduct",
        "clientId":")" + std::string(c) +
                                  R"(","installationStatus":"not_installed"})");
  backend_->_delete(
      {std::make_shared<vemocommon::objects::BaseObject>(
           vemocommon::objects::ProductOnClient("prod1", "LocalbootProduct", "c1.test.local")),
       std::make_shared<vemocommon::objects::BaseObject>(
           vemocommon::objects::ProductOnClient("prod2", "LocalbootProduct", "c2.test.local"))});
  const auto left = hashes("productOnClient");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].as_map().at("clientId"), Value("c2.test.local"));
}

TEST_F(FileBackendTest, RawQueriesAreRefused) {
  for (const char* m : {"getData", "getRawData"})
    EXPECT_NE(support::error_of<vemocommon::BackendConfigurationError>([&] {
                call(m, {Value("select 1")});
              }).find(": You have tried to execute a method, that will not work with filebackend."),
              std::string::npos);
}

// Two processes adding config states of one client side by side: every one acknowledged is
// stored. A change refused because a lock was not had within its time-out (a loaded machine) is
// not lost: it is shown and tried again.
TEST_F(FileBackendTest, TwoProcessesChangingOneClientLoseNothing) {
  client("c1.test.local");
  for (int i = 0; i < 200; ++i)
    insert("config", R"({"type":"UnicodeConfig","id":"k)" + std::to_string(i) +
                         R"(","possibleValues":["a"],"defaultValues":["a"]})");
  std::unique_ptr<FileBackend> own;  // made in each writer's process
  const auto outcome = support::changes_side_by_side(
      2,
      [](int w) {
        std::vector<std::string> keys;
        for (int i = w * 100; i < w * 100 + 100; ++i) keys.push_back("k" + std::to_string(i));
        return keys;
      },
      [&](const std::string& key) {
        if (!own) own = make(Map{{"additionalReferentialIntegrityChecks", Value(false)}});
        own->call("configState_insertObject",
                  {Node(json(R"({"configId":")" + key +
                             R"(","objectId":"c1.test.local","values":["a"]})"))});
      });
  std::cout << outcome.report();
  EXPECT_TRUE(outcome.failures.empty()) << outcome.report();
  for (const auto& refusal : outcome.refusals)
    EXPECT_NE(refusal.find(": Failed to lock file '"), std::string::npos) << refusal;
  EXPECT_GT(outcome.acknowledged_by[0], 0);
  EXPECT_GT(outcome.acknowledged_by[1], 0);
  std::multiset<std::string> stored;
  for (const auto& h : hashes("configState")) stored.insert(h.as_map().at("configId").text());
  const auto lost = outcome.lost(stored);
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged changes lost, e.g. " << lost.front();
  for (const auto& key : stored) {
    EXPECT_EQ(stored.count(key), 1u) << key;
    EXPECT_TRUE(outcome.asked.contains(key)) << key;
  }
}

TEST_F(FileBackendTest, ThroughTheProbeTheConfigServerLeadsTheHosts) {
  const std::string config = vemocommon::utils::json_encode(
      Value(Map{{"baseDir", Value((dir_ / "probe").string())},
                {"hostKeyFile", Value((dir_ / "probe-keys").string())},
                {"fileUserName", Value(me())},
                {"fileGroupName", Value(my_group())}}));
  const std::string input =
      R"({"method":"backend_createBase"})"
      "\n"
      R"({"method":"host_insertObject","params":[{"type":"VemoClient","id":"c1.test.local"}]})"
      "\n"
      R"({"method":"host_insertObject","params":[{"type":"VemoConfigserver","id":"srv.test.local",)"
      R"("depotLocalUrl":"file:///d","depotRemoteUrl":"smb://d/x","repositoryLocalUrl":"file:///r",)"
      R"("repositoryRemoteUrl":"webdavs://d/r"}]})"
      "\n"
      R"({"method":"host_getObjects","params":[["id"]]})"
      "\n";
  const auto r =
      support::run({support::probe(), "backend", "script", "--module", "File", "--config", config},
                   dir_.path(), input, {"VEMO_HOST_ID=" + FB_SERVER});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string last = r.out.substr(r.out.rfind("{\"result\""));
  EXPECT_LT(last.find("VemoConfigserver"), last.find("VemoClient")) << r.out;
  EXPECT_NE(r.out.find("\"result\":null"), std::string::npos) << r.out;
}

// The probe writes a returned list of objects by its own path (each class's names made once);
// what it prints must be, byte for byte, what it prints for the dictionary forms of the same
// read, also when the objects of one class carry different attributes (hardware records of two
// hardware classes, in turns) and when several classes come in one list.
TEST_F(FileBackendTest, TheProbePrintsObjectsAsTheirDictionaryForms) {
  depot(FB_SERVER);
  depot("depot2.test.local");
  client("c1.test.local", R"(,"description":"a;b#c\"d")");
  client("c2.test.local");
  spit(base() / "audit/c1.test.local.hw",
       "[hardware_0]\nhardwareclass = KEYBOARD\nname = k\n\n"
       "[hardware_1]\nhardwareclass = COMPUTER_SYSTEM\nvendor = V\nserialnumber = S\n\n"
       "[hardware_2]\nhardwareclass = KEYBOARD\nname = l\n");
  const std::string config = vemocommon::utils::json_encode(
      Value(Map{{"baseDir", Value(base().string())},
                {"hostKeyFile", Value((dir_ / "pckeys").string())},
                {"fileUserName", Value(me())},
                {"fileGroupName", Value(my_group())},
                {"auditHardwareConfigFile", Value(HWAUDIT + "/vemohwaudit.conf")}}));
  const auto probe = [&](const std::string& method, const std::string& args) {
    std::vector<std::string> argv{support::probe(), "backend",  "call", "--module",
                                  "File",           "--config", config, method};
    if (!args.empty()) argv.push_back(args);
    const auto r = support::run(argv, dir_.path(), "", {"VEMO_HOST_ID=" + FB_SERVER});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  };
  const struct {
    std::string family, args;
    std::size_t count;
  } cases[] = {
      {"host", "", 4},
      {"host", R"(["id"])", 4},
      {"host", R"(["id","description"])", 4},
      {"auditHardwareOnHost", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family + " " + c.args);
    const std::string objects = probe(c.family + "_getObjects", c.args);
    EXPECT_EQ(objects, probe(c.family + "_getHashes", c.args));
    EXPECT_EQ(json(objects).as_list().size(), c.count) << objects;
  }
}

// Owner names from a user database of the test's own (nss_wrapper), never the machine's: as root
// the owner and the group are set; run as another user, only the group changes.
TEST_F(FileBackendTest, OwnersComeFromTheUserDatabase) {
  // Read by the probe after it took another account's ids.
  const support::TempDir dir("owners", support::Reach::everyone);
  spit(dir / "passwd", "vemoconfd:x:4242:4244::/:/bin/false\nother:x:4245:4244::/:/bin/false\n");
  spit(dir / "group", "vemofileadmins:x:4243:vemoconfd\nstaff:x:4244:\n");
  const std::vector<std::string> env = {
      "LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + (dir / "passwd").string(),
      "NSS_WRAPPER_GROUP=" + (dir / "group").string(), "VEMO_HOST_ID=" + FB_SERVER};
  auto create = [&](const std::string& sub, const std::string& user,
                    std::vector<std::string> prefix) {
    fs::create_directories(dir / sub);
    ::chown((dir / sub).c_str(), 4242, 4244);
    const std::string config = vemocommon::utils::json_encode(
        Value(Map{{"baseDir", Value((dir / sub / "config").string())},
                  {"hostKeyFile", Value((dir / sub / "keys").string())},
                  {"fileUserName", Value(user)},
                  {"fileGroupName", Value("vemofileadmins")}}));
    prefix.insert(prefix.end(), {support::probe(), "backend", "call", "--module", "File",
                                 "--config", config, "backend_createBase"});
    return support::run(prefix, dir.path(), "", env);
  };
  auto owner = [](const fs::path& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  };
  const auto as_root = create("root", "vemoconfd", {});
  ASSERT_EQ(as_root.status, 0) << as_root.out << as_root.err;
  for (const char* p : {"config", "config/clients", "config/config.ini", "keys"})
    EXPECT_EQ(owner(dir / "root" / p), "4242:4243") << p;
  const auto as_user =
      create("user", "other", {"setpriv", "--reuid=4242", "--regid=4244", "--groups=4243", "--"});
  ASSERT_EQ(as_user.status, 0) << as_user.out << as_user.err;
  for (const char* p : {"config", "config/audit", "config/clientgroups.ini", "keys"})
    EXPECT_EQ(owner(dir / "user" / p), "4242:4243") << p;
  const auto unknown = create("none", "nobody-in-this-database", {});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("name not found: 'nobody-in-this-database'"), std::string::npos)
      << unknown.out;
}

// ---- the inventory files

TEST_F(FileBackendTest, SoftwareSectionsAreNumberedFromTheHighestAndReplacedWhenTheSame) {
  const fs::path file = base() / "audit/global.sw";
  spit(file, "[software_0]\nname = a\n[software_5]\nname = b\n");
  const std::string sw = R"({"type":"AuditSoftware","name":"c","version":"1","subVersion":"",
      "language":"","architecture":"x64","windowsDisplayName":"C;1"})";
  insert("auditSoftware", sw);
  insert("auditSoftware", sw);
  const std::string text = slurp(file);
  EXPECT_NE(text.find("[software_6]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[software_7]"), std::string::npos) << text;
  EXPECT_NE(text.find("windowsdisplayname = C\\;1"), std::string::npos) << text;
  const auto all = hashes("auditSoftware", {}, Map{{"name", Value("c")}});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].as_map().at("windowsDisplayName"), Value("C;1"));
  // Sorted as text: software_10 stands before software_2.
  spit(file, "[software_2]\nname = a\n[software_9]\nname = b\n");
  insert("auditSoftware", sw);
  const std::string sorted = slurp(file);
  EXPECT_LT(sorted.find("[software_10]"), sorted.find("[software_2]")) << sorted;
  // A section without a number makes a new item fail; reading is not affected.
  spit(file, "[software_x]\nname = a\n");
  EXPECT_THROW(insert("auditSoftware", sw), vemocommon::ValueError);
  EXPECT_EQ(hashes("auditSoftware").size(), 1u);
}

TEST_F(FileBackendTest, SoftwareOfAClientComesFromItsOwnFile) {
  client("c1.test.local");
  insert("auditSoftware", R"({"type":"AuditSoftware","name":"a","version":"1","subVersion":"",
      "language":"","architecture":"x64"})");
  insert("auditSoftwareOnClient", R"({"name":"a","version":"1","subVersion":"","language":"",
      "architecture":"x64","clientId":"c1.test.local","binaryName":"a.exe"})");
  spit(base() / "audit/c1.test.local.hw", "[hardware_0]\nhardwareclass = KEYBOARD\n");
  const auto on = hashes("auditSoftwareOnClient", {}, Map{{"clientId", Value("c1.test.local")}});
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].as_map().at("binaryName"), Value("a.exe"));
  call("auditSoftwareOnClient_updateObject",
       {json(R"({"name":"a","version":"1","subVersion":"","language":"","architecture":"x64",
       "clientId":"c1.test.local","binaryName":"b.exe"})")});
  EXPECT_EQ(hashes("auditSoftwareOnClient")[0].as_map().at("binaryName"), Value("b.exe"));
  EXPECT_THROW(call("auditSoftwareOnClient_updateObject",
                    {json(R"({"name":"zz","version":"1","subVersion":"","language":"",
                    "architecture":"x64","clientId":"c1.test.local"})")}),
               vemocommon::BackendMissingDataError);
  call("auditSoftwareOnClient_deleteObjects",
       {json(R"([{"name":"a","version":"1","subVersion":"","language":"","architecture":"x64",
       "clientId":"c1.test.local"}])")});
  EXPECT_EQ(hashes("auditSoftwareOnClient").size(), 0u);
}

class FileBackendHardwareTest : public FileBackendTest {
 protected:
  void SetUp() override {
    FileBackendTest::SetUp();
    using namespace vemocommon::objects;
    const Value config(backend_->auditHardware_getConfig(std::string("en_US")));
    setHardwareConfig(AuditHardware::info(), config);
    setHardwareConfig(AuditHardwareOnHost::info(), config);
  }
  void TearDown() override {
    using namespace vemocommon::objects;
    setHardwareConfig(AuditHardware::info(), Value(List{}));
    setHardwareConfig(AuditHardwareOnHost::info(), Value(List{}));
  }
  std::string record(const std::string& vendor, const std::string& lastseen) {
    return R"({"type":"AuditHardwareOnHost","hardwareClass":"COMPUTER_SYSTEM",
        "hostId":"c1.test.local","vendor":")" +
           vendor + R"(","serialNumber":"S")" +
           (lastseen.empty() ? "" : R"(,"lastseen":")" + lastseen + "\"") + "}";
  }
};

TEST_F(FileBackendHardwareTest, RecordsTakeTheSmallestFreeNumberAndUpdatesMatchOrInsert) {
  client("c1.test.local");
  const fs::path file = base() / "audit/c1.test.local.hw";
  spit(file,
       "[hardware_0]\nhardwareclass = KEYBOARD\nname = k\n"
       "[hardware_2]\nhardwareclass = KEYBOARD\nname = l\n");
  insert("auditHardwareOnHost", record("V", "2024-01-01 00:00:00"));
  EXPECT_NE(slurp(file).find("[hardware_1]"), std::string::npos) << slurp(file);
  // The device record went to the global file too.
  EXPECT_EQ(hashes("auditHardware").size(), 1u);
  // An empty last-seen keeps the stored one.
  call("auditHardwareOnHost_updateObject", {json(record("V", ""))});
  EXPECT_EQ(crudini(file, "hardware_1", "lastseen"), "2024-01-01 00:00:00");
  // Changed values: no match, so a new record and the old one stays.
  call("auditHardwareOnHost_updateObject", {json(record("W", "2024-02-02 00:00:00"))});
  const auto all =
      hashes("auditHardwareOnHost", {}, Map{{"hardwareClass", Value("COMPUTER_SYSTEM")}});
  EXPECT_EQ(all.size(), 2u);
  call("auditHardwareOnHost_deleteObjects", {json("[" + record("V", "") + "]")});
  EXPECT_EQ(
      hashes("auditHardwareOnHost", {}, Map{{"hardwareClass", Value("COMPUTER_SYSTEM")}}).size(),
      1u);
}

}  // namespace
