// A program on a terminal of a chosen size, as an administrator sees it: a tmux server of the
// test's own (its socket in a private directory) with one pane running the program; keys go in
// through send-keys and the screen comes back through capture-pane.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/eventually.hpp"

namespace support {

// One tmux server with one pane running `argv`; the server ends with the object.
class TmuxPane {
 public:
  TmuxPane(const std::filesystem::path& dir, int cols, int rows,
           const std::vector<std::string>& argv)
      : dir_(dir),
        socket_("vemo-ui-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    std::vector<std::string> cmd = {"new-session",        "-d", "-x", std::to_string(cols), "-y",
                                    std::to_string(rows), "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    const auto r = tmux(cmd);
    if (r.status != 0) throw std::runtime_error("tmux failed: " + r.err);
  }
  ~TmuxPane() { tmux({"kill-server"}); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  std::string screen() { return tmux({"capture-pane", "-p"}).out; }
  // Every text on the screen at once (the screen is drawn in pieces).
  bool shows(const std::vector<std::string>& texts) {
    return support::eventually(
        [&] {
          const std::string s = screen();
          for (const auto& t : texts)
            if (s.find(t) == std::string::npos) return false;
          return true;
        },
        std::chrono::seconds(20));
  }
  void keys(const std::string& key) { tmux({"send-keys", key}); }
  void resize(int cols, int rows) {
    tmux({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)});
  }
  // The pane's program has ended (its session with it).
  bool ended() {
    return support::eventually([&] { return tmux({"has-session"}).status != 0; },
                               std::chrono::seconds(20));
  }

 private:
  support::Result tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return support::run(args, dir_, "", {"TMUX_TMPDIR=" + dir_.string()});
  }
  std::filesystem::path dir_;
  std::string socket_;
  static inline std::atomic<int> next_{0};
};

}  // namespace support
