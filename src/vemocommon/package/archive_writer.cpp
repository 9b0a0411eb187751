#include "vemocommon/package/archive_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <blake3.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/archive_internal.hpp"
#include "vemocommon/package/bzip2_streams.hpp"
#include "vemocommon/package/pipeline.hpp"
#include "vemocommon/package/tar_directory_names.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::package {

namespace fs = std::filesystem;

using namespace archive_support;

namespace {

constexpr int64_t NOBODY_ID = 65534;

// The in-process compression names; the long names are aliases of the short ones.
std::string internal_compression(const std::optional<std::string>& compression) {
  if (!compression || compression->empty()) return "";
  const std::string& c = *compression;
  if (c == "gz" || c == "gzip") return "gz";
  if (c == "bz2" || c == "bzip2") return "bz2";
  if (c == "zstd") return "zstd";
  throw RuntimeError("Unknown compression '" + c + "'");
}

void warn_unsyncable(const std::optional<std::string>& compression) {
  if (compression && (*compression == "bz2" || *compression == "bzip2"))
    archive_log().warning("Creating unsyncable package (no zsync or rsync support)");
}

// The whole list only when someone reads it: it grows with the number of files.
void trace_files(const std::vector<ArchiveFile>& files) {
  if (!archive_log().is_enabled_for(logging::TRACE)) return;
  List items;
  items.reserve(files.size());
  for (const auto& f : files) items.push_back(Value(f.repr()));
  archive_log().trace("Files: %r", Value(std::move(items)));
}

int64_t total_size(const std::vector<ArchiveFile>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

void remove_existing(const path& archive) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(archive, ec))) fs::remove(archive);
}

}  // namespace

ArchiveFile::ArchiveFile(const std::filesystem::path& file, int64_t size_,
                         std::string archive_path_)
    : path(fs::absolute(file)), size(size_), archive_path(std::move(archive_path_)) {
  if (archive_path.empty() || archive_path.front() != '/') archive_path.insert(0, "/");
}

std::string ArchiveFile::repr() const {
  return "ArchiveFile(path=" + Value(path.string()).display() + ", size=" + std::to_string(size) +
         ", archive_path=" + Value(archive_path).display() + ")";
}

// ---------------------------------------------------------------------------------------------
// Listing

namespace {

struct Walker {
  const ArchiveFilesOptions& options;
  const std::vector<std::string>& exclude_dirs;
  const std::vector<std::string>& exclude_files;
  std::vector<ArchiveFile>& out;

  bool matches_any(const std::string& p, const std::vector<std::string>& patterns) const {
    for (const auto& pattern : patterns)
      if (detail::path_matches(p, pattern)) return true;
    return false;
  }

  static bool is_link(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_symlink(ec);
  }

  void walk(const path& dir, const std::string& rel) {
    std::vector<fs::directory_entry> dirs, files;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      if (e.is_directory(ec))
        dirs.push_back(e);
      else
        files.push_back(e);
    }
    auto rel_of = [&](const fs::directory_entry& e) {
      return rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
    };
    std::erase_if(dirs, [&](const fs::directory_entry& e) {
      const std::string p = "/" + rel_of(e);
      if (!matches_any(p, exclude_dirs)) return false;
      archive_log().debug("Directory '%s' is excluded", p);
      return true;
    });
    if (dirs.empty() && files.empty()) {
      out.emplace_back(dir, 0, "/" + rel);
      return;
    }
    if (!options.follow_symlinks) {
      for (const auto& d : dirs) {
        if (!is_link(d)) continue;
        const std::string p = rel_of(d);
        if (matches_any(p, exclude_dirs)) {
          archive_log().debug("Symlink to directory '%s' is excluded", p);
          continue;
        }
        out.emplace_back(d.path(), 0, "/" + p);
      }
    }
    for (const auto& f : files) {
      const std::string p = "/" + rel_of(f);
      if (matches_any(p, exclude_files)) {
        archive_log().debug("File '%s' is excluded", p);
        continue;
      }
      int64_t size = 0;
      if (options.follow_symlinks || !is_link(f)) {
        struct stat st {};
        if (::stat(f.path().c_str(), &st) != 0) OSError::raise_from_errno(errno, f.path().string());
        size = st.st_size;
      }
      out.emplace_back(f.path(), size, p);
    }
    for (const auto& d : dirs)
      if (options.follow_symlinks || !is_link(d)) walk(d.path(), rel_of(d));
  }
};

}  // namespace

std::vector<ArchiveFile> get_archive_files(const path& base, const ArchiveFilesOptions& options) {
  std::vector<ArchiveFile> out;
  Walker walker{options, options.exclude_dirs ? *options.exclude_dirs : DEFAULT_EXCLUDE_DIRS,
                options.exclude_files ? *options.exclude_files : DEFAULT_EXCLUDE_FILES, out};
  walker.walk(fs::absolute(base), "");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Creation

struct ProgressTarFile::Impl {
  ::archive* archive = nullptr;
  ArchiveProgress* progress = nullptr;
  std::map<std::pair<dev_t, ino_t>, std::string> inodes;
  std::vector<char> buffer = std::vector<char>(READ_BUFFER);
  std::string file;
  bool owners_from_disk = false;
  std::map<int64_t, std::string> user_names, group_names;
  // The archive file, opened here so that a failure names its reason; with zstd the tar
  // stream is compressed here too, since libarchive's zstd writer leaves out the content
  // checksum that lets extraction tell a damaged archive from a good one.
  utils::UniqueFd out;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> zstd{nullptr, ZSTD_freeCCtx};
  std::string packed;
  std::unique_ptr<Bzip2StreamWriter> bzip2;
  // gzip here instead of in libarchive when the tar stream is rewritten before compression.
  std::unique_ptr<z_stream, void (*)(z_stream*)> gzip{nullptr, [](z_stream* z) {
                                                        ::deflateEnd(z);
                                                        delete z;
                                                      }};
  std::unique_ptr<TarDirectoryNameFilter> filter;
  std::function<void(const char*, std::size_t)> tar_stream;
  std::string close_error;
  // check_written: what went to the file, and for gzip the tar stream beside what its output
  // decodes to.
  bool check_written = false;
  blake3_hasher written_digest;
  uint64_t written_size = 0;
  std::unique_ptr<z_stream, void (*)(z_stream*)> gunzip{nullptr, [](z_stream* z) {
                                                          ::inflateEnd(z);
                                                          delete z;
                                                        }};
  blake3_hasher plain_digest, inflated_digest;
  uint64_t plain_size = 0, inflated_size = 0;
  bool inflated_end = false;
  std::string inflated;

  void open_gzip() {
    auto z = std::make_unique<z_stream>();
    if (::deflateInit2(z.get(), 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw RuntimeError("gzip: cannot set up compression");
    gzip.reset(z.release());
    packed.resize(65536);
    if (!check_written) return;
    auto back = std::make_unique<z_stream>();
    if (::inflateInit2(back.get(), 15 + 16) != Z_OK)
      throw RuntimeError("gzip: cannot set up decompression");
    gunzip.reset(back.release());
    inflated.resize(65536);
  }

  // The gzip output decodes as it is made: at the end it must have decoded to the tar stream.
  void inflate_back(const char* data, std::size_t n) {
    gunzip->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    gunzip->avail_in = static_cast<uInt>(n);
    while (gunzip->avail_in > 0) {
      if (inflated_end) throw RuntimeError("gzip: output goes on after its end");
      gunzip->next_out = reinterpret_cast<Bytef*>(inflated.data());
      gunzip->avail_out = static_cast<uInt>(inflated.size());
      const int rc = ::inflate(gunzip.get(), Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw RuntimeError("gzip: the compressed output does not decode");
      const std::size_t got = inflated.size() - gunzip->avail_out;
      blake3_hasher_update(&inflated_digest, inflated.data(), got);
      inflated_size += got;
      if (rc == Z_STREAM_END) inflated_end = true;
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
  }

  void check_inflated() {
    if (!gunzip) return;
    if (!inflated_end || inflated_size != plain_size || !same_digest(plain_digest, inflated_digest))
      throw RuntimeError("gzip: the compressed output does not decode to the tar stream");
  }

  static bool same_digest(const blake3_hasher& a, const blake3_hasher& b) {
    uint8_t x[BLAKE3_OUT_LEN], y[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&a, x, sizeof x);
    blake3_hasher_finalize(&b, y, sizeof y);
    return std::memcmp(x, y, sizeof x) == 0;
  }

  // The file holds exactly the bytes written to it.
  void check_file() {
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) OSError::raise_from_errno(errno, file);
    blake3_hasher read;
    blake3_hasher_init(&read);
    std::vector<char> chunk(READ_BUFFER);
    uint64_t at = 0;
    while (true) {
      const ssize_t n = ::pread(out.get(), chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) OSError::raise_from_errno(errno, file);
      if (n == 0) break;
      blake3_hasher_update(&read, chunk.data(), static_cast<std::size_t>(n));
      at += static_cast<uint64_t>(n);
    }
    if (at != written_size || static_cast<uint64_t>(st.st_size) != written_size ||
        !same_digest(read, written_digest))
      throw RuntimeError("The archive file does not hold what was written to it");
  }

  void deflate_out(const void* data, std::size_t n, bool end) {
    gzip->next_in = static_cast<Bytef*>(const_cast<void*>(data));
    if (gunzip && n) {
      blake3_hasher_update(&plain_digest, data, n);
      plain_size += n;
    }
    while (true) {
      // zlib counts in 32 bits.
      const std::size_t slice = std::min<std::size_t>(n, 1u << 30);
      gzip->avail_in = static_cast<uInt>(slice);
      gzip->next_out = reinterpret_cast<Bytef*>(packed.data());
      gzip->avail_out = static_cast<uInt>(packed.size());
      const bool last = end && slice == n;
      const int rc = ::deflate(gzip.get(), last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) throw RuntimeError("gzip: compression failed");
      write_out(packed.data(), packed.size() - gzip->avail_out);
      if (gunzip) inflate_back(packed.data(), packed.size() - gzip->avail_out);
      n -= slice - gzip->avail_in;
      if (last ? rc == Z_STREAM_END : (n == 0 && gzip->avail_out > 0)) return;
    }
  }

  void write_out(const char* data, std::size_t n) {
    if (check_written) {
      blake3_hasher_update(&written_digest, data, n);
      written_size += n;
    }
    while (n > 0) {
      const ssize_t w = ::write(out.get(), data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) OSError::raise_from_errno(errno, file);
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  // The tar stream as it is stored.
  void tar_out(const char* data, std::size_t n) {
    if (tar_stream && n) tar_stream(data, n);
    sink(data, n, false);
  }

  void sink(const void* data, std::size_t n, bool end) {
    if (gzip) return deflate_out(data, n, end);
    if (bzip2) {
      if (n) bzip2->write(static_cast<const char*>(data), n);
      if (end) bzip2->finish();
      return;
    }
    if (!zstd) return write_out(static_cast<const char*>(data), n);
    ZSTD_inBuffer in{data, n, 0};
    while (true) {
      ZSTD_outBuffer o{packed.data(), packed.size(), 0};
      const size_t left =
          ZSTD_compressStream2(zstd.get(), &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(left));
      write_out(packed.data(), o.pos);
      if (end ? left == 0 : in.pos == in.size) return;
    }
  }

  static la_ssize_t write_callback(::archive* a, void* self, const void* data, size_t n) {
    try {
      auto* impl = static_cast<Impl*>(self);
      if (impl->filter)
        impl->filter->write(static_cast<const char*>(data), n);
      else
        impl->tar_out(static_cast<const char*>(data), n);
      return static_cast<la_ssize_t>(n);
    } catch (const std::exception& e) {
      archive_set_error(a, EIO, "%s", e.what());
      return -1;
    }
  }

  static int close_callback(::archive* a, void* self) {
    auto* impl = static_cast<Impl*>(self);
    try {
      if (impl->filter) impl->filter->finish();
      if (impl->zstd || impl->bzip2 || impl->gzip) impl->sink(nullptr, 0, true);
      impl->zstd.reset();
      impl->bzip2.reset();
      impl->gzip.reset();
      if (impl->check_written) {
        impl->check_inflated();
        impl->check_file();
      }
      if (::close(impl->out.release()) != 0) OSError::raise_from_errno(errno, impl->file);
      return ARCHIVE_OK;
    } catch (const std::exception& e) {
      impl->zstd.reset();
      impl->bzip2.reset();
      impl->gzip.reset();
      // libarchive drops what its close callback returns: close() raises this itself.
      impl->close_error = e.what();
      archive_set_error(a, EIO, "%s", e.what());
      return ARCHIVE_FATAL;
    }
  }

  void check(int r) {
    if (r < ARCHIVE_WARN) archive_failure(archive, "Failed to write archive '" + file + "'");
  }

  const std::string& user_name(int64_t uid) {
    auto it = user_names.find(uid);
    if (it != user_names.end()) return it->second;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    std::string name;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found)
      name = found->pw_name;
    return user_names.emplace(uid, name).first->second;
  }

  const std::string& group_name(int64_t gid) {
    auto it = group_names.find(gid);
    if (it != group_names.end()) return it->second;
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    std::string name;
    if (::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found) == 0 && found)
      name = found->gr_name;
    return group_names.emplace(gid, name).first->second;
  }

  void add(const path& source, std::string name, bool dereference) {
    add_member(source, std::move(name), dereference, true, {});
  }

  void add_member(const path& source, std::string name, bool dereference, bool whole_tree,
                  const TarContentSink& sink) {
    struct stat st {};
    const int r = dereference ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st);
    if (r != 0) OSError::raise_from_errno(errno, source.string());
    if (S_ISSOCK(st.st_mode)) return;  // a socket has no archive form
    if (whole_tree && S_ISDIR(st.st_mode) && (name.empty() || name.back() != '/')) name += '/';

    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(
        archive_entry_new(), archive_entry_free);
    struct archive_entry* e = entry.get();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_perm(e, st.st_mode & 07777);
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, 0);
    if (owners_from_disk) {
      archive_entry_set_uid(e, st.st_uid);
      archive_entry_set_gid(e, st.st_gid);
      archive_entry_set_uname(e, user_name(st.st_uid).c_str());
      archive_entry_set_gname(e, group_name(st.st_gid).c_str());
    } else {
      archive_entry_set_uid(e, NOBODY_ID);
      archive_entry_set_gid(e, NOBODY_ID);
      archive_entry_set_uname(e, "nobody");
      archive_entry_set_gname(e, "nogroup");
    }
    bool content = false;
    if (S_ISREG(st.st_mode) && !whole_tree) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, st.st_size);
      content = true;
    } else if (S_ISREG(st.st_mode)) {
      const auto key = std::make_pair(st.st_dev, st.st_ino);
      auto seen = inodes.find(key);
      if (!dereference && st.st_nlink > 1 && seen != inodes.end() && seen->second != name) {
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_copy_hardlink(e, seen->second.c_str());
        archive_entry_set_size(e, 0);
      } else {
        if (!dereference && st.st_nlink > 1) inodes.emplace(key, name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, st.st_size);
        content = true;
      }
    } else if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (S_ISLNK(st.st_mode)) {
      archive_entry_set_filetype(e, AE_IFLNK);
      std::string target(static_cast<std::size_t>(st.st_size) + 256, '\0');
      const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
      if (n < 0) OSError::raise_from_errno(errno, source.string());
      target.resize(static_cast<std::size_t>(n));
      archive_entry_copy_symlink(e, target.c_str());
    } else {
      archive_entry_set_filetype(e, st.st_mode & S_IFMT);
      archive_entry_set_rdev(e, st.st_rdev);
    }

    if (content) {
      utils::UniqueFd fd(open_read(source));
      check(archive_write_header(archive, e));
      ProgressFileWrapper wrapper(st.st_size, fd.get(), progress);
      int64_t left = st.st_size;
      while (left > 0) {
        const int64_t n = wrapper.read(buffer.data(), std::min<int64_t>(left, buffer.size()));
        if (n == 0) break;  // the file shrank; the member is padded to its recorded size
        if (archive_write_data(archive, buffer.data(), static_cast<std::size_t>(n)) < 0)
          archive_failure(archive, "Failed to write archive '" + file + "'");
        if (sink) sink(buffer.data(), static_cast<std::size_t>(n));
        left -= n;
      }
      wrapper.finish();
      check(archive_write_finish_entry(archive));
      return;
    }
    check(archive_write_header(archive, e));
    check(archive_write_finish_entry(archive));
    if (whole_tree && S_ISDIR(st.st_mode)) {
      std::vector<std::string> children;
      for (const auto& child : fs::directory_iterator(source))
        children.push_back(child.path().filename().string());
      std::sort(children.begin(), children.end());
      for (const auto& child : children) add(source / child, name + child, dereference);
    }
  }

  void add_bytes(const std::string& name, std::string_view content,
                 const TarMemberAttributes& attributes) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(
        archive_entry_new(), archive_entry_free);
    struct archive_entry* e = entry.get();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, attributes.mode & 07777);
    archive_entry_set_mtime(e, attributes.mtime, 0);
    archive_entry_set_uid(e, attributes.uid);
    archive_entry_set_gid(e, attributes.gid);
    archive_entry_set_uname(e, attributes.uname.c_str());
    archive_entry_set_gname(e, attributes.gname.c_str());
    archive_entry_set_size(e, static_cast<int64_t>(content.size()));
    check(archive_write_header(archive, e));
    if (!content.empty() && archive_write_data(archive, content.data(), content.size()) < 0)
      archive_failure(archive, "Failed to write archive '" + file + "'");
    check(archive_write_finish_entry(archive));
  }
};

ProgressTarFile::ProgressTarFile(const path& archive, const std::optional<std::string>& compression,
                                 ArchiveProgress* progress, const TarFileOptions& options)
    : impl_(std::make_unique<Impl>()) {
  Utf8Locale utf8;
  const std::string kind = internal_compression(compression);
  impl_->progress = progress;
  impl_->file = archive.string();
  ::archive* a = archive_write_new();
  impl_->archive = a;
  archive_write_set_format_pax_restricted(a);
  int r = ARCHIVE_OK;
  impl_->tar_stream = options.tar_stream;
  impl_->check_written = options.check_written;
  blake3_hasher_init(&impl_->written_digest);
  blake3_hasher_init(&impl_->plain_digest);
  blake3_hasher_init(&impl_->inflated_digest);
  // Rewriting the tar stream must come before compressing it: then every kind is compressed
  // here rather than by libarchive's filters.
  if (options.bare_directory_names)
    impl_->filter = std::make_unique<TarDirectoryNameFilter>(
        [impl = impl_.get()](const char* data, std::size_t n) { impl->tar_out(data, n); });
  // The tar stream is seen, and what is written checked, only when it passes through here.
  if ((options.tar_stream || options.check_written) && !impl_->filter &&
      (kind == "gz" || (kind == "bz2" && options.bzip2_threads == 0)))
    throw ValueError("The tar stream is compressed by libarchive: it cannot be seen or checked");
  if (kind == "gz" && impl_->filter) {
    impl_->open_gzip();
  } else if (kind == "gz") {
    r = archive_write_add_filter_gzip(a);
    if (r == ARCHIVE_OK) r = archive_write_set_filter_option(a, "gzip", "compression-level", "9");
  } else if (kind == "bz2" && (options.bzip2_threads > 0 || impl_->filter)) {
    impl_->bzip2 = std::make_unique<Bzip2StreamWriter>(
        [impl = impl_.get()](const char* data, std::size_t n) { impl->write_out(data, n); },
        std::max(options.bzip2_threads, 1u),
        Bzip2StreamWriter::Options{.level = 9, .check_streams = options.check_written});
  } else if (kind == "bz2") {
    r = archive_write_add_filter_bzip2(a);
    if (r == ARCHIVE_OK) r = archive_write_set_filter_option(a, "bzip2", "compression-level", "9");
  } else if (kind == "zstd") {
    impl_->zstd.reset(ZSTD_createCCtx());
    if (!impl_->zstd) throw RuntimeError("zstd: out of memory");
    ZSTD_CCtx_setParameter(impl_->zstd.get(), ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(impl_->zstd.get(), ZSTD_c_checksumFlag, 1);
    impl_->packed.resize(ZSTD_CStreamOutSize());
  }
  // ARCHIVE_WARN would mean an outside program compresses: in process means in process.
  if (r != ARCHIVE_OK) archive_failure(a, "Cannot set up compression " + kind);
  impl_->owners_from_disk = options.owners_from_disk;
  // Read back at close when checked.
  const int fd = ::open(archive.c_str(),
                        (options.check_written ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC |
                            (options.exclusive ? O_EXCL : O_TRUNC),
                        options.file_mode);
  if (fd < 0) OSError::raise_from_errno(errno, archive.string());
  impl_->out = utils::UniqueFd(fd);
  // Like a file opened by name: the last block is not padded out to a whole record.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, impl_.get(), nullptr, &Impl::write_callback, &Impl::close_callback) !=
      ARCHIVE_OK)
    archive_failure(a, "Failed to open archive '" + archive.string() + "'");
}

ProgressTarFile::~ProgressTarFile() {
  if (impl_ && impl_->archive) archive_write_free(impl_->archive);
}

void ProgressTarFile::add(const path& file, const std::string& name, bool dereference) {
  Utf8Locale utf8;
  impl_->add(file, name, dereference);
}

void ProgressTarFile::add_one(const path& file, const std::string& name,
                              const TarContentSink& sink) {
  Utf8Locale utf8;
  impl_->add_member(file, name, false, false, sink);
}

void ProgressTarFile::add_bytes(const std::string& name, std::string_view content,
                                const TarMemberAttributes& attributes) {
  Utf8Locale utf8;
  impl_->add_bytes(name, content, attributes);
}

void ProgressTarFile::close() {
  if (!impl_->archive) return;
  Utf8Locale utf8;
  const int r = archive_write_close(impl_->archive);
  if (r != ARCHIVE_OK)
    archive_failure(impl_->archive, "Failed to write archive '" + impl_->file + "'");
  if (!impl_->close_error.empty()) {
    archive_write_free(impl_->archive);
    impl_->archive = nullptr;
    throw RuntimeError("Failed to write archive '" + impl_->file + "': " + impl_->close_error);
  }
  archive_write_free(impl_->archive);
  impl_->archive = nullptr;
}

void create_archive_internal(const path& archive_in, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options) {
  if (files.empty()) throw ValueError("No files to archive");
  const path archive = fs::absolute(archive_in);
  archive_log().info("Creating archive '%s'", archive.string());
  internal_compression(options.compression);  // an unknown name fails before anything changes
  warn_unsyncable(options.compression);
  remove_existing(archive);
  trace_files(files);
  const int64_t total = total_size(files);
  archive_log().info("Adding %d files with a total size of %d", static_cast<int64_t>(files.size()),
                     total);
  auto progress = progress_for(total, options.progress_listener);
  ProgressTarFile tar(archive, options.compression, progress.get());
  for (const auto& f : files) tar.add(f.path, f.member_name(), options.dereference);
  tar.close();
  if (progress) progress->set_completed(total);
}

void create_archive_external(const path& archive_in, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options) {
  if (!system::is_linux()) throw RuntimeError("External archiving is only available on linux");
  if (files.empty()) throw ValueError("No files to archive");
  const path archive = fs::absolute(archive_in);
  archive_log().info("Creating archive '%s'", archive.string());

  auto base_of = [](const ArchiveFile& f) {
    path base = f.path;
    for (const auto& part : utils::split(f.archive_path, '/'))
      if (!part.empty()) base = base.parent_path();
    return base;
  };
  const path base = base_of(files.front());
  std::string names;
  for (const auto& f : files) {
    const path other = base_of(f);
    if (other != base)
      throw ValueError("Files must be in the same base directory, found: " + base.string() +
                       " and " + other.string());
    // Checked before tar runs, so a bad name never reaches it.
    const std::string name = f.member_name();
    if (name.find('\n') != std::string::npos) throw ValueError("Invalid filename '" + name + "'");
    names += name;
    names += '\n';
  }

  warn_unsyncable(options.compression);
  remove_existing(archive);

  PipelineOptions po;
  const bool compressed = options.compression && !options.compression->empty();
  std::vector<std::string> tar = TAR_CREATE_COMMAND;
  tar.push_back(compressed ? "-" : archive.string());
  if (options.dereference) tar.push_back("--dereference");
  // Names come from the tree being archived: a name starting with "-" must stay a name and
  // never become an option of tar.
  tar.push_back("--verbatim-files-from");
  tar.push_back("--files-from=-");
  tar.push_back("--checkpoint=100");
  tar.push_back("--checkpoint-action=echo=|%u|");
  po.commands.push_back(tar);
  std::optional<utils::UniqueFd> output;
  if (compressed) {
    CompressCommand compressor = compress_command(archive, *options.compression);
    po.commands.push_back(compressor.args);
    if (compressor.archive_is_stdout) {
      const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) OSError::raise_from_errno(errno, archive.string());
      output.emplace(fd);
      po.last_stdout_fd = fd;
    } else {
      po.discard_last_stderr = true;
    }
  }
  po.cwd = base.string();

  trace_files(files);
  const int64_t total = total_size(files);
  archive_log().info("Adding %d files with a total size of %d", static_cast<int64_t>(files.size()),
                     total);
  auto progress = progress_for(total, options.progress_listener);

  Pipeline pipeline(std::move(po));
  output.reset();  // the compressor holds its own copy
  if (progress)
    pipeline.on_first_stderr = [&](const std::string& err) {
      if (auto bytes = detail::checkpoint_bytes(err)) progress->set_completed(*bytes);
    };
  std::string_view pending = names;
  while (!pending.empty()) {
    const std::size_t n = std::min<std::size_t>(pending.size(), 65536);
    if (!pipeline.write(pending.substr(0, n))) break;
    pending.remove_prefix(n);
  }
  archive_log().debug("All filenames sent, closing stdin");
  pipeline.close_input();
  pipeline.wait();
  const auto codes = pipeline.returncodes();
  archive_log().debug("Process ended with exit code %r", codes.back());
  if (progress) progress->set_completed(total);
  const std::string output_text = utf8::drop_malformed(pipeline.out() + pipeline.err());
  bool failed = output_text.find("Exiting with failure status") != std::string::npos;
  for (int code : codes) failed = failed || code != 0;
  if (failed) throw RuntimeError("Command " + pipeline.text() + " failed: " + output_text);
}

}  // namespace vemocommon::package
