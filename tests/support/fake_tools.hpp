// Fake outside programs: small Python scripts put first on PATH (for the life of the object) that
// record their arguments and answer with prepared texts, for tools this machine lacks (ms-sys)
// or whose answers a test must choose (lsblk, sfdisk).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/environment.hpp"

namespace support {

class FakeTools {
 public:
  FakeTools()
      : dir_("fakebin"),
        path_("PATH", dir_.path().string() + ":" +
                          vemocommon::utils::get_env_or("PATH", "/usr/bin:/bin")) {}

  // `name` answers its n-th call with answers[n] (the last again after the end) on standard
  // output and exits with `status`; every call's arguments become one line of the record.
  // `keep` is Python run after recording (with `base`, `n` and `sys` at hand; it must not bind
  // `k`), for a test that must see files or input the call had before its caller removes them.
  void add(const std::string& name, const std::vector<std::string>& answers, int status = 0,
           const std::string& keep = {}) {
    const auto base = dir_.path() / name;
    for (std::size_t i = 0; i < answers.size(); ++i)
      support::write_file(base.string() + ".answer" + std::to_string(i), answers[i]);
    const std::string script =
        "#!/usr/bin/python3\n"
        "import os, sys\n"
        "base = " +
        quote(base.string()) +
        "\n"
        "with open(base + '.record', 'a') as f:\n"
        "    f.write(' '.join(sys.argv[1:]) + '\\n')\n"
        "with open(base + '.record') as f:\n"
        "    n = len(f.readlines()) - 1\n"
        "k = min(n, " +
        std::to_string(answers.size() - 1) + ")\n" + keep +
        "sys.stdout.write(open(base + '.answer' + str(k)).read())\n"
        "sys.exit(" +
        std::to_string(status) + ")\n";
    support::write_file(base, script);
    ::chmod(base.c_str(), 0755);
  }
  // `name` records its arguments, then runs the real program with `first` (a log file option,
  // say) and them, and the same input.
  void add_recording_wrapper(const std::string& name, const std::string& real,
                             const std::vector<std::string>& first = {}) {
    const auto base = dir_.path() / name;
    std::string leading;
    for (const auto& arg : first) leading += quote(arg) + ", ";
    const std::string script =
        "#!/usr/bin/python3\n"
        "import os, sys\n"
        "with open(" +
        quote(base.string() + ".record") +
        ", 'a') as f:\n"
        "    f.write(' '.join(sys.argv[1:]) + '\\n')\n"
        "os.execv(" +
        quote(real) + ", [" + quote(real) + ", " + leading + "] + sys.argv[1:])\n";
    support::write_file(base, script);
    ::chmod(base.c_str(), 0755);
  }
  std::vector<std::string> calls(const std::string& name) const {
    return support::read_lines(dir_.path() / (name + ".record"));
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  static std::string quote(const std::string& s) { return "'" + s + "'"; }
  support::TempDir dir_;
  vemocommon::utils::ScopedEnv path_;
};

}  // namespace support
