#include "vemoagent/upgrade_manifest.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;
using utils::UniqueFd;

namespace {

constexpr std::string_view MANIFEST_HEADER = "vemo-agent-manifest\t1";
// A manifest of a program directory is a few hundred lines; far more is not one.
constexpr std::size_t MAX_MANIFEST_BYTES = 16u << 20;
constexpr std::size_t MAX_SIGNATURE_BYTES = 1024;

using PKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Why the path cannot stand in a manifest, or empty when it can.
std::string path_fault(std::string_view path) {
  if (path.empty()) return "empty path";
  if (has_control_character(path)) return "control character in path";
  if (path.front() == '/') return "absolute path";
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == path.npos ? path.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return "bad path segment";
    if (slash == path.npos) return {};
    start = slash + 1;
  }
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == line.npos ? line.npos : tab - start));
    if (tab == line.npos) return out;
    start = tab + 1;
  }
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads a small file of the directory, refusing a link or anything larger than `limit`.
std::string read_small_file(int dir_fd, const std::string& name, std::size_t limit) {
  UniqueFd fd =
      utils::open_beneath(dir_fd, name, {.flags = O_RDONLY | O_NOFOLLOW, .no_symlinks = true});
  if (fd.get() < 0) {
    if (errno == ENOENT) throw ValueError("'" + name + "' not found");
    OSError::raise_from_errno(errno, name);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) OSError::raise_from_errno(errno, name);
  if (!S_ISREG(st.st_mode)) throw ValueError("'" + name + "' is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    throw ValueError("'" + name + "' is larger than " + std::to_string(limit) + " bytes");
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, name);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit)
      throw ValueError("'" + name + "' is larger than " + std::to_string(limit) + " bytes");
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// SHA-256 and length of what the descriptor reads.
std::pair<std::string, std::uint64_t> sha256_of(int fd, const std::string& name) {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 digest is not available");
  std::uint64_t size = 0;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[262144]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), 262144);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, name);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1)
      throw RuntimeError("SHA-256 digest failed");
    size += static_cast<std::uint64_t>(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw RuntimeError("SHA-256 digest failed");
  return {utils::hex_text(out, len), size};
}

PKey read_key(const fs::path& pem, bool private_key) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_file(pem.c_str(), "r"), BIO_free);
  PKey key(nullptr, EVP_PKEY_free);
  if (bio)
    key.reset(private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key)
    throw ValueError("cannot read the " + std::string(private_key ? "private" : "public") +
                     " key '" + pem.string() + "'");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    throw ValueError("the key '" + pem.string() + "' is not an Ed25519 key");
  return key;
}

UniqueFd open_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) OSError::raise_from_errno(errno, dir.string());
  return fd;
}

}  // namespace

std::string manifest_text(const Manifest& manifest) {
  if (manifest.version.empty() || has_control_character(manifest.version))
    throw ValueError("Bad version for a manifest: '" + manifest.version + "'");
  std::string out(MANIFEST_HEADER);
  out += "\nversion\t" + manifest.version + "\n";
  for (const auto& e : manifest.entries) {
    if (const auto fault = path_fault(e.path); !fault.empty())
      throw ValueError("Cannot list '" + e.path + "': " + fault);
    if (e.link) {
      if (e.target.empty() || has_control_character(e.target))
        throw ValueError("Cannot list the link '" + e.path + "': bad target");
      out += "link\t" + e.target + "\t" + e.path + "\n";
    } else {
      out += "file\t" + e.sha256 + "\t" + std::to_string(e.size) + "\t" + e.path + "\n";
    }
  }
  return out;
}

Manifest parse_manifest(std::string_view text) {
  Manifest out;
  std::size_t line_no = 0, start = 0;
  auto bad = [&](const std::string& why) -> ValueError {
    return ValueError("Bad manifest line " + std::to_string(line_no) + ": " + why);
  };
  while (start < text.size()) {
    ++line_no;
    const auto end = text.find('\n', start);
    if (end == text.npos) throw bad("no line end");
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line_no == 1) {
      if (line != MANIFEST_HEADER) throw bad("not a manifest of this kind");
      continue;
    }
    const auto fields = split_tabs(line);
    if (line_no == 2) {
      if (fields.size() != 2 || fields[0] != "version") throw bad("no version");
      if (fields[1].empty() || has_control_character(fields[1])) throw bad("bad version");
      out.version = fields[1];
      continue;
    }
    ManifestEntry e;
    if (fields[0] == "file" && fields.size() == 4) {
      if (!is_sha256_hex(fields[1])) throw bad("bad SHA-256");
      const auto size = fields[2];
      const auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), e.size);
      // One spelling per size: the text is what was signed, and it reads back the same.
      if (size.empty() || ec != std::errc() || p != size.data() + size.size() ||
          (size.size() > 1 && size.front() == '0'))
        throw bad("bad size");
      e.sha256 = fields[1];
      e.path = fields[3];
    } else if (fields[0] == "link" && fields.size() == 3) {
      if (fields[1].empty() || has_control_character(fields[1])) throw bad("bad link target");
      e.link = true;
      e.target = fields[1];
      e.path = fields[2];
    } else {
      throw bad("unknown entry");
    }
    if (const auto fault = path_fault(e.path); !fault.empty()) throw bad(fault);
    if (!out.entries.empty() && !(out.entries.back().path < e.path))
      throw bad("paths out of order");
    out.entries.push_back(std::move(e));
  }
  if (line_no < 2) throw ValueError("Bad manifest: no version");
  return out;
}

Manifest scan_program_directory(const fs::path& dir, const std::string& version) {
  Manifest out;
  out.version = version;
  const UniqueFd dir_fd = open_directory(dir);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel == MANIFEST_FILE || rel == MANIFEST_SIGNATURE_FILE) continue;
    if (const auto fault = path_fault(rel); !fault.empty())
      throw ValueError("Cannot list '" + rel + "': " + fault);
    const auto status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    ManifestEntry e;
    e.path = rel;
    if (fs::is_symlink(status)) {
      e.link = true;
      e.target = fs::read_symlink(it->path()).string();
      if (e.target.empty() || has_control_character(e.target))
        throw ValueError("Cannot list the link '" + rel + "': bad target");
    } else if (fs::is_regular_file(status)) {
      // Opened below the directory without following any link: what is hashed is what lies
      // at that name.
      const UniqueFd fd = utils::open_beneath(
          dir_fd.get(), rel, {.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK, .no_symlinks = true});
      if (fd.get() < 0) OSError::raise_from_errno(errno, it->path().string());
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ValueError("Cannot list '" + rel + "': not a regular file");
      std::tie(e.sha256, e.size) = sha256_of(fd.get(), it->path().string());
    } else {
      throw ValueError("Cannot list '" + rel + "': neither a file nor a link");
    }
    out.entries.push_back(std::move(e));
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  return out;
}

void sign_program_directory(const fs::path& dir, const std::string& version,
                            const fs::path& private_key_pem) {
  const PKey key = read_key(private_key_pem, true);
  const std::string text = manifest_text(scan_program_directory(dir, version));
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    ERR_clear_error();
    throw RuntimeError("Signing the manifest failed");
  }
  utils::replace_file((dir / MANIFEST_FILE).string(), text, {.new_mode = 0644});
  utils::replace_file((dir / MANIFEST_SIGNATURE_FILE).string(),
                      std::string(reinterpret_cast<const char*>(signature), length),
                      {.new_mode = 0644});
}

std::string verify_program_directory(const fs::path& dir, const fs::path& public_key_pem) {
  const PKey key = read_key(public_key_pem, false);
  const UniqueFd dir_fd = open_directory(dir);
  const std::string text = read_small_file(dir_fd.get(), MANIFEST_FILE, MAX_MANIFEST_BYTES);
  const std::string signature =
      read_small_file(dir_fd.get(), MANIFEST_SIGNATURE_FILE, MAX_SIGNATURE_BYTES);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool good =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) == 1;
  ERR_clear_error();
  if (!good) throw ValueError("signature verification failed");
  // Only a manifest the maker signed is read at all.
  const Manifest listed = parse_manifest(text);
  const Manifest found = scan_program_directory(dir, listed.version);
  auto a = listed.entries.begin();
  auto b = found.entries.begin();
  while (a != listed.entries.end() || b != found.entries.end()) {
    if (b == found.entries.end() || (a != listed.entries.end() && a->path < b->path))
      throw ValueError("listed file '" + a->path + "' is missing");
    if (a == listed.entries.end() || b->path < a->path)
      throw ValueError("file '" + b->path + "' is not listed");
    if (!(*a == *b)) throw ValueError("file '" + a->path + "' differs from its listing");
    ++a;
    ++b;
  }
  return listed.version;
}

}  // namespace vemoagent
