// WIM image facts: the blocks of the tool's output, a real WIM file made by wimlib-imagex, and
// product properties written through a backend held in memory.
#include <gtest/gtest.h>

#include <map>

#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/WIM/wim.hpp"
#include "VEMO/Util/util.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

using namespace VEMO::Util::WIM;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ProductOnDepot;
using vemocommon::objects::ProductProperty;

std::vector<Map> blocks_of(const std::string& output) {
  std::vector<Map> out;
  parseImageInformation(vemocommon::utils::split(output, '\n'),
                        [&](const Map& m) { out.push_back(m); });
  return out;
}

TEST(WimFacts, BlocksAndLanguages) {
  const std::string output =
      "WIM Information:\n"
      "----------------\n"
      "Path:           x.wim\n"
      "Image Count:    3\n"
      "\n"
      "Index:                  1\n"
      "Name:                   Pro: Edition\n"
      "Languages:              en-US de-DE en-US\n"
      "Default Language:       de-DE\n"
      "\n"
      "Index:                  2\n"
      "Name:                   Two\n"
      "Languages:  en-US,de-DE\n"
      "\n"
      "Index:                  3\n"
      "Name:                   Three\n"
      "Languages:  de-DE\n"
      "\n"
      "Index:                  4\n"
      "Name:                   NoLanguages\n"
      "\n"
      "Name:                   Unfinished";
  const auto blocks = blocks_of(output);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].at("name").text(), "Pro: Edition");
  EXPECT_EQ(blocks[0].at("default language").text(), "de-DE");
  EXPECT_EQ(blocks[0].at("index").text(), "1");
  const std::vector<Value> both{Value("en-US"), Value("de-DE")};
  EXPECT_EQ(Value(blocks[0].at("languages")), Value(List(both.begin(), both.end())));
  EXPECT_EQ(Value(blocks[1].at("languages")), Value(List(both.begin(), both.end())));
  EXPECT_EQ(Value(blocks[2].at("languages")), Value(List{Value("de-DE")}));
  EXPECT_FALSE(blocks[3].contains("languages"));
}

TEST(WimFacts, MissingFileFailsFirst) {
  EXPECT_EQ(support::error_of<vemocommon::FileNotFoundError>(
                [] { parseWIM("/nonexistent/install.wim"); }),
            "File '/nonexistent/install.wim' not found!");
}

TEST(WimFacts, MissingToolFailsWithItsOwnText) {
  support::TempDir dir;
  support::write_file(dir / "x.wim", "whatever");
  VEMO::System::Posix::clear_which_cache();
  std::string error;
  {
    vemocommon::utils::ScopedEnv path("PATH", dir.path().string());
    error =
        support::error_of<vemocommon::RuntimeError>([&] { parseWIM((dir / "x.wim").string()); });
  }
  VEMO::System::Posix::clear_which_cache();
  EXPECT_EQ(error, "Unable to find 'wimlib-imagex': Command 'wimlib-imagex' not found in PATH");
}

TEST(WimFacts, ReadsImagesOfARealWim) {
  support::TempDir dir;
  std::filesystem::create_directories(dir / "img" / "sub");
  support::write_file(dir / "img" / "a.txt", "first");
  support::write_file(dir / "img" / "sub" / "b.txt", "second");
  const std::string wim = (dir / "x.wim").string();
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"wimlib-imagex", "capture", (dir / "img").string(), wim, "Img1"},
           {"wimlib-imagex", "append", (dir / "img").string(), wim, "Img2"}}) {
    const auto r = support::run(argv, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const auto images = parseWIM(wim);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].name, "Img1");
  EXPECT_EQ(images[1].name, "Img2");
  EXPECT_TRUE(images[0].languages.empty());
  EXPECT_EQ(images[0].default_language, std::nullopt);
}

TEST(WimFacts, RefusedFileFailsWithTheToolsOutput) {
  support::TempDir dir;
  support::write_file(dir / "bad.wim", "not a wim file at all");
  const std::string error =
      support::error_of<vemocommon::RuntimeError>([&] { parseWIM((dir / "bad.wim").string()); });
  EXPECT_NE(error.find("wimlib-imagex"), std::string::npos) << error;
  EXPECT_NE(error.find("bad.wim"), std::string::npos) << error;
}

using support::MemoryBackend;

List texts(std::initializer_list<const char*> items) {
  List out;
  for (const char* s : items) out.push_back(Value(s));
  return out;
}

// The object model keeps only defaults that are possible values (and keeps the lists sorted),
// so the fixture offers its defaults among the possible values.
void add_properties(MemoryBackend& b, const std::string& version, const List& imageDefaults) {
  List possible = texts({"old"});
  for (const auto& d : imageDefaults) possible.push_back(d);
  b.seed(ProductProperty("win10", version, "1", "imagename", "", Value(possible),
                         Value(imageDefaults)));
  for (const char* id : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"})
    b.seed(ProductProperty("win10", version, "1", id, "", texts({"en-US", "fr-FR"}),
                           texts({"en-US"})));
}

TEST(WimFacts, WritesImageNamesAndLanguages) {
  struct Case {
    List imageDefaults;
    std::optional<std::string> defaultLanguage;
    List wantImageDefault, wantLanguageDefault;
  } cases[] = {
      {texts({"Img2"}), "de-DE", texts({"Img2"}), texts({"de-DE"})},
      {texts({"gone"}), "it-IT", texts({"Img1"}), texts({"en-US"})},
      {List{}, std::nullopt, texts({"Img1"}), texts({"en-US"})},
  };
  for (const auto& c : cases) {
    MemoryBackend b;
    add_properties(b, "1.0", c.imageDefaults);
    writeImageInformation(b, "Win10", {"Img1", "Img2"}, {"en-US", "de-DE"}, c.defaultLanguage);
    EXPECT_EQ(b.property("imagename").getPossibleValues().display(), "['Img1', 'Img2']");
    EXPECT_EQ(b.property("imagename").getDefaultValues().display(),
              Value(c.wantImageDefault).display());
    for (const char* id : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"}) {
      EXPECT_EQ(b.property(id).getPossibleValues().display(), "['de-DE', 'en-US']") << id;
      EXPECT_EQ(b.property(id).getDefaultValues().display(), Value(c.wantLanguageDefault).display())
          << id;
    }
    EXPECT_EQ(b.updatedIds("productProperty", "propertyId"),
              (std::vector<std::string>{"imagename", "system_language", "winpe_uilanguage",
                                        "winpe_uilanguage_fallback"}));
  }
}

TEST(WimFacts, SeveralVersionsTakeTheOneOnTheLocalDepot) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", "depot.example.org");
  MemoryBackend b;
  add_properties(b, "1.0", texts({"old"}));
  add_properties(b, "2.0", texts({"old"}));
  b.seed(ProductOnDepot("win10", "netboot", "2.0", "1", "depot.example.org"));
  writeImageInformation(b, "win10", {"Img1"});
  const auto depotFilters = b.filtersOf("productOnDepot");
  ASSERT_FALSE(depotFilters.empty());
  EXPECT_EQ(depotFilters[0].at("depotId").text(), "depot.example.org");
  EXPECT_EQ(depotFilters[0].at("productId").text(), "win10");
  EXPECT_EQ(b.property("imagename", "2.0").getPossibleValues().display(), "['Img1']");
  EXPECT_EQ(b.property("imagename", "1.0").getPossibleValues().display(), "['old']");
}

TEST(WimFacts, LookupErrorsTable) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", "depot.example.org");
  struct Case {
    int versions, depots;
    std::string productId, error;
  } cases[] = {
      {0, 0, "win10", "No property 'imagename' for product 'win10'' found!"},
      {2, 0, "win10", "Did not find product 'win10' on depot 'depot.example.org'"},
      {2, 2, "win10", "Too many products 'win10' on depot depot.example.org"},
  };
  for (const auto& c : cases) {
    MemoryBackend b;
    for (int v = 1; v <= c.versions; ++v) add_properties(b, std::to_string(v) + ".0", List{});
    for (int d = 0; d < c.depots; ++d)
      b.seed(ProductOnDepot("win10", "netboot", "1.0", "1", "depot.example.org"));
    EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                  [&] { writeImageInformation(b, c.productId, {"Img1"}); }),
              c.error);
    EXPECT_TRUE(b.updatedIds("productProperty", "propertyId").empty());
  }
  MemoryBackend b;
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { writeImageInformation(b, "", {"Img1"}); }),
      "Not a valid productId: ''");
}

TEST(WimFacts, WritesThroughTheDispatcherBelowAWrapper) {
  MemoryBackend dispatcher, wrapper;
  dispatcher.dispatcher = true;
  wrapper.wrapped = &dispatcher;
  add_properties(dispatcher, "1.0", List{});
  EXPECT_EQ(wrapper._get_backend_dispatcher(), &dispatcher);
  writeImageInformation(wrapper, "win10", {"Img1"});
  EXPECT_EQ(dispatcher.updatedIds("productProperty", "propertyId"),
            std::vector<std::string>{"imagename"});
  MemoryBackend plain;
  EXPECT_EQ(plain._get_backend_dispatcher(), nullptr);
}

TEST(BackendBase, ChecksNamesAndTypes) {
  VEMO::Backend::ConfigDataBackend base(MemoryBackend::memoryArgs());
  EXPECT_TRUE(
      base.productProperty_getObjects({"propertyId"}, Map{{"productId", Value("x")}}).empty());
  EXPECT_THROW(base.productProperty_getObjects({"nothing"}, Map{}),
               vemocommon::BackendBadValueError);
  EXPECT_THROW(base.productOnDepot_getObjects({}, Map{{"propertyId", Value("x")}}),
               vemocommon::BackendBadValueError);
  // An object of another class is no ProductProperty: the value error of the force family.
  EXPECT_THROW(base.productProperty_updateObject(
                   ProductOnDepot("win10", "netboot", "1.0", "1", "depot.example.org")),
               vemocommon::ValueError);
  EXPECT_NO_THROW(
      base.productProperty_updateObject(ProductProperty("win10", "1.0", "1", "imagename")));
}

}  // namespace
