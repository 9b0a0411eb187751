// Which Linux distribution runs (name, version, codename, distributor, with the kernel's uname
// data) and the host facts that callers pick distribution-specific paths and commands by. The
// release files are read below the root prefix, so fixture trees stand in for /etc in tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::System::Posix {

// Name, version text and codename.
using DistributionTriple = std::array<std::string, 3>;

// The platform's triple from os-release (lsb-release's DISTRIB_* where os-release lacks a
// field). OSError when no os-release file exists; RuntimeError outside Linux.
DistributionTriple linuxDistribution();

// DISTRIB_ID of lsb-release, else the "Distributor ID" that `lsb_release -i` prints, else "".
// Looked up once per process.
std::string distributorId();
// Test only: forgets the distributor so that the next look-up runs again.
void resetDistributorId();

class Distribution {
 public:
  explicit Distribution(const std::optional<DistributionTriple>& distribution_information = {});

  std::string distribution;
  std::string id;
  std::string hostname;
  std::string kernel;
  std::string detailedVersion;
  std::string arch;
  std::string distributor;

  // "22.04" gives 22 and 4; an "errata" text loses its quotes and everything from its first
  // "-". ValueError for a part that is no number.
  std::vector<int64_t> version() const;
  const std::string& versionText() const { return version_; }
  // "Ubuntu 22.04 jammy"
  std::string str() const;
  // "Distribution(distribution_information=('Ubuntu', '22.04', 'jammy'))"
  std::string repr() const;

 private:
  std::string version_;
};

// Octet by octet over dotted quads: address | ~mask, and address & mask.
std::string broadcastAddress(const std::string& ipAddress, const std::string& netmask);
std::string subnetAddress(const std::string& ipAddress, const std::string& netmask);

// Host facts, each resolved anew on every read.
class SysInfo {
 public:
  SysInfo();
  std::string hostname() const;
  std::string fqdn() const;
  std::string domainname() const;
  std::string distribution() const { return distribution_.distribution; }
  std::vector<int64_t> sysVersion() const { return distribution_.version(); }
  std::string distributionId() const { return distribution_.id; }
  std::string ipAddress() const;
  // Null when no device carries the host's address.
  vemocommon::Value hardwareAddress() const;
  std::string netmask() const;
  std::string broadcast() const;
  std::string subnet() const;

 private:
  std::optional<vemocommon::Map> hostDevice() const;
  Distribution distribution_;
};

bool isCentOS();
bool isDebian();
bool isOpenSUSE();
bool isRHEL();
bool isSLES();
bool isUbuntu();
bool isUCS();

}  // namespace VEMO::System::Posix
