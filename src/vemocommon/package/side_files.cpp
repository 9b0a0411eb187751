#include "vemocommon/package/side_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "zsyncer/control_file.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;

namespace {

logging::VEMOLogger& side_files_log() { return logging::get_logger("vemocommon.package"); }

// Side files are replaced whole: a reader never sees half a list or digest, and a link planted
// at the side file's name is replaced instead of written through.
void write_text_file(const fs::path& file, const std::string& text) {
  utils::ReplaceFileOptions options;
  options.new_mode = 0644;
  utils::replace_file(file.string(), text, options);
}

fs::path with_suffix_appended(const fs::path& file, const char* suffix) {
  return fs::path(file.string() + suffix);
}

}  // namespace

std::string md5sum(const fs::path& file, const FileProgressCallback& progress) {
  utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) OSError::raise_from_errno(errno, file.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) OSError::raise_from_errno(errno, file.string());
  const int64_t size = int64_t(st.st_size);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    throw RuntimeError("MD5 digest is not available");
  std::vector<unsigned char> block(MD5_BLOCK_SIZE);
  int64_t done = 0;
  if (progress) progress(0, size);
  while (true) {
    std::size_t got = 0;
    while (got < block.size()) {
      const ssize_t n = ::read(fd.get(), block.data() + got, block.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        OSError::raise_from_errno(errno, file.string());
      }
      if (n == 0) break;
      got += std::size_t(n);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), got);
    done += int64_t(got);
    if (progress) progress(done, size);
    if (got < block.size()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return utils::hex_text(digest, length);
}

std::string quote_content_path(const std::string& relative) {
  std::string out = "'";
  for (char c : relative) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string unquote_content_path(std::string_view text, std::size_t& end) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      if (i == 0) continue;
      if (text[i - 1] == '\\' && !path.empty()) {
        path.back() = '\'';
        continue;
      }
      end = i + 1;
      return path;
    }
    path += c;
  }
  end = text.size();
  return path;
}

fs::path create_package_content_file(const fs::path& directory) {
  auto& log = side_files_log();
  fs::path dir = directory;
  if (dir.filename().empty()) dir = dir.parent_path();
  const fs::path list_file = dir / (dir.filename().string() + ".files");
  try {
    if (fs::exists(fs::symlink_status(list_file))) fs::remove(list_file);
    log.info("Creating package content file %s", list_file.string());
    std::string text;
    bool first = true;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      const fs::path& entry = it->path();
      const std::string relative = entry.lexically_relative(dir).generic_string();
      std::string line;
      try {
        if (fs::is_directory(entry)) {
          log.trace("Processing '%s' as directory", entry.string());
          line = "d " + quote_content_path(relative) + " 0 ";
        } else {
          log.trace("Processing '%s' as file", entry.string());
          const auto size = fs::file_size(entry);
          line = "f " + quote_content_path(relative) + " " + std::to_string(size) + " " +
                 md5sum(entry);
        }
      } catch (const std::exception& e) {
        log.error("Failed to process '%s': %s", entry.string(), std::string(e.what()));
        continue;
      }
      if (!first) text += '\n';
      text += line;
      first = false;
    }
    write_text_file(list_file, text);
  } catch (const std::exception& e) {
    log.error("Failed to create package content file of directory '%s': %s", dir.string(),
              std::string(e.what()));
    throw RuntimeError("Failed to create package content file of directory '" + directory.string() +
                       "': " + e.what());
  }
  return list_file;
}

fs::path create_package_md5_file(const fs::path& package_file,
                                 const std::optional<fs::path>& filename,
                                 const FileProgressCallback& progress) {
  const fs::path target = filename ? *filename : with_suffix_appended(package_file, ".md5");
  write_text_file(target, md5sum(package_file, progress));
  return target;
}

fs::path create_package_zsync_file(const fs::path& package_file,
                                   const std::optional<fs::path>& filename,
                                   const FileProgressCallback& progress) {
  const fs::path target = filename ? *filename : with_suffix_appended(package_file, ".zsync");
  write_text_file(
      target, zsyncer::zsync_file_bytes(zsyncer::create_zsync_info(package_file, true, progress)));
  return target;
}

}  // namespace vemocommon::package
