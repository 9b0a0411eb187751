#include "vemocommon/package/archive_api.hpp"

#include "vemocommon/types/shared_library.hpp"

namespace vemocommon::package {

namespace {

ArchiveApi load_archive() {
  static const types::SharedLibrary lib("libarchive.so.13", "archives (libarchive)");
  ArchiveApi api{};
  lib.bind(api.entry_copy_hardlink, "archive_entry_copy_hardlink");
  lib.bind(api.entry_copy_pathname, "archive_entry_copy_pathname");
  lib.bind(api.entry_copy_symlink, "archive_entry_copy_symlink");
  lib.bind(api.entry_filetype, "archive_entry_filetype");
  lib.bind(api.entry_free, "archive_entry_free");
  lib.bind(api.entry_hardlink, "archive_entry_hardlink");
  lib.bind(api.entry_mode, "archive_entry_mode");
  lib.bind(api.entry_new, "archive_entry_new");
  lib.bind(api.entry_pathname, "archive_entry_pathname");
  lib.bind(api.entry_set_filetype, "archive_entry_set_filetype");
  lib.bind(api.entry_set_gid, "archive_entry_set_gid");
  lib.bind(api.entry_set_gname, "archive_entry_set_gname");
  lib.bind(api.entry_set_mtime, "archive_entry_set_mtime");
  lib.bind(api.entry_set_perm, "archive_entry_set_perm");
  lib.bind(api.entry_set_rdev, "archive_entry_set_rdev");
  lib.bind(api.entry_set_size, "archive_entry_set_size");
  lib.bind(api.entry_set_uid, "archive_entry_set_uid");
  lib.bind(api.entry_set_uname, "archive_entry_set_uname");
  lib.bind(api.entry_size, "archive_entry_size");
  lib.bind(api.entry_sparse_count, "archive_entry_sparse_count");
  lib.bind(api.entry_symlink, "archive_entry_symlink");
  lib.bind(api.error_string, "archive_error_string");
  lib.bind(api.filter_bytes, "archive_filter_bytes");
  lib.bind(api.read_data_block, "archive_read_data_block");
  lib.bind(api.read_free, "archive_read_free");
  lib.bind(api.read_new, "archive_read_new");
  lib.bind(api.read_next_header, "archive_read_next_header");
  lib.bind(api.read_open, "archive_read_open");
  lib.bind(api.read_open_filename, "archive_read_open_filename");
  lib.bind(api.read_support_filter_bzip2, "archive_read_support_filter_bzip2");
  lib.bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
  lib.bind(api.read_support_filter_none, "archive_read_support_filter_none");
  lib.bind(api.read_support_filter_xz, "archive_read_support_filter_xz");
  lib.bind(api.read_support_filter_zstd, "archive_read_support_filter_zstd");
  lib.bind(api.read_support_format_cpio, "archive_read_support_format_cpio");
  lib.bind(api.read_support_format_tar, "archive_read_support_format_tar");
  lib.bind(api.read_support_format_zip, "archive_read_support_format_zip");
  lib.bind(api.set_error, "archive_set_error");
  lib.bind(api.write_add_filter_bzip2, "archive_write_add_filter_bzip2");
  lib.bind(api.write_add_filter_gzip, "archive_write_add_filter_gzip");
  lib.bind(api.write_add_filter_zstd, "archive_write_add_filter_zstd");
  lib.bind(api.write_close, "archive_write_close");
  lib.bind(api.write_data, "archive_write_data");
  lib.bind(api.write_data_block, "archive_write_data_block");
  lib.bind(api.write_disk_new, "archive_write_disk_new");
  lib.bind(api.write_disk_set_options, "archive_write_disk_set_options");
  lib.bind(api.write_disk_set_standard_lookup, "archive_write_disk_set_standard_lookup");
  lib.bind(api.write_finish_entry, "archive_write_finish_entry");
  lib.bind(api.write_free, "archive_write_free");
  lib.bind(api.write_header, "archive_write_header");
  lib.bind(api.write_new, "archive_write_new");
  lib.bind(api.write_open, "archive_write_open");
  lib.bind(api.write_set_bytes_in_last_block, "archive_write_set_bytes_in_last_block");
  lib.bind(api.write_open_filename, "archive_write_open_filename");
  lib.bind(api.write_set_filter_option, "archive_write_set_filter_option");
  lib.bind(api.write_set_format_pax_restricted, "archive_write_set_format_pax_restricted");
  return api;
}

}  // namespace

const ArchiveApi& archive_api() {
  // A failed load leaves the static unset, so the next call tries (and reports) again.
  static const ArchiveApi api = load_archive();
  return api;
}

}  // namespace vemocommon::package
