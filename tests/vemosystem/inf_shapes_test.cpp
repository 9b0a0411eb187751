// INF shapes that real files and hostile ones take: strings that name themselves, lines joined
// after a blank, string tokens holding commas, and files that are large in the wrong places.
#include <gtest/gtest.h>

#include <functional>

#include "support/allocation_count.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/inf_file.hpp"

namespace {

using namespace vemosystem;

const std::string SHAPE_HEAD =
    "[Version]\nClass=Net\nClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\nProvider=Me\n"
    "DriverVer=06/21/2023,1.0\n[Manufacturer]\nMe = Models\n[Models]\nDev = inst, PCI\\VEN_1\n";

std::string shape_path(const support::TempDir& dir, const std::string& bytes) {
  support::write_file(dir / "s.inf", bytes);
  return (dir / "s.inf").string();
}

std::vector<std::shared_ptr<INFAddRegDirective>> shape_add_regs(const std::string& path) {
  INFFile inf(path);
  const auto devices = inf.get_devices(INFTargetOSVersion::from_string("NTamd64"));
  std::vector<std::shared_ptr<INFAddRegDirective>> out;
  for (const auto& d : devices)
    for (const auto& directive : d.install_directives)
      if (auto reg = std::dynamic_pointer_cast<INFAddRegDirective>(directive)) out.push_back(reg);
  return out;
}

TEST(InfShapes, SelfDoublingStringIsSubstitutedOnce) {
  // 89 bytes: a string whose value names it twice, used twenty times on one line. Substituting
  // into what was already substituted doubled the line twenty times.
  std::string placeholders;
  for (int i = 0; i < 20; ++i) placeholders += "%A%";
  const std::string bytes = "[Strings]\nA=\"%A%%A%\"\n[S]\nky=" + placeholders + "\n";
  ASSERT_EQ(bytes.size(), 89u);
  support::TempDir dir("inf");
  INFFile inf(shape_path(dir, bytes));
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { inf.parse(); }),
            "INF file '" + inf.path() + "' has no version section");
  // Each %A% became %A%%A% once; then every %% became %.
  std::string expected = "ky=";
  for (int i = 0; i < 40; ++i) expected += "%A";
  expected += "%";
  EXPECT_EQ(inf.section("s")->lines, (std::vector<std::string>{expected}));
  EXPECT_EQ(inf.section("strings")->lines, (std::vector<std::string>{"A=\"%A%A%A%A%\""}));
}

TEST(InfShapes, PlaceholdersOfTheLineAsRead) {
  struct Case {
    const char* line;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"v=%B%", "v=x"},
      {"v=%A%", "v=%B%"},        // a value is not scanned again...
      {"v=%A% %B%", "v=%B% x"},  // ...even when its placeholder is on the line as well
      {"v=%12%\\foo.sys", "v=system32\\drivers\\foo.sys"},
      {"v=100%%", "v=100%"},
      {"v=%P%", "v=50%"},  // a value's %% becomes % as the line's own do
      {"v=%Missing% %B%", "v=%Missing% x"},
      {"v=%%B%", "v=%x"},  // "%%" is no placeholder, its second sign opens one
  };
  std::string body = "[Strings]\nA=\"%B%\"\nB=x\nP=\"50%%\"\n[Sect]\n";
  for (const auto& c : cases) body += std::string(c.line) + "\n";
  support::TempDir dir("inf");
  INFFile inf(shape_path(dir, body));
  EXPECT_THROW(inf.parse(), vemocommon::RuntimeError);  // no version section
  const auto& lines = inf.section("sect")->lines;
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(lines[i], cases[i].want) << cases[i].line;
}

TEST(InfShapes, ContinuationAfterBlanksJoinsDirectiveData) {
  for (const std::string tail : {",\\", ", \\", ",\t\\  "}) {
    support::TempDir dir("inf");
    const auto regs =
        shape_add_regs(shape_path(dir, SHAPE_HEAD + "[inst]\nAddReg = a_reg" + tail +
                                           "\n  b_reg\n[a_reg]\nHKR,,A,,1\n"
                                           "[b_reg]\nHKR,,B,,2\n[Strings]\nX=1\nY=2\n"));
    ASSERT_EQ(regs.size(), 2u) << tail;
    EXPECT_EQ(regs[0]->value_entry_name, "A") << tail;
    EXPECT_EQ(regs[1]->value_entry_name, "B") << tail;
  }
}

TEST(InfShapes, SubstitutedStringWithCommaStaysOneField) {
  support::TempDir dir("inf");
  const auto regs = shape_add_regs(shape_path(
      dir, SHAPE_HEAD +
               "[inst]\nAddReg = r\n[r]\n"
               "HKR,Ndi\\%Sub%,Name,,%Token%\n"
               "HKR,,Bin,1,01,%Two%\n"
               "HKR,,Plain,,\"Auto, Negotiation\"\n"
               "[Strings]\nToken = \"Auto, Negotiation\"\nSub = \"a,b\"\nTwo = \"02,03\"\n"));
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_EQ(regs[0]->subkey, "Ndi\\a,b");
  EXPECT_EQ(regs[0]->value_entry_name, "Name");
  EXPECT_EQ(regs[0]->values, (std::vector<std::string>{"Auto, Negotiation"}));
  // Commas of the line itself still separate fields, also around a substituted token...
  EXPECT_EQ(regs[1]->values, (std::vector<std::string>{"01", "02,03"}));
  // ...and inside quotes written on the line.
  EXPECT_EQ(regs[2]->values, (std::vector<std::string>{"\"Auto", "Negotiation\""}));
}

TEST(InfShapes, ManyUsesOfALongValueAreRefused) {
  // One 64 KiB value used 4096 times would make a 256 MiB line out of a 76 KiB file.
  const std::string bytes = "[Strings]\nL=" + std::string(65536, 'x') + "\n[Sect]\nk=" + [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "%L%";
    return s;
  }() + "\n";
  support::TempDir dir("inf");
  INFFile inf(shape_path(dir, bytes));
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { inf.parse(); }),
            "INF file '" + inf.path() + "' grows too large by string substitution");
}

// The bytes a whole parse of the file allocates: a measure of its work that follows from the
// file alone, where a time would move with the machine's load.
std::size_t shape_parse_bytes(const std::string& path) {
  INFFile inf(path);
  return support::bytes_allocated_by([&] { inf.parse(); });
}

TEST(InfShapes, LargeFilesParseWithLinearWork) {
  const std::vector<std::pair<const char*, std::function<std::string(int)>>> shapes = {
      {"many sections",
       [](int n) {
         std::string s = SHAPE_HEAD + "[inst]\n[Strings]\nX=1\nY=2\n";
         for (int i = 0; i < n; ++i) s += "[s" + std::to_string(i) + "]\nk=%X%\n";
         return s;
       }},
      {"long placeholder line",
       [](int n) {
         std::string s = SHAPE_HEAD + "[inst]\n[Strings]\n";
         for (int i = 0; i < 64; ++i) s += "S" + std::to_string(i) + "=v\n";
         s += "[Long]\nk=";
         for (int i = 0; i < n; ++i) s += "%S" + std::to_string(i % 64) + "%,";
         return s + "\n";
       }},
      {"many strings found by content",
       [](int n) {
         std::string s = SHAPE_HEAD + "[inst]\n[Use]\n";
         for (int i = 0; i < n; ++i) s += "k=%N" + std::to_string(i) + "%\n";
         s += "[Strings.0409]\n";
         for (int i = 0; i < n; ++i) s += "N" + std::to_string(i) + "=v\n";
         return s;
       }},
  };
  for (const auto& [what, make] : shapes) {
    support::TempDir dir("inf");
    support::write_file(dir / "small.inf", make(4000));
    support::write_file(dir / "large.inf", make(40000));
    const std::size_t small = shape_parse_bytes((dir / "small.inf").string());
    const std::size_t large = shape_parse_bytes((dir / "large.inf").string());
    // About ten times the bytes for ten times the input, where a parse that copies what it has
    // built so far for each section, string or placeholder allocates a hundred times as much.
    EXPECT_LT(large, support::TENFOLD_INPUT_LINEAR_BELOW * small)
        << what << ": " << small << " bytes, then " << large << " for ten times the input";
  }
}

}  // namespace
