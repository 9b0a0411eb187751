#include "support/side_by_side.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace support {

namespace {

// One record per call, appended at once: what a writer that dies midway made stays known.
void record(int fd, const std::string& line) {
  std::string text = line;
  for (char& c : text)
    if (c == '\n') c = ' ';
  text += '\n';
  (void)::write(fd, text.data(), text.size());
}

[[noreturn]] void write_all(int fd, const std::vector<std::string>& keys,
                            const std::function<void(const std::string&)>& change, int tries) {
  for (const auto& key : keys) {
    for (int attempt = 0; attempt < tries; ++attempt) {
      try {
        change(key);
        record(fd, "A " + key);
        break;
      } catch (const std::exception& e) {
        record(fd, "R " + key + ": " + e.what());
      } catch (...) {
        record(fd, "R " + key + ": (no text)");
      }
    }
  }
  ::_exit(0);
}

}  // namespace

std::vector<std::string> SideBySide::lost(const std::multiset<std::string>& stored) const {
  std::vector<std::string> keys;
  for (const auto& key : acknowledged)
    if (!stored.contains(key)) keys.push_back(key);
  return keys;
}

std::string SideBySide::report() const {
  std::ostringstream out;
  for (const auto& f : failures) out << "writer " << f << "\n";
  for (const auto& r : refusals) out << "refused " << r << "\n";
  return out.str();
}

SideBySide changes_side_by_side(int writers,
                                const std::function<std::vector<std::string>(int)>& keys,
                                const std::function<void(const std::string&)>& change, int tries) {
  TempDir records("side_by_side");
  SideBySide outcome;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const auto file = records / std::to_string(w);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    const auto mine = keys(w);
    outcome.asked.insert(mine.begin(), mine.end());
    const pid_t child = ::fork();
    if (child == 0) write_all(fd, mine, change, tries);
    ::close(fd);
    if (child < 0) throw std::runtime_error("fork failed");
    children.push_back(child);
  }
  for (int w = 0; w < writers; ++w) {
    int status = 0;
    if (::waitpid(children[w], &status, 0) != children[w])
      outcome.failures.push_back(std::to_string(w) + ": not waited for");
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      outcome.failures.push_back(std::to_string(w) + ": ended with status " +
                                 std::to_string(status));
    int count = 0;
    for (const auto& line : read_lines(records / std::to_string(w))) {
      if (line.starts_with("A ")) {
        outcome.acknowledged.insert(line.substr(2));
        ++count;
      } else if (line.starts_with("R ")) {
        outcome.refusals.push_back(line.substr(2));
      }
    }
    outcome.acknowledged_by.push_back(count);
  }
  return outcome;
}

}  // namespace support
