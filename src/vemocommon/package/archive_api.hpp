// The libarchive functions of the package archives and the agent's upgrade, through a table
// filled on first use: libarchive and what it links (XML, compressors, ACLs, nettle) are loaded
// only by a command that reads or writes an archive, not at every program's start.
// Include this in .cpp files only: it brings archive.h and archive_entry.h along.
#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace vemocommon::package {

struct ArchiveApi {
  decltype(&::archive_entry_copy_hardlink) entry_copy_hardlink;
  decltype(&::archive_entry_copy_pathname) entry_copy_pathname;
  decltype(&::archive_entry_copy_symlink) entry_copy_symlink;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_mode) entry_mode;
  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_set_filetype) entry_set_filetype;
  decltype(&::archive_entry_set_gid) entry_set_gid;
  decltype(&::archive_entry_set_gname) entry_set_gname;
  decltype(&::archive_entry_set_mtime) entry_set_mtime;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_rdev) entry_set_rdev;
  decltype(&::archive_entry_set_size) entry_set_size;
  decltype(&::archive_entry_set_uid) entry_set_uid;
  decltype(&::archive_entry_set_uname) entry_set_uname;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_sparse_count) entry_sparse_count;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_filter_bytes) filter_bytes;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_open) read_open;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_support_filter_bzip2) read_support_filter_bzip2;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_filter_none) read_support_filter_none;
  decltype(&::archive_read_support_filter_xz) read_support_filter_xz;
  decltype(&::archive_read_support_filter_zstd) read_support_filter_zstd;
  decltype(&::archive_read_support_format_cpio) read_support_format_cpio;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_set_error) set_error;
  decltype(&::archive_write_add_filter_bzip2) write_add_filter_bzip2;
  decltype(&::archive_write_add_filter_gzip) write_add_filter_gzip;
  decltype(&::archive_write_add_filter_zstd) write_add_filter_zstd;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_write_data) write_data;
  decltype(&::archive_write_data_block) write_data_block;
  decltype(&::archive_write_disk_new) write_disk_new;
  decltype(&::archive_write_disk_set_options) write_disk_set_options;
  decltype(&::archive_write_disk_set_standard_lookup) write_disk_set_standard_lookup;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_open) write_open;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block;
  decltype(&::archive_write_open_filename) write_open_filename;
  decltype(&::archive_write_set_filter_option) write_set_filter_option;
  decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted;
};

// Loads libarchive on the first call. Throws RuntimeError when it is missing (again on each
// later call).
const ArchiveApi& archive_api();

}  // namespace vemocommon::package
