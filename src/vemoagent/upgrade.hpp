// The agent replacing its own program directory with a newer one from an archive (a local file
// or a download): unpacking, finding and checking the new program, asking it for its version,
// and the swap with the previous version kept as "<dir>.old" until the new one stands.
//
// On Linux and macOS a new program must carry a detached Ed25519 signature "<program>.sig"
// made with the key whose public half the agent's configuration directory holds as
// UPGRADE_SIGNING_KEY. Without that key an unsigned program is accepted only from a local file
// or over verified HTTPS (never over plain HTTP), with a warning.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemoagent {

class Config;

inline constexpr const char* UPGRADE_SIGNING_KEY = "upgrade-signing-key.pem";

// "vemo-agent.exe" on Windows, "vemo-agent" elsewhere.
std::string binary_name();

struct UpgradeOptions {
  bool keep_old_version = false;
  // PEM file of the public key that signs new programs; nullopt: no key (see above).
  std::optional<std::string> signing_key = std::nullopt;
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
// Returns when the file's signature holds; ValueError "Invalid Signature of file ..." otherwise.
void verify_binary_signature(const std::string& file,
                             const std::optional<std::string>& signing_key = std::nullopt);
// What the program prints for --version, trimmed.
std::string get_binary_version(const std::string& file);

// The key the command line upgrades with: the configuration directory's, when it is there.
std::optional<std::string> configured_signing_key(const Config& config);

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
