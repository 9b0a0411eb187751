#include "vemocommon/types/enums.hpp"

#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using vemocommon::Value;
using namespace vemocommon::types;

template <typename E>
std::string failure_text(const Value& v) {
  try {
    E e(v);
    return "no error, got " + std::string(e.value());
  } catch (const vemocommon::ValueError& err) {
    return err.what();
  }
}

TEST(Enums, ArchitectureLookUpNormalisesCaseAndAliases) {
  struct Case {
    const char* in;
    Architecture want;
  } cases[] = {{"AMD64", Architecture::X64}, {"X86_64", Architecture::X64},
               {"x64", Architecture::X64},   {"Ia64", Architecture::IA64},
               {"ARM", Architecture::ARM},   {"arm64", Architecture::ARM64},
               {"All", Architecture::ALL},   {"x86", Architecture::X86}};
  for (const auto& c : cases) EXPECT_EQ(Architecture(c.in), c.want) << c.in;
  EXPECT_EQ(Architecture("amd64").inf_value(), "amd64");
  EXPECT_EQ(Architecture(Architecture::ARM64).inf_value(), "arm64");
  EXPECT_EQ(Architecture(Architecture::X86).inf_value(), "x86");
}

TEST(Enums, MembersAreTheirTextValues) {
  const Architecture a = Architecture::X64;
  EXPECT_TRUE(a == "x64");
  EXPECT_EQ(std::string_view(a), "x64");
  EXPECT_EQ(Value(a), Value("x64"));
  EXPECT_EQ(a.name(), "X64");
  EXPECT_EQ(Value(OperatingSystem(OperatingSystem::VEMO_LOCAL_IMAGE)), Value("vemo-local-image"));
  EXPECT_EQ(Value(FirmwareType(FirmwareType::UEFI)), Value("UEFI"));
}

TEST(Enums, OperatingSystemAndFirmwareLookUps) {
  EXPECT_EQ(OperatingSystem("MacOS"), OperatingSystem::MACOS);
  EXPECT_EQ(OperatingSystem("Vemo-Local-Image"), OperatingSystem::VEMO_LOCAL_IMAGE);
  EXPECT_EQ(OperatingSystem("WINDOWS"), OperatingSystem::WINDOWS);
  EXPECT_EQ(FirmwareType("bios"), FirmwareType::BIOS);
  EXPECT_EQ(FirmwareType("Uefi"), FirmwareType::UEFI);
}

TEST(Enums, FailureShowsTheNormalisedTextAndTheEnumerationName) {
  EXPECT_EQ(failure_text<FirmwareType>(Value("efi")), "'EFI' is not a valid FirmwareType");
  EXPECT_EQ(failure_text<FirmwareType>(Value()), "'NONE' is not a valid FirmwareType");
  EXPECT_EQ(failure_text<OperatingSystem>(Value()), "'none' is not a valid OperatingSystem");
  EXPECT_EQ(failure_text<OperatingSystem>(Value("Solaris")),
            "'solaris' is not a valid OperatingSystem");
  EXPECT_EQ(failure_text<Architecture>(Value("AMD64-PC")), "'x64-pc' is not a valid Architecture");
  EXPECT_EQ(failure_text<Architecture>(Value(64)), "'64' is not a valid Architecture");
  // The text form quotes the way the service side does: double quotes around a single quote.
  EXPECT_EQ(failure_text<Architecture>(Value("it's")), "\"it's\" is not a valid Architecture");
  // Full case mapping: the sharp s upper-cases to two letters.
  EXPECT_EQ(failure_text<FirmwareType>(Value("stra\u00dfe")),
            "'STRASSE' is not a valid FirmwareType");
}

}  // namespace
