// Console conventions of the command line: level values and the styles of the output kinds.
#include <gtest/gtest.h>

#include "vemoagent/agent.hpp"
#include "vemoagent/cli.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/stream_handler.hpp"

namespace {

using namespace vemoagent;

TEST(ToLogLevel, NamesAndDigitsWithoutRegardToCase) {
  EXPECT_EQ(to_log_level(std::nullopt), std::nullopt);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(to_log_level(LOG_LEVELS()[2 * i]), i);
    EXPECT_EQ(to_log_level(LOG_LEVELS()[2 * i + 1]), i);
  }
  EXPECT_EQ(to_log_level("WARNING"), 4);
  EXPECT_EQ(to_log_level("Secret"), 9);
  EXPECT_THROW(to_log_level("10"), vemocommon::ValueError);
  EXPECT_THROW(to_log_level("verbose"), vemocommon::ValueError);
  EXPECT_EQ(LOG_LEVELS().size(), 20u);
}

// A stream that keeps what is written and claims to be a terminal, so styles show.
class Terminal : public vemocommon::logging::LogStream {
 public:
  void write(std::string_view text) override { out += text; }
  void flush() override {}
  std::optional<bool> is_terminal() const override { return true; }
  std::string name() const override { return "<tty>"; }
  std::string out;
};

TEST(ConsolePrint, KindsChooseTheirStyleAndMarkupCanBeOff) {
  struct Case {
    OutputType kind;
    std::optional<std::string> style;
    bool markup;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {OutputType::MESSAGE, {}, true, "plain", "plain\n"},
      {OutputType::SUCCESS_MESSAGE, {}, true, "ok", "\x1b[32m\x1b[1mok"},
      {OutputType::ERROR_MESSAGE, {}, true, "bad", "\x1b[31m\x1b[1mbad"},
      {OutputType::WARNING_MESSAGE, {}, true, "hm", "\x1b[33m\x1b[1mhm"},
      {OutputType::INFO_MESSAGE, {}, true, "note", "\x1b[1mnote"},
      {OutputType::ERROR_MESSAGE, std::string("cyan"), true, "x", "\x1b[36mx"},
      {OutputType::MESSAGE, {}, false, "[red]literal[/red]", "[red]literal[/red]\n"},
      {OutputType::MESSAGE, {}, true, "[red]r[/red]", "\x1b[31mr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto term = std::make_shared<Terminal>();
    console_print({c.text},
                  {.style = c.style, .file = term, .output_type = c.kind, .markup = c.markup});
    EXPECT_EQ(term->out.rfind(c.expected, 0), 0u) << term->out;
  }
  auto term = std::make_shared<Terminal>();
  console_print({"a", "b"}, {.file = term, .end = ""});
  EXPECT_EQ(term->out, "a b");
}

TEST(CommandTree, GroupsAndCommandsCarryTheirStyles) {
  auto agent = get_agent();
  const std::string tree = agent->cli().command_tree();
  EXPECT_EQ(tree.rfind("[white]vemo-agent[/white] [rgb(127,127,127)](4.3.16.0)", 0), 0u) << tree;
  EXPECT_NE(tree.find("[white][bold]service[/bold][/white]"), std::string::npos) << tree;
  EXPECT_NE(tree.find("[cyan][bold]run[/bold][/cyan]"), std::string::npos) << tree;
  // A group added at run time (as the plugin host adds its groups) shows up under `plugin`.
  agent->cli().add_command(agent->cli().group("plugin"), "wol", "", "Wake on LAN");
  EXPECT_NE(agent->cli().command_tree().find("    └── "), std::string::npos);
}

}  // namespace
