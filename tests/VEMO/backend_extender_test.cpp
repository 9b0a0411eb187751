// The extender: which backends it stands on, the extension files of a directory in name order
// with their replacement rule, the extension class, the texts of its failures, and the manager
// that builds it.
#include <gtest/gtest.h>

#include <fstream>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Manager/extender.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace extender_test {

using namespace VEMO::Backend;
using support::error_of;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

// Catalogue entries of this test: `test_a` and `backend_info` answer a text, `hosts_seen`
// counts the hosts it reaches through the extender.
void register_entries() {
  static const bool done = [] {
    for (const auto& [name, answer] :
         {std::pair{"test_a", "test_a"}, std::pair{"backend_info", "catalogue"}})
      ExtensionCatalogue::add(
          MethodDescription::declare(name, {}),
          [text = std::string(answer)](Backend&, const BoundCall&) { return Node(Value(text)); });
    ExtensionCatalogue::add(
        MethodDescription::declare("hosts_seen", {}), [](Backend& self, const BoundCall&) {
          return Node(Value(static_cast<int64_t>(node_list(self.call("host_getObjects")).size())));
        });
    return true;
  }();
  (void)done;
}

class Extender : public ::testing::Test {
 protected:
  void SetUp() override {
    register_entries();
    resetExtensionFileCache();
    store.seed(vemocommon::objects::VemoClient("c1.example.org"));
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::unique_ptr<BackendExtender> extender(bool replace = true,
                                            std::shared_ptr<const ExtensionClass> cls = nullptr) {
    ExtenderArgs args;
    args.backend.options = Map{{"extensionConfigDir", Value(dir.path().string())},
                               {"extensionReplaceMethods", Value(replace)}};
    args.extensionClass = std::move(cls);
    return std::make_unique<BackendExtender>(&layer, args);
  }
  std::string answer(Backend& b, const char* method) { return plain_value(b.call(method)).text(); }
  support::TempDir dir{"extend_d"};
  support::MemoryBackend store;
  ExtendedBackend layer{&store};
};

TEST_F(Extender, OnlyLayersDispatchersAndAccessControlCanBeExtended) {
  ExtenderArgs args;
  EXPECT_EQ(error_of<vemocommon::TypeError>([&] { BackendExtender x(&store, args); }),
            "BackendExtender needs instance of ExtendedBackend , BackendDispatcher or "
            "BackendAccessControl as backend, got MemoryBackend");
  BackendExtender plain(&layer, args);
  EXPECT_EQ(node_list(plain.call("host_getObjects")).size(), 1u);
}

TEST_F(Extender, FilesInNameOrderReplaceTheStackUnlessReplacingIsOff) {
  write("20_b.conf", "backend_info\n  test_a  \n");
  write("10_a.conf", "# the first file\n\n\t test_a\r\nhosts_seen\n");
  write("notes.txt", "no_such_method\n");
  support::IsolatedLogger log("vemo.general");
  auto on = extender(true);
  std::vector<std::string> read;
  for (const auto& r : log.capture->records)
    if (r.get_message().starts_with("Reading config file")) read.push_back(r.get_message());
  EXPECT_EQ(read, (std::vector<std::string>{
                      "Reading config file '" + (dir / "10_a.conf").string() + "'",
                      "Reading config file '" + (dir / "20_b.conf").string() + "'"}));
  EXPECT_EQ(answer(*on, "test_a"), "test_a");
  EXPECT_EQ(answer(*on, "backend_info"), "catalogue");
  // Extension methods reach the stack through the extender.
  EXPECT_EQ(plain_value(on->call("hosts_seen")), Value(int64_t{1}));
  bool listed = false;
  for (const Value& m : describeInterface(*on)) {
    const Value* name = m.as_map().find("name");
    listed = listed || (name && *name == Value("test_a"));
  }
  EXPECT_TRUE(listed);

  auto off = extender(false);
  EXPECT_EQ(answer(*off, "test_a"), "test_a");
  // The stack's own backend_info stays: a map, not the catalogue's text.
  EXPECT_TRUE(plain_value(off->call("backend_info")).is_map());
}

TEST_F(Extender, FailuresNameTheDirectoryAndTheFile) {
  const std::string d = dir.path().string();
  write("10_a.conf", "test_a\nno_such_method\n");
  support::IsolatedLogger log("vemo.general");
  EXPECT_EQ(error_of<vemocommon::Error>([&] { extender(); }),
            "Backend configuration error: Failed to read extensions from '" + d +
                "': Error reading file '" + d +
                "/10_a.conf': Unknown extension method 'no_such_method'");
  EXPECT_EQ(log.capture->count(vemocommon::logging::ERROR), 1u);

  resetExtensionFileCache();
  write("10_a.conf", "test_a\n\xff\xfe\n");
  EXPECT_EQ(error_of<vemocommon::Error>([&] { extender(); }),
            "Backend configuration error: Failed to read extensions from '" + d +
                "': Error reading file '" + d + "/10_a.conf': 'utf-8' codec can't decode the file");

  ExtenderArgs args;
  args.backend.options = Map{{"extensionConfigDir", Value(d + "/missing")}};
  EXPECT_EQ(error_of<vemocommon::Error>([&] { BackendExtender x(&layer, args); }),
            "Backend configuration error: Failed to read extensions from '" + d +
                "/missing': No extensions loaded: extension directory " + d +
                "/missing does not exist");
}

TEST_F(Extender, AnEmptyDirectoryAddsNothing) {
  auto x = extender();
  EXPECT_EQ(x->findMethod("test_a"), nullptr);
  EXPECT_EQ(describeInterface(*x).size(), describeInterface(layer).size());
}

TEST_F(Extender, FilesAreReadOncePerProcess) {
  write("10_a.conf", "test_a\n");
  auto first = extender();
  write("10_a.conf", "backend_info\n");
  write("30_c.conf", "hosts_seen\n");
  auto second = extender();
  EXPECT_TRUE(second->findMethod("test_a"));
  EXPECT_FALSE(second->findMethod("hosts_seen"));
  EXPECT_TRUE(plain_value(second->call("backend_info")).is_map());
  resetExtensionFileCache();
  auto third = extender();
  EXPECT_FALSE(third->findMethod("test_a"));
  EXPECT_TRUE(third->findMethod("hosts_seen"));
}

TEST_F(Extender, AnExtensionClassReplacesTheStackEvenWhenReplacingIsOff) {
  auto cls = std::make_shared<ExtensionClass>();
  cls->name = "Site";
  cls->methods.push_back(std::make_shared<const Method>(
      MethodDescription::declare("host_getObjects", {{"attributes", Value(List{})}}, {}, "filter"),
      [](Backend&, const BoundCall&) { return Node(Value("site hosts")); }));
  cls->methods.push_back(std::make_shared<const Method>(
      MethodDescription::declare("site_hostIds", {}),
      [](Backend& self, const BoundCall&) { return self.call("host_getIdents"); }));
  cls->methods.push_back(
      std::make_shared<const Method>(MethodDescription::declare("_hidden", {}),
                                     [](Backend&, const BoundCall&) { return Node(); }));
  ExtendedConfigDataBackend api(&store);
  ExtenderArgs args;
  args.backend.options = Map{{"extensionReplaceMethods", Value(false)}};
  args.extensionClass = cls;
  BackendExtender x(&api, args);
  EXPECT_EQ(plain_value(x.call("host_getObjects")), Value("site hosts"));
  EXPECT_EQ(plain_value(x.call("site_hostIds")), Value(List{Value("c1.example.org")}));
  EXPECT_EQ(x.findMethod("_hidden"), nullptr);
}

TEST_F(Extender, TheManagerPutsItOnTop) {
  write("10_a.conf", "test_a\nhosts_seen\n");
  write("20_b.conf", "backend_info\n");
  ManagerArgs args;
  args.backend = &store;
  args.options = Map{{"extensionConfigDir", Value(dir.path().string())}};
  BackendManager manager(args);
  EXPECT_EQ(manager.layerNames(),
            (std::vector<std::string>{"ExtendedConfigDataBackend", "BackendExtender"}));
  EXPECT_EQ(answer(manager, "test_a"), "test_a");
  EXPECT_EQ(plain_value(manager.call("hosts_seen")), Value(int64_t{1}));
  // The manager passes the top layer's backend_info on as it is.
  EXPECT_EQ(answer(manager, "backend_info"), "catalogue");
  // Over a bare storage backend with the API layer turned off, the extender refuses it.
  args.options.set("extend", Value(false));
  EXPECT_EQ(error_of<vemocommon::TypeError>([&] { BackendManager m(args); }),
            "BackendExtender needs instance of ExtendedBackend , BackendDispatcher or "
            "BackendAccessControl as backend, got MemoryBackend");
}

TEST(ExtensionFile, LinesNamesCommentsAndBlanks) {
  EXPECT_EQ(parseExtensionFile(" a \n\n# c\n  # d\n\tb\r\nc"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(parseExtensionFile("").empty());
  EXPECT_EQ(parseExtensionFile("x y\n"), (std::vector<std::string>{"x y"}));
  EXPECT_THROW(parseExtensionFile("a\n\xc3"), vemocommon::ValueError);
}

}  // namespace extender_test
