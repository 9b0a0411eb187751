#include "vemocommon/package/archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/archive_internal.hpp"
#include "vemocommon/package/bzip2_streams.hpp"
#include "vemocommon/package/member_guard.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;

using namespace archive_support;

long TarReader::read_callback(::archive*, void* self, const void** buffer) {
  auto* reader = static_cast<TarReader*>(self);
  try {
    int64_t n = 0;
    if (reader->bzip2_) {
      n = static_cast<int64_t>(
          reader->bzip2_->read(reader->buffer_.data(), reader->buffer_.size()));
      if (reader->decoded_sink_ && n > 0)
        reader->decoded_sink_(reader->buffer_.data(), static_cast<std::size_t>(n));
    } else {
      n = reader->input_->read(reader->buffer_.data(), reader->buffer_.size());
    }
    *buffer = reader->buffer_.data();
    return static_cast<long>(n);
  } catch (const std::exception& e) {
    archive_set_error(reader->archive_, EIO, "%s", e.what());
    return -1;
  }
}

bool TarReader::drain_decoded() {
  if (!bzip2_ || !decoded_sink_) return false;
  while (const std::size_t n = bzip2_->read(buffer_.data(), buffer_.size()))
    decoded_sink_(buffer_.data(), n);
  return true;
}

TarReader::TarReader(const path& archive, ArchiveProgress* progress, const TarReadOptions& options)
    : file_(archive), buffer_(READ_BUFFER) {
  Utf8Locale utf8;
  const int fd = options.fd >= 0 ? options.fd : open_read(archive);
  struct stat st {};
  ::fstat(fd, &st);
  input_ = std::make_unique<ProgressFileWrapper>(st.st_size, fd, progress);
  char magic[3] = {};
  if (options.bzip2_threads > 0 && ::pread(fd, magic, sizeof magic, 0) == 3 &&
      std::string_view(magic, 3) == "BZh") {
    bzip2_ = std::make_unique<Bzip2StreamReader>(
        [wrapper = input_.get()](char* data, std::size_t n) {
          return static_cast<std::size_t>(wrapper->read(data, n));
        },
        options.bzip2_threads);
    decoded_sink_ = options.decoded_sink;
  }
  archive_ = archive_read_new();
  archive_read_support_filter_gzip(archive_);
  archive_read_support_filter_bzip2(archive_);
  archive_read_support_filter_zstd(archive_);
  archive_read_support_filter_none(archive_);
  archive_read_support_format_tar(archive_);
  if (archive_read_open(archive_, this, nullptr, &TarReader::read_callback, nullptr) !=
      ARCHIVE_OK) {
    std::string message = archive_error_string(archive_) ? archive_error_string(archive_) : "";
    archive_read_free(archive_);
    archive_ = nullptr;
    ::close(fd);
    throw RuntimeError("Failed to read archive '" + archive.string() + "': " + message);
  }
}

TarReader::~TarReader() {
  if (archive_) archive_read_free(archive_);
  bzip2_.reset();
  if (input_) {
    input_->finish();
    ::close(input_->fd());
  }
}

TarMemberReader::TarMemberReader(const path& archive, const TarReadOptions& options)
    : reader_(archive, nullptr, options) {}

bool TarMemberReader::next(TarMemberInfo& member) {
  Utf8Locale utf8;
  ::archive* a = reader_.handle();
  struct archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return false;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
    archive_failure(a, "Failed to read archive '" + reader_.file().string() + "'");
  auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  member = TarMemberInfo{};
  member.name = text(archive_entry_pathname(entry));
  member.mode = archive_entry_perm(entry) & 07777;
  member.uid = archive_entry_uid(entry);
  member.gid = archive_entry_gid(entry);
  member.uname = text(archive_entry_uname(entry));
  member.gname = text(archive_entry_gname(entry));
  member.mtime = archive_entry_mtime(entry);
  member.size = archive_entry_size(entry);
  if (const char* hard = archive_entry_hardlink(entry)) {
    member.type = TarMemberInfo::Type::Hardlink;
    member.link = hard;
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        member.type = TarMemberInfo::Type::File;
        break;
      case AE_IFDIR:
        member.type = TarMemberInfo::Type::Directory;
        break;
      case AE_IFLNK:
        member.type = TarMemberInfo::Type::Symlink;
        member.link = text(archive_entry_symlink(entry));
        break;
      default:
        member.type = TarMemberInfo::Type::Other;
    }
  }
  return true;
}

std::size_t TarMemberReader::read(char* buffer, std::size_t size) {
  ::archive* a = reader_.handle();
  const la_ssize_t n = archive_read_data(a, buffer, size);
  if (n < 0) archive_failure(a, "Failed to read archive '" + reader_.file().string() + "'");
  return static_cast<std::size_t>(n);
}

void untar(TarReader& reader, const path& destination,
           const std::optional<std::string>& file_pattern, bool keep_modes) {
  MemberGuard member_guard;
  const std::size_t extracted =
      extract_members(reader.handle(), destination, reader.file().string(), member_guard,
                      {.file_pattern = file_pattern, .keep_modes = keep_modes});
  if (file_pattern && extracted == 0)
    throw FileNotFoundError("Did not find file pattern " + *file_pattern + " in tar file");
}

std::size_t extract_members(::archive* a, const path& destination, const std::string& archive_name,
                            MemberGuard& member_guard, const MemberExtraction& options) {
  const auto& file_pattern = options.file_pattern;
  Utf8Locale utf8;
  ::archive* disk = archive_write_disk_new();
  std::unique_ptr<::archive, int (*)(::archive*)> disk_guard(disk, archive_write_free);
  // Besides the guard's own checks: no ".." and no link on disk is ever followed, whether it
  // was there before or came with the archive.
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
              ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  if (options.restore_owner && ::geteuid() == 0) flags |= ARCHIVE_EXTRACT_OWNER;
  archive_write_disk_set_options(disk, flags);
  archive_write_disk_set_standard_lookup(disk);

  // Links on the way to the destination are the caller's (the link check starts below them).
  fs::create_directories(destination);
  const path dest = fs::canonical(destination);
  const std::string what = "Failed to read archive '" + archive_name + "'";
  std::size_t extracted = 0;
  struct archive_entry* entry;
  int r;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (file_pattern && ::fnmatch(file_pattern->c_str(), name.c_str(), 0) != 0) {
      archive_log().debug("Member does not match file pattern %r: %r", *file_pattern, name);
      continue;
    }
    archive_log().debug("Extracting member: %r", name);
    auto member = MemberGuard::describe(entry);
    MemberGuard::check_type(member);
    if (member.kind == MemberGuard::Kind::Symlink) member_guard.add_symlink(member);
    const std::string relative = member_guard.check(member);
    const unsigned mode = archive_entry_mode(entry);
    if (member.kind != MemberGuard::Kind::Symlink)
      archive_entry_set_perm(entry, MemberGuard::kept_mode(mode & 07777, options.keep_modes));
    archive_entry_copy_pathname(entry, (dest / relative).c_str());
    if (member.kind == MemberGuard::Kind::Hardlink)
      archive_entry_copy_hardlink(entry, (dest / MemberGuard::normalize(member.target)).c_str());
    if (archive_write_header(disk, entry) != ARCHIVE_OK) archive_failure(disk, what);
    if (archive_entry_size(entry) > 0 && member.kind == MemberGuard::Kind::Other) {
      const void* block;
      size_t size;
      la_int64_t offset;
      int rr;
      while ((rr = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_OK)
          archive_failure(disk, what);
      }
      if (rr != ARCHIVE_EOF) archive_failure(a, what);
    }
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN) archive_failure(disk, what);
    ++extracted;
  }
  if (r != ARCHIVE_EOF) archive_failure(a, what);
  if (archive_write_close(disk) != ARCHIVE_OK) archive_failure(disk, what);
  return extracted;
}

void extract_archive_internal(const path& archive_in, const path& destination,
                              const ExtractOptions& options) {
  const path archive = fs::absolute(archive_in);
  archive_log().info("Extracting archive %s to destination %s", archive.string(),
                     destination.string());
  fs::create_directories(destination);
  const std::string kind = get_file_type(archive);
  if (among_last_two(detail::suffixes(archive), ".cpio") || kind == "cpio")
    throw RuntimeError("Extracting cpio archives is not available on this platform.");
  std::unique_ptr<ArchiveProgress> progress;
  if (options.progress_listener)
    progress = progress_for(fs::file_size(archive), options.progress_listener);
  TarReader reader(archive, progress.get());
  untar(reader, destination, options.file_pattern, options.keep_modes);
}

}  // namespace vemocommon::package
