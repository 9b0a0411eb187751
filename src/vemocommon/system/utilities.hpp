// Small general services: scoped temporary directories, the network membership test, the
// runner of outside commands, placeholder replacement.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vemocommon::system {

// Base of temporary work directories.
inline constexpr const char* VEMO_TMP_DIR = "/var/lib/vemo/tmp";

// The base that a temporary directory without one of its own goes below: VEMO_TMP_DIR until
// set otherwise (a test gives its scratch folder, so that no run leaves a folder on the host).
// No value restores the default. Returns the setting before.
std::optional<std::string> set_temp_base(std::optional<std::string> base);

// A directory readable, writable and searchable by its owner only, removed with everything in
// it when the scope ends.
class TempDir {
 public:
  explicit TempDir(const std::optional<std::string>& base = std::nullopt);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
inline TempDir make_temp_dir(const std::optional<std::string>& base = std::nullopt) {
  return TempDir(base);
}

// True when the address lies in the network ("a.b.c.d/n" or an IPv6 form). Texts that do not
// parse, and networks with host bits set, raise ValueError.
bool ip_address_in_network(const std::string& address, const std::string& network);

// The wildcard entry of execute's allowed exit codes.
inline constexpr int ANY_EXIT_CODE = INT_MIN;

struct ExecuteResult {
  std::vector<std::string> args;
  int exit_code = 0;
  std::string stdout_text, stderr_text;
};

// Runs the program with the argument list (never through a shell), capturing both outputs.
// Raises RuntimeError "Command 'x' not found" for a missing program and
// "Command failed: <code> - <stderr><stdout>" for an exit code outside `allow_exit_codes`
// (default: 0 only; an empty list means the same).
ExecuteResult execute(const std::vector<std::string>& cmd,
                      const std::vector<int>& allow_exit_codes = {});

// Replaces, key after key in the given order, every occurrence of the key in the current text.
std::string replace_placeholders(std::string input,
                                 const std::vector<std::pair<std::string, std::string>>& map);

// Deprecated name for installing the process-creation wrapper.
void monkeypatch_subprocess_for_frozen();

}  // namespace vemocommon::system
