// The agent replacing its own program directory with a newer one from an archive (a local file
// or a download): unpacking, finding and checking the new program directory, asking the new
// program for its version, and the swap with the previous version kept as "<dir>.old" until
// the new one stands.
//
// The new program directory must carry a manifest signed with the maker's Ed25519 key
// (upgrade_manifest.hpp), checked before the new program first runs: the key shipped with the
// program data, or the one the setting general.upgrade_signing_key names. Without a key nothing
// is upgraded. On Windows the program's Authenticode signature must hold as well.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemoagent {

class Config;

// The maker's public key, below the program data's "common" directory.
inline constexpr const char* UPGRADE_SIGNING_KEY = "upgrade-signing-key.pem";

// "vemo-agent.exe" on Windows, "vemo-agent" elsewhere.
std::string binary_name();

struct UpgradeOptions {
  bool keep_old_version = false;
  // PEM file of the public key that signs new program directories; nullopt: no key, and no
  // upgrade.
  std::optional<std::string> signing_key = std::nullopt;
  // The version of the program being replaced (nullopt: this program's); an older new version
  // is refused unless `allow_downgrade`.
  std::optional<std::string> running_version = std::nullopt;
  bool allow_downgrade = false;
  // Directories (relative to the program directory) that move from the previous version into
  // the new one when the new one has none: the plugins installed there, with their data.
  std::vector<std::string> carry_over = {};
  // The authorities (a PEM bundle) an HTTPS download is checked against; nullopt: the system's
  // trust store. The check itself is never off.
  std::optional<std::string> ca_file = std::nullopt;
  // Where the temporary work directories (the download, the unpacked archive) are made; nullopt:
  // the system's base of temporary directories.
  std::optional<std::string> tmp_base = std::nullopt;
};

// "file://<path>", "http://..." or "https://...". Returns the new program's version text.
std::string upgrade_from_url(const std::string& url, const std::string& bin_dir,
                             const UpgradeOptions& options = {});
// `tmp_path`: the work directory to unpack into, owned by the caller; else a temporary one.
std::string upgrade_from_archive(const std::string& archive_file, const std::string& bin_dir,
                                 const std::optional<std::string>& tmp_path = std::nullopt,
                                 const UpgradeOptions& options = {});
// Checks the signed manifest of the program file's directory (and, on Windows, the program's
// Authenticode signature); returns the signed version. ValueError "Invalid Signature of file
// <file>: <reason>" otherwise, also without a key.
std::string verify_binary_signature(const std::string& file,
                                    const std::optional<std::string>& signing_key = std::nullopt);
// What the program prints for --version, trimmed.
std::string get_binary_version(const std::string& file);

// The key the command line upgrades with: the one general.upgrade_signing_key names, else the
// one shipped with the program data (nullopt when that is missing).
std::optional<std::string> configured_signing_key(const Config& config);
// The configured plugin directory relative to the program directory, when it lies inside it
// (the default does): what `self upgrade` carries over.
std::vector<std::string> plugin_carry_over(const Config& config, const std::string& bin_dir);

// The file-system steps of the swap. Tests replace it to fail any one step, or to look at the
// installation between two steps, as a crash there would leave it.
class UpgradeFileSystem {
 public:
  using path = std::filesystem::path;
  virtual ~UpgradeFileSystem() = default;
  virtual bool same_file_system(const path& a, const path& b);
  virtual void rename(const path& from, const path& to);
  // Swaps two directories in one step; false when the file system cannot.
  virtual bool exchange(const path& a, const path& b);
  virtual void copy_tree(const path& from, const path& to);
  virtual void remove_all(const path& p);
};
// Installs the file system the upgrade uses (null: the real one); returns the previous one.
std::shared_ptr<UpgradeFileSystem> set_upgrade_file_system(std::shared_ptr<UpgradeFileSystem> fs);

namespace detail {
// The last "/"-separated segment of the URL once leading and trailing "/" are gone.
std::string archive_name_of_url(const std::string& url);
// Unpacks zip or tar (plain, .gz/.tgz, .bz2/.tbz2, .xz/.txz), told by the name; every member
// must land inside `destination`.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);
// The PowerShell call that checks a file's Authenticode status on Windows; the file is an
// argument of its own.
std::vector<std::string> authenticode_command(const std::string& file);
}  // namespace detail

}  // namespace vemoagent
