// The signed manifest of a program directory: every file's path, size and SHA-256 (and every
// symbolic link's target) plus the version, in a text file beside a detached Ed25519 signature
// over it. A new program directory is trusted only when the signature holds with the maker's
// key, every listed entry is there unchanged and nothing unlisted is: the program is never the
// only thing worth changing (a library or a Python file beside it runs as root just the same).
//
// The text, UTF-8, one entry a line, fields split by a tab, lines ending in "\n":
//   vemo-agent-manifest<TAB>1
//   version<TAB><version>
//   file<TAB><sha256 hex><TAB><size><TAB><path>
//   link<TAB><target><TAB><path>
// Paths are relative, "/"-separated, sorted by their bytes, without "." or ".." segments; no
// name holds a control character. The manifest and its signature are not listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vemoagent {

inline constexpr const char* MANIFEST_FILE = "vemo-agent.manifest";
inline constexpr const char* MANIFEST_SIGNATURE_FILE = "vemo-agent.manifest.sig";

struct ManifestEntry {
  std::string path;
  bool link = false;
  std::uint64_t size = 0;  // files
  std::string sha256;      // files
  std::string target;      // links
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::string version;
  std::vector<ManifestEntry> entries;  // sorted by path
};

// The text above. ValueError for a version or path that cannot be written.
std::string manifest_text(const Manifest& manifest);
// ValueError "Bad manifest line <n>: <why>" for anything but the form above (a size or count is
// checked before it allocates).
Manifest parse_manifest(std::string_view text);

// What the directory holds now. ValueError for an entry that cannot be listed (a device, a
// FIFO, a name with a control character).
Manifest scan_program_directory(const std::filesystem::path& dir, const std::string& version);

// Writes the manifest of the directory and its signature, made with the Ed25519 private key of
// the PEM file (the maker's release step).
void sign_program_directory(const std::filesystem::path& dir, const std::string& version,
                            const std::filesystem::path& private_key_pem);

// Checks the directory against its signed manifest with the Ed25519 public key of the PEM
// file; returns the manifest's version. ValueError with the reason (the manifest or the
// signature missing, a bad signature, a file missing, changed or unlisted) otherwise.
std::string verify_program_directory(const std::filesystem::path& dir,
                                     const std::filesystem::path& public_key_pem);

}  // namespace vemoagent
