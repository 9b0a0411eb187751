// Distribution facts from fixture release trees below the root prefix, the version rules, the
// distributor look-up with its `lsb_release` fall-back, the distribution tests, and the octet
// arithmetic of the host facts.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/root.hpp"
#include "support/child.hpp"
#include "support/fake_tools.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace VEMO::System::Posix;

std::string distro_fixture(const std::string& name) {
  return support::source("tests/VEMO/data/distro/" + name);
}

// A fixture root with the distributor looked up afresh and `lsb_release` answering `answer`.
struct DistroRoot {
  support::FakeTools tools;
  VEMO::System::ScopedRootPrefix root;
  DistroRoot(const std::string& name, const std::string& answer) : root(distro_fixture(name)) {
    tools.add("lsb_release", {answer});
    clear_which_cache();
    resetDistributorId();
  }
  ~DistroRoot() {
    clear_which_cache();
    resetDistributorId();
  }
};

TEST(Distribution, ReadsFixtureTrees) {
  struct Case {
    const char* root;
    const char* lsb_answer;
    DistributionTriple triple;
    std::vector<int64_t> version;
    const char* distributor;
    bool lsb_called;
  };
  const Case cases[] = {
      {"debian12",
       "Distributor ID:\tDebian\n",
       {"Debian GNU/Linux", "12", "bookworm"},
       {12},
       "Debian",
       true},
      {"ubuntu2204",
       "Distributor ID:\tWrong\n",
       {"Ubuntu", "22.04", "jammy"},
       {22, 4},
       "Ubuntu",
       false},
      {"ucs", "", {"Debian GNU/Linux", "5.0", "buster"}, {5, 0}, "Univention", false},
      {"opensuse",
       "No LSB modules are available.\n",
       {"openSUSE Leap", "15.5", ""},
       {15, 5},
       "",
       true},
  };
  for (const auto& c : cases) {
    DistroRoot root(c.root, c.lsb_answer);
    EXPECT_EQ(linuxDistribution(), c.triple) << c.root;
    const Distribution d;
    EXPECT_EQ(d.distribution, c.triple[0]) << c.root;
    EXPECT_EQ(d.versionText(), c.triple[1]) << c.root;
    EXPECT_EQ(d.id, c.triple[2]) << c.root;
    EXPECT_EQ(d.version(), c.version) << c.root;
    EXPECT_EQ(d.distributor, c.distributor) << c.root;
    EXPECT_EQ(root.tools.calls("lsb_release").size(), c.lsb_called ? 1u : 0u) << c.root;
    // Looked up once: a second object asks nobody.
    EXPECT_EQ(Distribution().distributor, c.distributor) << c.root;
    EXPECT_LE(root.tools.calls("lsb_release").size(), 1u) << c.root;
  }
}

TEST(Distribution, VersionRulesAndTextForms) {
  DistroRoot root("ubuntu2204", "");
  const Distribution ubuntu(DistributionTriple{"Ubuntu ", "22.04", "jammy"});
  EXPECT_EQ(ubuntu.distribution, "Ubuntu");
  EXPECT_EQ(ubuntu.version(), (std::vector<int64_t>{22, 4}));
  EXPECT_EQ(ubuntu.str(), "Ubuntu 22.04 jammy");
  EXPECT_EQ(ubuntu.repr(), "Distribution(distribution_information=('Ubuntu', '22.04', 'jammy'))");
  struct utsname uts {};
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(ubuntu.kernel, uts.release);
  EXPECT_EQ(ubuntu.arch, uts.machine);
  EXPECT_EQ(ubuntu.hostname, uts.nodename);

  const std::pair<const char*, std::vector<int64_t>> good[] = {
      {"8.4-errata", {8, 4}}, {"\"8.4-errata\"", {8, 4}}, {"7.9", {7, 9}}, {"12", {12}}};
  for (const auto& [text, version] : good)
    EXPECT_EQ(Distribution(DistributionTriple{"X", text, ""}).version(), version) << text;
  for (const char* text : {"", "8.4-1", "bookworm", "1..2", "\"8.4\""})
    EXPECT_THROW(Distribution(DistributionTriple{"X", text, ""}).version(), vemocommon::ValueError)
        << text;
}

TEST(Distribution, MissingVersionAndMissingReleaseFile) {
  {
    // Without VERSION_ID the version text is empty and reading it as numbers fails.
    DistroRoot root("sid", "Distributor ID:\tDebian\n");
    const Distribution sid;
    EXPECT_EQ(sid.distribution, "Debian GNU/Linux");
    EXPECT_EQ(sid.versionText(), "");
    EXPECT_THROW(sid.version(), vemocommon::ValueError);
  }
  support::TempDir empty;
  VEMO::System::ScopedRootPrefix root(empty.path().string());
  EXPECT_THROW(linuxDistribution(), vemocommon::OSError);
  EXPECT_FALSE(isDebian());
  EXPECT_FALSE(isOpenSUSE());
  EXPECT_FALSE(isSLES());
}

TEST(Distribution, DistributionTests) {
  struct Case {
    const char* root;
    bool debian, ubuntu, ucs, opensuse;
  };
  const Case cases[] = {
      {"debian12", true, false, false, false},
      {"ubuntu2204", false, true, false, false},
      // The name says Debian; the distributor says Univention.
      {"ucs", true, false, true, false},
      {"opensuse", false, false, false, true},
  };
  for (const auto& c : cases) {
    DistroRoot root(c.root, "Distributor ID:\tNobody\n");
    EXPECT_EQ(isDebian(), c.debian) << c.root;
    EXPECT_EQ(isUbuntu(), c.ubuntu) << c.root;
    EXPECT_EQ(isUCS(), c.ucs) << c.root;
    EXPECT_EQ(isOpenSUSE(), c.opensuse) << c.root;
    EXPECT_FALSE(isSLES()) << c.root;
    EXPECT_FALSE(isCentOS()) << c.root;
    EXPECT_FALSE(isRHEL()) << c.root;
  }
}

TEST(Distribution, OctetArithmetic) {
  struct Case {
    const char *ip, *mask, *broadcast, *subnet;
  };
  const Case cases[] = {
      {"192.168.1.20", "255.255.255.0", "192.168.1.255", "192.168.1.0"},
      {"192.168.1.20", "255.255.0.0", "192.168.255.255", "192.168.0.0"},
      {"10.1.2.3", "255.255.255.252", "10.1.2.3", "10.1.2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broadcastAddress(c.ip, c.mask), c.broadcast);
    EXPECT_EQ(subnetAddress(c.ip, c.mask), c.subnet);
  }
  EXPECT_THROW(broadcastAddress("10.1.2", "255.0.0.0"), vemocommon::ValueError);
  EXPECT_THROW(subnetAddress("10.1.2.3", "255.0.0.300"), vemocommon::ValueError);
}

TEST(Distribution, HostFactsOfALoopbackName) {
  // A name that resolves to a loopback address: no device carries it.
  vemocommon::utils::ScopedEnv name("VEMO_HOSTNAME", "LocalHost.Example.org");
  std::optional<SysInfo> made;
  {
    // The distribution from the fixture; the devices are the machine's own.
    DistroRoot root("debian12", "");
    made.emplace();
  }
  const SysInfo& info = *made;
  EXPECT_EQ(info.fqdn(), "localhost.example.org");
  EXPECT_EQ(info.hostname(), "localhost");
  EXPECT_EQ(info.domainname(), "example.org");
  EXPECT_EQ(info.distribution(), "Debian GNU/Linux");
  EXPECT_EQ(info.sysVersion(), std::vector<int64_t>{12});
  EXPECT_EQ(info.distributionId(), "bookworm");
  EXPECT_EQ(info.ipAddress(), "127.0.0.1");
  EXPECT_TRUE(info.hardwareAddress().is_null());
  EXPECT_EQ(info.netmask(), "255.255.255.0");
  EXPECT_EQ(info.broadcast(), "127.0.0.255");
  EXPECT_EQ(info.subnet(), "127.0.0.0");
}

TEST(Distribution, ProbeMatchesLsbReleaseFields) {
  support::TempDir dir;
  const auto r = support::run({support::probe(), "distro", "--root", distro_fixture("ubuntu2204")},
                              dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // As `lsb_release -a` prints them on that system.
  EXPECT_NE(r.out.find("\"distributor\":\"Ubuntu\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"version\":\"22.04\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"id\":\"jammy\""), std::string::npos) << r.out;
}

}  // namespace
