// The config defaults editor driven by a scripted interface: what the list and the dialogs show,
// what each answer saves, and logging silenced while it runs and set back however it ends.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/UI/ui.hpp"
#include "VEMO/Util/Task/ConfigureBackend/config_defaults.hpp"
#include "support/memory_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace {

using namespace VEMO::Util::Task::ConfigureBackend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::Node;

// Answers each dialog with the next scripted answer and records what it was shown.
class ScriptedUI : public VEMO::UI::UI {
 public:
  struct Shown {
    std::string kind;  // "selection" or "value"
    List entries;
    bool radio = false;
    std::string text;
    VEMO::UI::DialogOptions options;
    std::string prefilled;
    bool quiet = false;  // console logging was silenced while it was shown
  };
  using Answer = std::function<std::optional<std::vector<std::string>>(const Shown&)>;
  std::deque<Answer> answers;
  std::vector<Shown> shown;
  bool exited = false;

  std::optional<std::vector<std::string>> getSelection(const List& entries, bool radio,
                                                       const Value& text,
                                                       const VEMO::UI::DialogOptions& o) override {
    shown.push_back({"selection", entries, radio, text.text(), o, "", quiet()});
    return next();
  }
  std::optional<std::string> getValue(const Value& defaultValue, bool, const Value& text,
                                      const VEMO::UI::DialogOptions& o) override {
    shown.push_back({"value", {}, false, text.text(), o, defaultValue.text(), quiet()});
    const auto a = next();
    if (!a) return std::nullopt;
    return a->front();
  }
  void exit() override { exited = true; }

 private:
  static bool quiet() {
    auto& log = vemocommon::logging::get_logger("vemo.general");
    return !log.is_enabled_for(vemocommon::logging::CRITICAL) &&
           log.is_enabled_for(vemocommon::logging::ESSENTIAL);
  }
  std::optional<std::vector<std::string>> next() {
    if (answers.empty()) return std::nullopt;  // Quit
    auto a = answers.front();
    answers.pop_front();
    return a(shown.back());
  }
};

ScriptedUI::Answer pick(std::vector<std::string> names) {
  return [names](const ScriptedUI::Shown&) { return names; };
}
// The list entry of the config with this id.
ScriptedUI::Answer pick_config(const std::string& id) {
  return [id](const ScriptedUI::Shown& s) -> std::optional<std::vector<std::string>> {
    for (const auto& e : s.entries) {
      const std::string name = e.as_map().find("name")->text();
      if (name.find(" " + id + " ") != std::string::npos) return std::vector<std::string>{name};
    }
    return std::nullopt;
  };
}
std::map<std::string, bool> selections(const ScriptedUI::Shown& s) {
  std::map<std::string, bool> out;
  for (const auto& e : s.entries)
    out[e.as_map().find("name")->text()] = e.as_map().find("selected")->truthy();
  return out;
}
ScriptedUI::Answer cancel() {
  return [](const ScriptedUI::Shown&) { return std::nullopt; };
}

struct EditorFixture {
  support::MemoryBackend store;
  VEMO::Backend::ExtendedConfigDataBackend api{&store};
  ScriptedUI ui;

  EditorFixture() {
    const std::string long_value(80, 'v');
    add(Map{{"type", Value("BoolConfig")},
            {"id", Value("vemo.flag")},
            {"description", Value("A flag")},
            {"defaultValues", Value(List{Value(false)})}});
    add(Map{{"type", Value("UnicodeConfig")},
            {"id", Value("clientconfig.long.values")},
            {"possibleValues", Value(List{Value(long_value), Value("a"), Value("b")})},
            {"defaultValues", Value(List{Value(long_value)})},
            {"editable", Value(true)},
            {"multiValue", Value(true)}});
    add(Map{{"type", Value("UnicodeConfig")},
            {"id", Value("paneldex.saved_search.mine")},
            {"defaultValues", Value(List{Value("x")})}});
    add(Map{{"type", Value("UnicodeConfig")},
            {"id", Value("free")},
            {"editable", Value(true)}});
  }
  void add(const Map& config) { store.call("config_insertObject", {Node(Value(config))}); }
  Value config(const std::string& id, const std::string& attribute) {
    const Node configs = api.call("config_getObjects");
    for (const auto& item : configs.items())
      if (item.object()->get("id").text() == id) return item.object()->get(attribute);
    return Value();
  }
  void run() { editConfigDefaults({.backend = &api, .ui = &ui}); }
};

TEST(ConfigDefaults, TheListShowsEveryConfigWithItsTag) {
  EditorFixture f;
  f.run();
  ASSERT_EQ(f.ui.shown.size(), 1u);
  const auto& list = f.ui.shown[0];
  EXPECT_EQ(list.options.title, "Please select config value to change");
  EXPECT_EQ(list.options.okLabel, "Change");
  EXPECT_EQ(list.options.cancelLabel, "Quit");
  EXPECT_EQ(list.options.width, 100);
  EXPECT_EQ(list.options.height, 10);
  EXPECT_TRUE(list.radio);
  EXPECT_TRUE(list.quiet);
  std::vector<std::string> names;
  for (const auto& e : list.entries) names.push_back(e.as_map().find("name")->text());
  const std::string id_column(std::string("clientconfig.long.values").size(), ' ');
  EXPECT_EQ(names, (std::vector<std::string>{
                       "[bool]     vemo.flag                = False",
                       "[unicode]  clientconfig.long.values = " + std::string(60, 'v') + "...",
                       "[unicode]  free                     = "}));
  EXPECT_TRUE(f.ui.exited);
}

TEST(ConfigDefaults, ABoolConfigIsASingleChoiceOfItsTwoValues) {
  EditorFixture f;
  f.ui.answers = {pick_config("vemo.flag"), pick({"True"})};
  f.run();
  ASSERT_EQ(f.ui.shown.size(), 3u);
  const auto& edit = f.ui.shown[1];
  EXPECT_TRUE(edit.radio);
  EXPECT_EQ(edit.options.title, "Edit default values for: vemo.flag");
  EXPECT_EQ(edit.text, "A flag");
  EXPECT_EQ(edit.options.cancelLabel, "Back");
  EXPECT_EQ(edit.options.width, 65);
  EXPECT_EQ(selections(edit), (std::map<std::string, bool>{{"True", false}, {"False", true}}));
  EXPECT_EQ(f.config("vemo.flag", "defaultValues"), Value(List{Value(true)}));
  // The list shows the saved value.
  EXPECT_EQ(f.ui.shown[2].entries[0].as_map().find("name")->text(),
            "[bool]     vemo.flag                = True");
}

TEST(ConfigDefaults, AMultiValuedConfigMaySaveNoValueAtAll) {
  EditorFixture f;
  f.ui.answers = {pick_config("clientconfig.long.values"), pick({})};
  f.run();
  const auto& edit = f.ui.shown[1];
  EXPECT_FALSE(edit.radio);
  ASSERT_EQ(edit.entries.size(), 4u);
  EXPECT_EQ(edit.entries[3].as_map().find("name")->text(), "<other value>");  // last
  EXPECT_EQ(
      selections(edit),
      (std::map<std::string, bool>{
          {std::string(80, 'v'), true}, {"a", false}, {"b", false}, {"<other value>", false}}));
  EXPECT_EQ(f.config("clientconfig.long.values", "defaultValues"), Value(List{}));
}

TEST(ConfigDefaults, OtherValueIsAddedOnce) {
  EditorFixture f;
  f.ui.answers = {pick_config("clientconfig.long.values"), pick({"<other value>"}), pick({"a"}),
                  pick_config("free"), pick({"new"})};
  f.run();
  EXPECT_EQ(f.ui.shown[2].kind, "value");
  EXPECT_EQ(f.ui.shown[2].options.height, 13);
  EXPECT_EQ(f.ui.shown[2].prefilled, std::string(80, 'v'));
  EXPECT_EQ(f.config("clientconfig.long.values", "possibleValues").as_list().size(), 3u);
  EXPECT_EQ(f.config("clientconfig.long.values", "defaultValues"), Value(List{Value("a")}));
  // A config without possible values is typed straight away, its value becoming a possible one.
  EXPECT_EQ(f.ui.shown[4].kind, "value");
  EXPECT_EQ(f.ui.shown[4].prefilled, "");
  EXPECT_EQ(f.config("free", "defaultValues"), Value(List{Value("new")}));
  EXPECT_EQ(f.config("free", "possibleValues"), Value(List{Value("new")}));
}

TEST(ConfigDefaults, BackSavesNothing) {
  EditorFixture f;
  f.ui.answers = {pick_config("vemo.flag"), cancel(), pick_config("free"), cancel()};
  f.run();
  EXPECT_EQ(f.ui.shown.size(), 5u);
  EXPECT_EQ(f.config("vemo.flag", "defaultValues"), Value(List{Value(false)}));
  EXPECT_EQ(f.config("free", "defaultValues"), Value(List{}));
}

TEST(ConfigDefaults, LoggingComesBackHoweverTheEditorEnds) {
  auto& log = vemocommon::logging::get_logger("vemo.general");
  {
    EditorFixture f;
    f.ui.answers = {[](const ScriptedUI::Shown&) -> std::optional<std::vector<std::string>> {
      throw vemocommon::RuntimeError("screen gone");
    }};
    EXPECT_THROW(f.run(), vemocommon::RuntimeError);
    EXPECT_TRUE(f.ui.shown[0].quiet);
    EXPECT_TRUE(f.ui.exited);
  }
  EXPECT_TRUE(log.is_enabled_for(vemocommon::logging::CRITICAL));
  EXPECT_FALSE(log.is_enabled_for(vemocommon::logging::SECRET));

  support::MemoryBackend empty;
  VEMO::Backend::ExtendedConfigDataBackend api{&empty};
  ScriptedUI ui;
  try {
    editConfigDefaults({.backend = &api, .ui = &ui});
    FAIL() << "edited no configs";
  } catch (const vemocommon::BackendMissingDataError& e) {
    EXPECT_EQ(e.message(), "Backend misses configurations!");
  }
  EXPECT_TRUE(ui.shown.empty());
}

TEST(ConfigDefaults, ShortenStr) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"abc", 3, "abc"}, {"abcd", 3, "abc..."}, {"", 0, ""}, {"äöüß", 2, "äö..."}, {"äö", 2, "äö"}};
  for (const auto& [text, length, expected] : cases)
    EXPECT_EQ(shortenStr(text, length), expected) << text;
}

}  // namespace
