// The MySQL backends in a backup archive: each database dumped through mysqldump into the
// archive, and restored by dropping, creating and importing it through mysql.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <tuple>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/File/Vemo/backup_archive_internal.hpp"
#include "VEMO/Util/File/Vemo/mysql_defaults_file.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File::Vemo {

using namespace backup_detail;

namespace {

// Removes a temporary file however the scope ends.
struct BackupTempFile {
  std::string path;
  ~BackupTempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string bk_quoted_identifier(const std::string& name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

std::string bk_command_text(const std::vector<std::string>& argv) {
  return vemocommon::utils::join(argv, " ");
}

// The client program's connection arguments: defaults file first, then socket or host.
std::vector<std::string> bk_client_args(const std::string& tool, const std::string& defaults,
                                        const std::string& address) {
  return {tool, "--defaults-file=" + defaults,
          (address.starts_with("/") ? "--socket=" : "--host=") + address};
}

// Runs `argv` with `input` (text, or the file at `input_file`) on standard input; standard
// error joins standard output, which comes back with the exit status.
std::pair<int, std::string> bk_run_client(const std::vector<std::string>& argv,
                                          const std::string& input,
                                          const std::string& input_file = {}) {
  vemocommon::system::PopenOptions o;
  o.args = argv;
  o.env = VEMO::System::Posix::get_subprocess_environment();
  UniqueFd in;
  if (!input_file.empty()) {
    in = UniqueFd(::open(input_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) vemocommon::OSError::raise_from_errno(errno, input_file);
    o.set_stdin(vemocommon::system::Stdio::from_fd(in.get()));
  } else {
    o.set_stdin(vemocommon::system::Stdio::pipe());
  }
  o.set_stdout(vemocommon::system::Stdio::pipe());
  o.set_stderr(vemocommon::system::Stdio::stdout_());
  vemocommon::system::Popen child(o);
  in = UniqueFd();
  if (input_file.empty()) {
    std::string_view left = input;
    while (!left.empty()) {
      const ssize_t w = ::write(child.stdin_fd(), left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;  // the client ended early: its output says why
      left.remove_prefix(static_cast<std::size_t>(w));
    }
    child.close_stdin();
  }
  std::string output;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  return {child.wait(), output};
}

}  // namespace

void VemoBackupArchive::backupMySQLBackend(bool flushLogs, bool auto_) {
  if (!impl_->tar) throw VemoBackupFileError("Backup archive is not open for writing.");
  for (const auto& b : backends()) {
    if (bk_lower(b.module) != "mysql" || !bk_takes_part(b, auto_)) continue;
    bk_warn_not_in_use(b);
    const std::string address = bk_required_option(b, "address");
    const std::string username = bk_required_option(b, "username");
    const std::string password = bk_required_option(b, "password");
    const std::string database = bk_required_option(b, "database");
    const std::string tool = VEMO::System::Posix::which("mysqldump");
    BackupTempFile defaults{createMySQLDefaultsFile("mysqldump", username, password)};
    std::vector<std::string> argv = bk_client_args(tool, defaults.path, address);
    argv.insert(argv.end(), {"--lock-tables", "--add-drop-table"});
    if (flushLogs) {
      backup_log().debug("Flushing mysql table logs.");
      argv.push_back("--flush-log");
    }
    argv.push_back(database);
    backup_log().trace("Prepared mysqldump command: '%s'", bk_command_text(argv));

    std::string dump_path = (fs::path(tempdir_) / "vemo-mysqldump-XXXXXX").string();
    UniqueFd dump(::mkstemp(dump_path.data()));  // 0600
    if (dump.get() < 0) vemocommon::OSError::raise_from_errno(errno, dump_path);
    BackupTempFile dump_file{dump_path};

    vemocommon::system::PopenOptions o;
    o.args = argv;
    o.env = VEMO::System::Posix::get_subprocess_environment();
    o.set_stdin(vemocommon::system::Stdio::null());
    o.set_stdout(vemocommon::system::Stdio::from_fd(dump.get()));
    o.set_stderr(vemocommon::system::Stdio::pipe());
    vemocommon::system::Popen child(o);
    dump = UniqueFd();
    std::string errors, pending;
    std::vector<std::string> window;
    bool aborted = false;
    char buf[8192];
    while (!aborted) {
      const ssize_t n = ::read(child.stderr_fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while (!aborted && (nl = pending.find('\n')) != std::string::npos) {
        const std::string line = bk_trim(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (line.empty()) continue;
        errors += line;
        window.push_back(line);
        if (window.size() > 10) window.erase(window.begin());
        if (window.size() == 10 &&
            std::all_of(window.begin(), window.end(), [&](const auto& l) { return l == line; })) {
          backup_log().debug("Aborting: Only one message in stderr: '%s'", line);
          aborted = true;
          child.kill();
        }
      }
    }
    if (!bk_trim(pending).empty()) errors += bk_trim(pending);
    const int status = child.wait();
    if (status != 0 || aborted)
      throw VemoBackupFileError("MySQL dump failed for backend " + b.name + ": " + errors);
    storeFile(dump_path, std::string(CONTENT_DIR) + "/BACKENDS/MYSQL/" + b.name + "/database.sql");
  }
}

void VemoBackupArchive::restoreMySQLBackend(bool auto_) {
  if (!hasMySQLBackend())
    throw VemoBackupBackendNotFound("No MySQL Backend found in backup archive");
  for (const auto& b : backends()) {
    if (bk_lower(b.module) != "mysql" || !bk_takes_part(b, auto_)) continue;
    const std::string member =
        std::string(CONTENT_DIR) + "/BACKENDS/MYSQL/" + b.name + "/database.sql";
    if (std::find(impl_->members.begin(), impl_->members.end(), member) == impl_->members.end())
      continue;
    const std::string address = bk_required_option(b, "address");
    const std::string username = bk_required_option(b, "username");
    const std::string password = bk_required_option(b, "password");
    const std::string database = bk_required_option(b, "database");
    const std::string tool = VEMO::System::Posix::which("mysql");

    // The dump comes out of the archive into a file of this user's only (checksum compared
    // before it is used).
    std::string dir = (fs::path(tempdir_) / "vemo-mysql-restore-XXXXXX").string();
    if (!::mkdtemp(dir.data())) vemocommon::OSError::raise_from_errno(errno, dir);
    struct RemoveDir {
      std::string path;
      ~RemoveDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } remove_dir{dir};
    const fs::path dump = fs::path(dir) / "database.sql";
    bk_archive_step([&] {
      TarMemberReader reader(name_, impl_->read_options());
      TarMemberInfo m;
      while (reader.next(m))
        if (m.name == member && m.type == TarMemberInfo::Type::File)
          bk_restore_single_file(reader, m, dump, impl_->checksums, true);
      return 0;
    });
    if (!fs::exists(dump)) throw VemoBackupFileError("Error restoring file " + member);

    BackupTempFile defaults{createMySQLDefaultsFile("mysql", username, password)};
    std::vector<std::string> argv = bk_client_args(tool, defaults.path, address);
    backup_log().trace("Running command: '%s'", bk_command_text(argv));
    const std::string id = bk_quoted_identifier(database);
    auto [status, output] =
        bk_run_client(argv, "DROP DATABASE IF EXISTS " + id + ";\nCREATE DATABASE " + id + ";\n");
    if (status != 0) throw VemoBackupFileError("Failed to restore MySQL Backend: " + output);
    argv.push_back(database);
    backup_log().trace("Running command: '%s'", bk_command_text(argv));
    std::tie(status, output) = bk_run_client(argv, "", dump.string());
    if (status != 0) throw VemoBackupFileError("Failed to restore MySQL Backend: " + output);
  }
}

}  // namespace VEMO::Util::File::Vemo
