// Harddisk: partition images (partclone, ntfsclone), wiping (shred, dd_rescue) and NTFS
// resizing. The image tools report progress on lines they rewrite with carriage returns; the
// output is read in small chunks and reassembled (tool_output.hpp). Besides the tool's own
// words, its exit status decides: a tool that printed its success line and then failed fails.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/System/Posix/sfdisk_listing.hpp"
#include "VEMO/System/Posix/tool_output.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::System::Posix {

using Util::Message::ProgressSubject;
using vemocommon::Map;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::types::forceInt;
using vemocommon::types::forceStringLower;
using vemocommon::types::Regex;

namespace {

auto& image_log() { return vemocommon::logging::get_logger("vemo.general"); }

Value image_arg(const HookArgs& args, std::string_view name) {
  return std::get<Value>(args.at(name));
}

ProgressSubject* subject_arg(const HookArgs& args) {
  const HookArg& a = args.at("progressSubject");
  if (const auto* p = std::get_if<ProgressSubject*>(&a)) return *p;
  return nullptr;
}

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string device_of(const Map& rec) {
  const Value* v = rec.find("device");
  if (!v) throw vemocommon::KeyError("device");
  return vemocommon::types::forceString(*v);
}

int64_t size_of(const Map& rec, std::string_view key) {
  const Value* v = rec.find(key);
  if (!v) throw vemocommon::KeyError(std::string(key));
  return forceInt(*v);
}

bool has(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// The last lines a tool printed, for the message of its failure.
class OutputTail {
 public:
  void add(const std::string& line) {
    if (line.empty()) return;
    lines_.push_back(line);
    if (lines_.size() > 40) lines_.pop_front();
  }
  std::string text() const {
    return vemocommon::utils::join(std::vector<std::string>(lines_.begin(), lines_.end()), "\n");
  }

 private:
  std::deque<std::string> lines_;
};

// Reads what the tool still prints after its last line of interest (so it is not killed by a
// closed pipe for its closing words), then takes its exit status: a non-zero one fails.
void finish_tool(ProcessStream& handle, const std::string& what, OutputTail& tail) {
  vemocommon::utils::sleep_seconds(3);
  ToolOutputLines rest;
  for (std::string more = handle.read(65536); !more.empty(); more = handle.read(65536))
    for (const auto& line : rest.feed(more)) tail.add(line);
  const int status = handle.close();
  image_log().debug("Exit code: %s", status);
  if (status != 0)
    throw RuntimeError("Failed: " + what + " ended with exit status " + std::to_string(status) +
                       ":\n" + tail.text());
}

std::shared_ptr<ProcessStream> start_handle(const Command& cmd, bool shell,
                                            const vemocommon::utils::EnvMap& env) {
  ExecuteOptions o;
  o.getHandle = true;
  o.shell = shell;
  o.env = env;
  return execute(cmd, o).handle;
}

// A tool run whose image travels through a pipe the caller names: one shell line, the tool's
// part quoted, the caller's part as given.
std::shared_ptr<ProcessStream> start_image_tool(const std::vector<std::string>& argv,
                                                const std::optional<std::string>& pipe, bool saving,
                                                const vemocommon::utils::EnvMap& env) {
  if (!pipe) return start_handle(argv, false, env);
  std::vector<std::string> quoted;
  for (const auto& a : argv) quoted.push_back(shell_quoted(a));
  const std::string tool = vemocommon::utils::join(quoted, " ");
  return start_handle(saving ? tool + " " + *pipe : *pipe + " " + tool, true, env);
}

int64_t percent_of(const std::string& line) {
  static const Regex completed(R"(Completed:\s*([\d\.]+)%)");
  const auto m = completed.search(line);
  if (!m) return -1;
  try {
    return static_cast<int64_t>(std::nearbyint(std::stod(*m->group(1))));
  } catch (const std::exception&) {
    return -1;
  }
}

// Reads an imaging tool's output in small pieces and hands each line to `on_line` (after keeping
// it for the error report) until a line says the tool is done. A hundred empty reads in a row mean
// the tool went silent: fails with the text `silence` gives.
void follow_tool_lines(ProcessStream& handle, ToolOutputLines& output, OutputTail& tail,
                       const std::function<std::string()>& silence,
                       const std::function<bool(const std::string&)>& on_line) {
  int empty_reads = 0;
  bool done = false;
  while (!done) {
    const std::string chunk = handle.read(128);
    if (chunk.empty()) {
      if (empty_reads >= 100) throw RuntimeError(silence());
      ++empty_reads;
      continue;
    }
    empty_reads = 0;
    for (const auto& line : output.feed(chunk)) {
      tail.add(line);
      if (on_line(line)) done = true;
    }
  }
}

// What every partclone line gets: logged; a failure raised with everything the tool said; true
// once the tool reports success.
bool partclone_line(const std::string& line, const ToolOutputLines& output) {
  image_log().debug(" -->>> %s", line);
  if (has(line, "Partclone fail"))
    throw RuntimeError("Failed: " + vemocommon::utils::join(output.pieces(), "\n"));
  return has(line, "Partclone successfully");
}

// The pids whose parent is `parent`, from the "PPid:" line of each /proc/<pid>/status.
std::vector<int> children_of(int parent) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + name + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:")) {
        if (std::atoi(line.c_str() + 5) == parent) out.push_back(std::atoi(name.c_str()));
        break;
      }
  }
  ::closedir(dir);
  return out;
}

// The header line after which partclone moves the image data: "Space in used" in older
// versions, "Space in use" since 0.3.
bool starts_image_data(const std::string& key) {
  const std::string lower = forceStringLower(Value(key));
  return has(lower, "used") || has(lower, "in use");
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// --- wiping --------------------------------------------------------------------------------------

void Harddisk::shred(const Value& partition, const Value& iterations, ProgressSubject* subject) {
  HookArgs args;
  args.items = {{"harddisk", this},
                {"partition", partition},
                {"iterations", iterations},
                {"progressSubject", subject}};
  run_hooked("Harddisk_shred", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(image_arg(a, "partition"));
    const int64_t passes = forceInt(image_arg(a, "iterations"));
    ProgressSubject* ps = subject_arg(a);
    const std::string target = n == 0 ? device : device_of(getPartition(Value(n)));
    const std::vector<std::string> cmd{which("shred"), "-v", "-n", std::to_string(passes), target};
    if (ps) ps->setEnd(Value(100));
    const auto handle = start_handle(cmd, false, {});
    static const Regex pass_re(R"(\s(\d+)\/(\d+)\s\(([^\)]+)\)\.\.\.(.*)$)");
    static const Regex pos_re(R"(([^\/]+)\/(\S+)\s+(\d+)%)");
    std::string error;
    for (;;) {
      const std::string line = trim_text(latin1_to_utf8(handle->readline()));
      if (line.empty()) break;
      image_log().debug("From shred =>>> %s", line);
      const auto m = pass_re.search(line);
      if (!m) {
        error = line;
        continue;
      }
      const std::string iteration = *m->group(1), data_type = *m->group(3);
      image_log().debug("Iteration: %d, data-type: %s", forceInt(Value(iteration)), data_type);
      const auto p = pos_re.search(*m->group(4));
      if (!p) continue;
      const std::string position = *p->group(1) + "/" + *p->group(2);
      const int64_t percent = forceInt(Value(*p->group(3)));
      image_log().debug("Position: %s, percent: %d", position, percent);
      if (ps && percent != ps->getState()) {
        ps->setState(Value(percent));
        ps->setMessage(Value("Pass " + iteration + "/" + std::to_string(passes) + " (" + data_type +
                             "), position: " + position));
      }
    }
    const int status = handle->close();
    image_log().debug("Exit code: %s", status);
    if (status != 0)
      throw RuntimeError("Command '" + vemocommon::utils::join(cmd, " ") + "' failed: " + error);
    return Value();
  });
}

void Harddisk::zeroFill(const Value& partition, ProgressSubject* subject) {
  fill(partition, Value("/dev/zero"), subject);
}

void Harddisk::randomFill(const Value& partition, ProgressSubject* subject) {
  fill(partition, Value("/dev/urandom"), subject);
}

void Harddisk::fill(const Value& partition, const Value& infile, ProgressSubject* subject) {
  HookArgs args;
  args.items = {{"harddisk", this},
                {"partition", partition},
                {"infile", infile},
                {"progressSubject", subject}};
  run_hooked("Harddisk_fill", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(image_arg(a, "partition"));
    const Value in = image_arg(a, "infile");
    const std::string source = in.is_null() ? "" : vemocommon::types::forceString(in);
    if (source.empty()) throw ValueError("No input file given");
    ProgressSubject* ps = subject_arg(a);
    std::string target = device;
    int64_t bytes = size;
    if (n != 0) {
      const Map& rec = getPartition(Value(n));
      target = device_of(rec);
      bytes = size_of(rec, "size");
    }
    const int64_t limit = static_cast<int64_t>(std::nearbyint(static_cast<double>(bytes) / 1024.0));
    if (ps) ps->setEnd(Value(100));
    const auto handle =
        start_handle(std::vector<std::string>{which("dd_rescue"), "-m", std::to_string(limit) + "k",
                                              source, target},
                     false, {});
    static const Regex rate_re(R"(avg\.rate:\s+(\d+)kB/s)");
    static const Regex pos_re(R"(ipos:\s+(\d+)\.\d+k)");
    int empty_reads = 0;
    int64_t chunks = 0;
    bool done = false;
    std::string rate;
    OutputTail tail;
    while (!done) {
      const std::string chunk = latin1_to_utf8(handle->read(1024));
      if (chunk.empty()) {
        if (empty_reads >= 10) throw RuntimeError("Failed (timed out)");
        ++empty_reads;
        continue;
      }
      empty_reads = 0;
      ++chunks;
      tail.add(chunk);
      if (has(chunk, "Summary")) done = true;
      if (chunks % 10 != 0) {
        if (!done) vemocommon::utils::sleep_seconds(0.1);
        continue;
      }
      if (!ps) continue;
      if (const auto r = rate_re.search(chunk)) rate = *r->group(1);
      const auto p = pos_re.search(chunk);
      if (!p) continue;
      const int64_t position = forceInt(Value(*p->group(1)));
      const double percent =
          limit > 0 ? static_cast<double>(position) * 100.0 / static_cast<double>(limit) : 0.0;
      image_log().debug("Position: %s, xfermax: %s, percent: %s", position, limit, percent);
      if (percent != static_cast<double>(ps->getState())) {
        ps->setState(Value(percent));
        ps->setMessage(Value("Pos: " +
                             std::to_string(static_cast<int64_t>(
                                 std::nearbyint(static_cast<double>(position) / 1024.0))) +
                             " MB, average transfer rate: " + rate + " kB/s"));
      }
    }
    if (ps) ps->setState(Value(100));
    finish_tool(*handle, "dd_rescue", tail);
    return Value();
  });
}

// --- resizing ------------------------------------------------------------------------------------

void Harddisk::resizeFilesystem(const Value& partition, const Value& newSize, const Value& fs) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}, {"size", newSize}, {"fs", fs}};
  run_hooked("Harddisk_resizeFilesystem", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(image_arg(a, "partition"));
    int64_t bytes = forceInt(image_arg(a, "size"));
    const int64_t bps = bytesPerSector;
    const Map& rec = getPartition(Value(n));
    Value f = image_arg(a, "fs");
    if (f.is_null()) {
      const Value* own = rec.find("fs");
      f = own ? *own : Value();
    }
    const std::string name = forceStringLower(f);
    if (name != "ntfs") throw ValueError("Resizing of filesystem '" + name + "' not supported!");
    if (bytes <= 0) {
      if (blockAlignment && bps > 0)
        bytes = size_of(rec, "secSize") * bps;
      else
        bytes = size_of(rec, "size") - 10485760;
    }
    if (bytes <= 0) {
      char mb[64];
      std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(bytes) / 1048576.0);
      throw ValueError(std::string("New filesystem size of ") + mb + " MB is not possible!");
    }
    ExecuteOptions o;
    o.shell = false;
    o.env = preloadEnv();
    o.stdin_data = "y\n";
    execute(std::vector<std::string>{which("ntfsresize"), "--force", "--size",
                                     std::to_string(bytes), device_of(rec)},
            o);
    return Value();
  });
}

// --- images --------------------------------------------------------------------------------------

Map Harddisk::saveImage(const Value& partition, const Value& imageFile, ProgressSubject* subject) {
  HookArgs args;
  args.items = {{"harddisk", this},
                {"partition", partition},
                {"imageFile", imageFile},
                {"progressSubject", subject}};
  Map result;
  result["TotalTime"] = Value("n/a");
  result["AveRate"] = Value("n/a");
  result["AveUnit"] = Value("n/a");
  run_hooked("Harddisk_saveImage", std::move(args), [&](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(image_arg(a, "partition"));
    const std::string image = vemocommon::types::forceString(image_arg(a, "imageFile"));
    ProgressSubject* ps = subject_arg(a);
    const Map& rec = getPartition(Value(n));
    std::optional<std::string> pipe;
    if (image.starts_with("|")) pipe = image;
    image_log().info("Saving partition '%s' to partclone image '%s'", device_of(rec), image);
    const Value* fs = rec.find("fs");
    const std::string program =
        which("partclone." + (fs ? vemocommon::types::forceString(*fs) : std::string()));
    const std::vector<std::string> argv{program,       "--rescue",        "--clone",
                                        "--force",     "--source",        device_of(rec),
                                        "--overwrite", pipe ? "-" : image};
    if (ps) ps->setEnd(Value(100));
    const auto handle = start_image_tool(argv, pipe, true, preloadEnv());
    static const Regex totals(
        R"(Total\sTime:\s(\d+:\d+:\d+),\sAve.\sRate:\s*(\d*.\d*)([GgMm]B/min))");
    ToolOutputLines output;
    OutputTail tail;
    bool started = false;
    const auto silence = [&] { return "Failed: " + output.last_message(); };
    follow_tool_lines(*handle, output, tail, silence, [&](const std::string& line) {
      const bool done = partclone_line(line, output);
      if (has(line, "Total Time")) {
        if (const auto m = totals.search(line)) {
          result["TotalTime"] = Value(*m->group(1));
          std::string rate = *m->group(2), unit = *m->group(3);
          if (unit[0] == 'G' || unit[0] == 'g') {
            double mb = 0;
            try {
              mb = std::stod(rate) * 1024.0;
            } catch (const std::exception&) {
            }
            rate = vemocommon::float_repr(mb);
            unit = "MB/min";
          }
          result["AveRate"] = Value(rate);
          result["AveUnit"] = Value(unit);
        }
      }
      if (!started) {
        if (has(line, "Calculating bitmap")) {
          image_log().info("Save image: Scanning filesystem");
          if (ps) ps->setMessage(Value("Scanning filesystem"));
        } else if (std::count(line.begin(), line.end(), ':') == 1 && !has(line, "http:")) {
          const auto colon = line.find(':');
          const std::string key = trim_text(line.substr(0, colon));
          const std::string val = trim_text(line.substr(colon + 1));
          image_log().info("Save image: %s: %s", key, val);
          if (ps) ps->setMessage(Value(key + ":" + val));
          if (starts_image_data(key)) {
            if (ps) ps->setMessage(Value("Creating image"));
            started = true;
          }
        }
      } else if (const int64_t pct = percent_of(line); pct >= 0 && ps && pct != ps->getState()) {
        image_log().debug(" -->>> %s", line);
        ps->setState(Value(pct));
      }
      return done;
    });
    finish_tool(*handle, "partclone", tail);
    return Value();
  });
  return result;
}

void Harddisk::restoreImage(const Value& partition, const Value& imageFile,
                            ProgressSubject* subject) {
  HookArgs args;
  args.items = {{"harddisk", this},
                {"partition", partition},
                {"imageFile", imageFile},
                {"progressSubject", subject}};
  run_hooked("Harddisk_restoreImage", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(image_arg(a, "partition"));
    const std::string image = vemocommon::types::forceString(image_arg(a, "imageFile"));
    ProgressSubject* ps = subject_arg(a);
    const Map& rec = getPartition(Value(n));
    const std::string target = device_of(rec);
    std::optional<std::string> pipe;
    if (image.ends_with("|")) pipe = image;
    std::string head;
    if (!pipe) {
      vemocommon::utils::UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, image);
      head.resize(128);
      std::size_t got = 0;
      while (got < head.size()) {
        const ssize_t r = ::read(fd.get(), head.data() + got, head.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) vemocommon::OSError::raise_from_errno(errno, image);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
      }
      head.resize(got);
      image_log().debug("Read 128 Bytes from file '%s': %s", image, printable(head));
    } else {
      // The probe reads the head and is killed with what it started; the restore runs the
      // caller's command again from the start.
      const std::string producer = image.substr(0, image.size() - 1);
      const auto probe = start_handle("exec 2>/dev/null; " + producer, true, {});
      while (head.size() < 128) {
        const std::string part = probe->read(static_cast<int64_t>(128 - head.size()));
        if (part.empty()) break;
        head += part;
      }
      image_log().debug("Read 128 Bytes from pipe '%s': %s", producer, printable(head));
      probe->close_pipes();
      while (!probe->poll()) {
        for (const int child : children_of(probe->pid())) {
          image_log().info("Killing process %s", child);
          ::kill(child, SIGKILL);
        }
        image_log().info("Killing process %s", probe->pid());
        ::kill(probe->pid(), SIGKILL);
        vemocommon::utils::sleep_seconds(1);
      }
      probe->close();
    }
    std::string image_fs;
    const bool ntfsclone = has(head, "ntfsclone-image");
    if (ntfsclone) {
      image_log().notice("Image type is ntfsclone");
    } else if (has(head, "partclone-image")) {
      image_log().notice("Image type is partclone");
    } else {
      throw ValueError("Unknown image type.");
    }
    const std::string source = pipe ? "-" : image;
    ToolOutputLines output;
    OutputTail tail;
    bool started = false;
    std::shared_ptr<ProcessStream> handle;
    const auto silence = [&] {
      std::string msg = "Failed: " + output.last_message();
      if (ps) ps->setMessage(Value(msg));
      return msg;
    };
    if (!ntfsclone) {
      image_log().info("Restoring partclone image '%s' to '%s'", image, target);
      if (ps) {
        ps->setEnd(Value(100));
        ps->setMessage(Value("Scanning image"));
      }
      handle = start_image_tool(std::vector<std::string>{which("partclone.restore"), "--source",
                                                         source, "--overwrite", target},
                                pipe, false, preloadEnv());
      follow_tool_lines(*handle, output, tail, silence, [&](const std::string& line) {
        const bool done = partclone_line(line, output);
        if (!started) {
          if (std::count(line.begin(), line.end(), ':') == 1 && !has(line, "http:")) {
            const auto colon = line.find(':');
            const std::string key = trim_text(line.substr(0, colon));
            const std::string val = trim_text(line.substr(colon + 1));
            image_log().info("Save image: %s: %s", key, val);
            if (ps) ps->setMessage(Value(key + ": " + val));
            const std::string lower = forceStringLower(Value(key));
            if (has(lower, "file system")) {
              image_fs = forceStringLower(Value(val));
            } else if (starts_image_data(key)) {
              if (ps) ps->setMessage(Value("Restoring image"));
              started = true;
            }
          }
        } else if (const int64_t pct = percent_of(line); pct >= 0 && ps && pct != ps->getState()) {
          image_log().debug(" -->>> %s", line);
          ps->setState(Value(pct));
        }
        return done;
      });
      finish_tool(*handle, "partclone.restore", tail);
    } else {
      image_fs = "ntfs";
      image_log().info("Restoring ntfsclone-image '%s' to '%s'", image, target);
      if (ps) {
        ps->setEnd(Value(100));
        ps->setMessage(Value("Restoring image"));
      }
      handle = start_image_tool(std::vector<std::string>{which("ntfsclone"), "--restore-image",
                                                         "--overwrite", target, source},
                                pipe, false, preloadEnv());
      static const Regex percent_re(R"(\s(\d+)[\.\,]\d\d\spercent)");
      follow_tool_lines(*handle, output, tail, silence, [&](const std::string& line) {
        if (has(line, "Syncing")) {
          image_log().info("Restore image: Syncing");
          if (ps) ps->setMessage(Value("Syncing"));
          return true;
        } else if (const auto m = percent_re.search(line)) {
          const int64_t pct = forceInt(Value(*m->group(1)));
          if (ps && pct != ps->getState()) {
            image_log().debug(" -->>> %s", line);
            ps->setState(Value(pct));
          }
        } else {
          image_log().debug(" -->>> %s", line);
        }
        return false;
      });
      finish_tool(*handle, "ntfsclone", tail);
    }
    if (image_fs == "ntfs") {
      setNTFSPartitionStartSector(Value(n));
      if (ps) ps->setMessage(Value("Resizing filesystem to partition size"));
      resizeFilesystem(Value(n), Value(0), Value("ntfs"));
    }
    return Value();
  });
}

}  // namespace VEMO::System::Posix
