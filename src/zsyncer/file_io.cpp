#include "zsyncer/file_io.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace zsyncer {

using vemocommon::OSError;

int open_for_reading(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raise_from_errno(errno, file.string());
  return fd;
}

int64_t file_size_of(int fd, const std::filesystem::path& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) OSError::raise_from_errno(errno, file.string());
  return int64_t(st.st_size);
}

std::size_t read_fully(int fd, unsigned char* buffer, std::size_t length,
                       const std::filesystem::path& file, std::optional<int64_t> offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        offset ? ::pread(fd, buffer + done, length - done, off_t(*offset + int64_t(done)))
               : ::read(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, file.string());
    }
    if (n == 0) break;
    done += std::size_t(n);
  }
  return done;
}

std::string file_digest(const std::filesystem::path& file, const std::string& algorithm) {
  vemocommon::utils::UniqueFd fd(open_for_reading(file));
  return fd_digests(fd.get(), file, {algorithm}).front();
}

std::vector<std::string> fd_digests(int fd, const std::filesystem::path& file,
                                    const std::vector<std::string>& algorithms) {
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  std::vector<Context> contexts;
  for (const std::string& algorithm : algorithms) {
    const EVP_MD* md = algorithm == "sha1" ? EVP_sha1() : EVP_sha256();
    contexts.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!contexts.back() || !EVP_DigestInit_ex2(contexts.back().get(), md, nullptr))
      throw vemocommon::RuntimeError("Digest " + algorithm + " failed");
  }
  std::vector<unsigned char> buffer(65536);
  int64_t offset = 0;
  while (const std::size_t got = read_fully(fd, buffer.data(), buffer.size(), file, offset)) {
    for (auto& ctx : contexts) EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    offset += int64_t(got);
    if (got < buffer.size()) break;
  }
  std::vector<std::string> out;
  for (auto& ctx : contexts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    out.emplace_back(reinterpret_cast<const char*>(digest), size);
  }
  return out;
}

}  // namespace zsyncer
