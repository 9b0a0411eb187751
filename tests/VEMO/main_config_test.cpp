// The management library's readers of the main configuration file (the administrators' and
// file administrators' groups, the read-only groups, the pigz switch) on the TOML form a server
// writes, on the older key = value form, on a broken file and without a file.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "VEMO/Backend/Manager/authentication.hpp"
#include "VEMO/Util/File/archive.hpp"
#include "VEMO/config.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kServerToml =
    "[host]\nid = \"depot.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
    "server-role = \"configserver\"\n\n[service]\nurl = \"https://localhost:4447\"\n\n"
    "[groups]\nadmingroup = \"CustAdmins\"\nreadonly = \"auditors\"\n\n"
    "[depot_user]\nusername = \"wardmin\"\nhome = \"/var/lib/vemo\"\n\n"
    "[packages]\nuse_pigz = false\n";

TEST(MainConfigReaders, BothFormsGiveEachReaderItsValue) {
  struct Case {
    const char* form;
    std::optional<std::string> text;  // nullopt: no file
    std::string admin, file_admin;
    std::optional<std::set<std::string>> read_only;  // nullopt: the read fails
    std::optional<bool> pigz;                        // nullopt: the read fails
  };
  // The group database of these cases knows "wardmin": only where no file names the file
  // administrators, older hosts' group takes their place.
  const std::vector<Case> cases = {
      {"none", std::nullopt, "vemoadmin", "wardmin", std::set<std::string>{}, true},
      {"toml", kServerToml, "custadmins", "vemofileadmins", std::set<std::string>{"auditors"},
       false},
      {"toml", "[host]\nid = \"x.example.org\"\n", "vemoadmin", "vemofileadmins",
       std::set<std::string>{}, true},
      {"toml",
       "[groups]\nfileadmingroup = \"Files\"\nreadonly = \"ro1,RO2\"\n[packages]\n"
       "use_pigz = \"no\"\n",
       "vemoadmin", "files", std::set<std::string>{"ro1", "ro2"}, false},
      {"toml", "[groups]\nadmingroup = \"\"\nfileadmingroup = \"\"\n", "vemoadmin", "wardmin",
       std::set<std::string>{}, true},
      {"older",
       "[groups]\nadmingroup = Ops\nfileadmingroup = Files\nreadonly = RO1, ro2\n"
       "[packages]\nuse_pigz = no\n",
       "ops", "files", std::set<std::string>{"ro1", "ro2"}, false},
      {"older", "; comment\n[groups]\nreadonly =\n[packages]\nuse_pigz = True\n", "vemoadmin",
       "vemofileadmins", std::set<std::string>{}, true},
      {"older", "[ldap_auth]\nldap_url = ldap://x\n", "vemoadmin", "vemofileadmins",
       std::set<std::string>{}, true},
      {"broken", "[host\n", "vemoadmin", "wardmin", std::nullopt, std::nullopt},
      {"broken", "[groups]\nadmingroup = \"Two Words\"\n", "vemoadmin", "wardmin", std::nullopt,
       std::nullopt},
  };
  const auto wardmin_exists = [](const std::string& name) { return name == "wardmin"; };
  const auto user = [] { return std::string("vemoconfd"); };
  for (const auto& c : cases) {
    support::TempDir dir("mainconf");
    const fs::path path = dir / "vemo.conf";
    if (c.text) support::write_file(path, *c.text);
    SCOPED_TRACE(std::string(c.form) + ": " + c.text.value_or("<no file>"));

    const auto constants = VEMO::Config::computeConstants(path.string(), wardmin_exists, user);
    EXPECT_EQ(constants.VEMO_ADMIN_GROUP, c.admin);
    EXPECT_EQ(constants.FILE_ADMIN_GROUP, c.file_admin);

    VEMO::Backend::AuthenticationModule module;
    module.set_main_config_file(path.string());
    if (c.read_only) {
      EXPECT_EQ(module.get_read_only_groupnames(), *c.read_only);
    } else {
      EXPECT_THROW(module.get_read_only_groupnames(), vemocommon::ValueError);
    }

    // pigz 2.6 is installed here, so only the file can switch it off.
    if (c.pigz) {
      EXPECT_EQ(VEMO::Util::File::detail::decide_pigz_available(path.string()), *c.pigz);
    } else {
      EXPECT_THROW(VEMO::Util::File::detail::decide_pigz_available(path.string()),
                   vemocommon::ValueError);
    }
    // Readers only read: the file stays as it was, and none appears where there was none.
    if (c.text)
      EXPECT_EQ(support::read_file(path), *c.text);
    else
      EXPECT_FALSE(fs::exists(path));
  }
}

// An unreadable file is an I/O error: it switches pigz off no more than a missing one does, and
// a login's read-only test fails with it.
TEST(MainConfigReaders, AnUnreadableFileIsAnIOError) {
  support::TempDir dir("mainconf");
  const fs::path path = dir / "vemo.conf";
  fs::create_directory(path);  // reading a directory fails for every user, root included
  EXPECT_TRUE(VEMO::Util::File::detail::decide_pigz_available(path.string()));
  VEMO::Backend::AuthenticationModule module;
  module.set_main_config_file(path.string());
  EXPECT_THROW(module.get_read_only_groupnames(), vemocommon::OSError);
  const auto constants = VEMO::Config::computeConstants(
      path.string(), [](const std::string&) { return false; }, [] { return std::string("x"); });
  EXPECT_EQ(constants.VEMO_ADMIN_GROUP, "vemoadmin");
  EXPECT_EQ(constants.FILE_ADMIN_GROUP, "vemofileadmins");
}

}  // namespace
