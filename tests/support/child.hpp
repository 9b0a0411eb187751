// Starting the programs that tests compare against (the probe, sqlite3, Debian's Python, ...):
// argument vectors through the system's one spawn facility, never a shell. Standard output and
// error go to files, so a test can read them while the child still runs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace support {

inline std::string python() { return VEMO_PYTHON; }
inline std::string probe() { return VEMO_BINARY_DIR "/bin/vemo-probe"; }
inline std::string source(const std::string& rel) { return VEMO_SOURCE_DIR "/" + rel; }

// Where the three standard streams of a child come from and go to: files, or else nothing to
// read (stdin) and the test's own streams (stdout, stderr).
struct Streams {
  std::optional<std::filesystem::path> in = std::nullopt;
  std::optional<std::filesystem::path> out = std::nullopt;
  std::optional<std::filesystem::path> err = std::nullopt;
  // Standard error into the same place as standard output (when `err` is not given).
  bool err_to_out = false;
  // "NAME=value" entries added to this process's environment for the child.
  std::vector<std::string> env = {};
  // The child's working directory. When not given, a scratch folder of the child's own, gone
  // with it: never the test's own (the build folder), where what a tool drops beside its work
  // (zsync's rcksum-XXXXXX, say) would pile up and lie on another file system than TMPDIR, so
  // its rename into the test's folder would fail.
  std::optional<std::filesystem::path> cwd = std::nullopt;
  // The child leads a process group of its own, and the whole group is stopped with it: a
  // server's workers never outlive their master (see Child::stop).
  bool own_group = false;
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const Streams& streams);
  // Runs in `out_dir`, the test's scratch folder, where its standard output and error go to
  // files; `stdin_text` comes in on stdin.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out_dir,
        const std::string& stdin_text = "", const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return process_->pid(); }
  // Ends the child and, with `own_group`, every process of its group: SIGTERM to all of them
  // (a server's master then stops its workers and waits for them), SIGKILL to whatever is left
  // after a bound, and back only once no process of the group is left. Without a group of its
  // own, the child alone is killed. Its exit status, as wait() gives it.
  int stop();
  // Exit status, or 128 + the signal that ended it.
  int wait();
  bool running();
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  void start(const std::vector<std::string>& argv, const Streams& s);
  // Declared ahead of the process, so the folder goes only after the child is gone.
  std::optional<TempDir> scratch_;
  std::unique_ptr<vemocommon::system::Popen> process_;
  bool own_group_ = false;
  std::filesystem::path out_, err_;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Stops every process of the group that `leader` leads and waits until none is left (see
// Child::stop); the leader is reaped here. For servers started through the spawn facility with
// `new_process_group`.
void stop_process_group(vemocommon::system::Popen& leader);

// Runs to the end in `dir`; standard output and error come back as text.
Result run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
           const std::string& stdin_text = "", const std::vector<std::string>& env = {});

// Runs to the end with the streams given (a peer reading a corpus file, writing its answers to
// another); returns the exit status.
int run(const std::vector<std::string>& argv, const Streams& streams = {});

// hivexget, the independent reader of registry hives: the value of `value` under `key`. It drives
// hivexsh, which keeps a history file in its home: a scratch folder here, never the caller's.
Result hivexget(const std::filesystem::path& hive, const std::string& key,
                const std::string& value);

// A statement list through the sqlite3 command-line tool, an independent reader of the log
// database; its standard output.
std::string sqlite3(const std::filesystem::path& db, const std::string& sql,
                    const std::filesystem::path& dir);

}  // namespace support
