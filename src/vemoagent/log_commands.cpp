#include "vemoagent/log_commands.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "vemoagent/agent.hpp"
#include "vemoagent/command_helpers.hpp"
#include "vemoagent/config.hpp"
#include "vemoagent/ipc.hpp"
#include "vemoagent/utils.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/log_database.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/environment.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;

namespace {

struct LogOptions {
  // tail
  bool follow = false;
  int64_t lines = 10;
  std::string max_level;
  CLI::Option* max_level_option = nullptr;
  std::string instance;
  CLI::Option* instance_option = nullptr;
  std::string since, until;
  CLI::Option* since_option = nullptr;
  CLI::Option* until_option = nullptr;
  std::string search;
  CLI::Option* search_option = nullptr;
  // dump
  std::string output_file;
  CLI::Option* output_option = nullptr;
  // prune
  std::string prune_until;
  CLI::Option* prune_until_option = nullptr;
  int64_t keep = 0;
  CLI::Option* keep_option = nullptr;
};

// A time option: none when not given; a text that does not parse is a usage error (thrown as
// the exit code 2 after the message).
struct BadParameter {
  int code = 2;
};
Value time_option(const CLI::Option* option, const std::string& text) {
  if (!option->count()) return Value();
  try {
    return Value(parse_datetime_string(text));
  } catch (const ValueError& e) {
    std::cerr << "Error: Invalid value for '" << option->get_name() << "': " << e.what() << "\n";
    throw BadParameter{};
  }
}

// The command error of a missing database: nothing is created where the agent never logged.
bool log_database_missing(const Config& config) {
  const std::string path = config.log_database();
  std::error_code ec;
  if (fs::exists(path, ec)) return false;
  // A fresh installation logs to no database: say why there is none and how to have one.
  if (config.get("logging.database_level").as_int() == 0) {
    std::cerr << "Error: Database logging is off, so there is no log database '" << path
              << "'. Set logging.database_level (1-9) to log to it.\n";
    return true;
  }
  std::cerr << "Error: Log database '" << path << "' not found.\n";
  return true;
}

// Set by the interrupt of a following `log tail`; read by the follow loop between looks.
volatile std::sig_atomic_t log_tail_interrupted = 0;
extern "C" void on_log_tail_interrupt(int) { log_tail_interrupted = 1; }

// Turns INT into a quiet end of the listing for the guard's lifetime.
class InterruptGuard {
 public:
  InterruptGuard() {
    log_tail_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_log_tail_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptGuard() { ::sigaction(SIGINT, &previous_, nullptr); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool interrupted() { return log_tail_interrupted != 0; }

 private:
  struct sigaction previous_ {};
};

IPCMessage dynamic_database_level(Value level) {
  return {std::string(ipc_command_value(IPCCommand::DYNAMIC_CONFIG)),
          Value::map({{"logging", Value::map({{"database_level", std::move(level)}})}})};
}

// Sets the agent's stored level back however the listing ends.
class DynamicLevelGuard {
 public:
  explicit DynamicLevelGuard(std::unique_ptr<IPCMessageWriter> writer)
      : writer_(std::move(writer)) {}
  ~DynamicLevelGuard() {
    if (!writer_) return;
    try {
      writer_->write_message(dynamic_database_level(Value()));
    } catch (const std::exception& e) {
      logging::get_logger().error("Failed to reset the dynamic log level: %s",
                                  std::string(e.what()));
    }
    writer_->stop();
  }
  DynamicLevelGuard(const DynamicLevelGuard&) = delete;
  DynamicLevelGuard& operator=(const DynamicLevelGuard&) = delete;

 private:
  std::unique_ptr<IPCMessageWriter> writer_;
};

// Colour on a terminal, unless NO_COLOR says otherwise ("0" and empty do not).
bool tail_colored() {
  if (!::isatty(STDOUT_FILENO)) return false;
  const auto no_color = utils::get_env("NO_COLOR");
  return !no_color || no_color->empty() || *no_color == "0";
}

void log_write_line(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

int log_tail(VemoAgent& agent, const LogOptions& o) {
  const Value since = time_option(o.since_option, o.since);
  const Value until = time_option(o.until_option, o.until);
  const std::optional<int> max_level =
      o.max_level_option->count() ? to_log_level(o.max_level) : std::nullopt;
  const Config config = agent.config();
  const std::string path = config.log_database();
  if (log_database_missing(config)) return 1;

  InterruptGuard interrupt;
  std::unique_ptr<IPCMessageWriter> writer;
  if (o.follow && max_level && *max_level > 0 &&
      config.get("logging.database_level").as_int() < *max_level) {
    try {
      writer = std::make_unique<IPCMessageWriter>();
    } catch (const IPCConnectionError& e) {
      logging::get_logger().debug(
          "Could not connect to vemo-agent for dynamic log level update, continuing without "
          "dynamic log level update: %s",
          std::string(e.what()));
    }
    if (writer) writer->write_message(dynamic_database_level(Value(*max_level)));
  }
  DynamicLevelGuard restore(std::move(writer));

  logging::SQLiteLogDatabase database(path);
  logging::LineQuery query;
  query.since = since;
  query.until = until;
  query.max_level = max_level;
  if (o.instance_option->count()) query.context.set("instance", o.instance);
  if (o.search_option->count()) query.search = o.search;
  query.max_records = o.lines;
  query.follow = o.follow;
  query.colored = tail_colored();
  query.timeout = CommandHost::_log_follow_timeout;
  query.stop_requested = &InterruptGuard::interrupted;
  database.get_lines(query, [](const std::string& line) {
    if (InterruptGuard::interrupted()) return false;
    log_write_line(stdout, line);
    return true;
  });
  return 0;
}

int log_dump(VemoAgent& agent, const LogOptions& o) {
  const Config config = agent.config();
  const std::string path = config.log_database();
  if (log_database_missing(config)) return 1;
  std::FILE* out = stdout;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (o.output_option->count()) {
    file.reset(std::fopen(o.output_file.c_str(), "we"));
    if (!file) OSError::raise_from_errno(errno, o.output_file);
    out = file.get();
  }
  logging::SQLiteLogDatabase database(path);
  database.get_lines({}, [out](const std::string& line) {
    log_write_line(out, line);
    return true;
  });
  if (file && std::fclose(file.release()) != 0) OSError::raise_from_errno(errno, o.output_file);
  return 0;
}

int log_prune(VemoAgent& agent, const LogOptions& o) {
  const Value until = time_option(o.prune_until_option, o.prune_until);
  const Config config = agent.config();
  const std::string path = config.log_database();
  if (log_database_missing(config)) return 1;
  logging::SQLiteLogDatabase database(path);
  logging::DeleteQuery query;
  query.until = until;
  if (o.keep_option->count()) query.keep_number = o.keep;
  database.delete_records(query);
  console_print({"Pruned log records from '" + path + "'."},
                {.output_type = OutputType::SUCCESS_MESSAGE, .markup = false});
  return 0;
}

// Runs a command; a bad parameter ends it with the usage exit code.
template <typename F>
std::function<int()> log_command(F f) {
  return [f] {
    try {
      return f();
    } catch (const BadParameter& bad) {
      return bad.code;
    }
  };
}

// A file path: an existing directory is refused.
const CLI::Validator& log_output_path() {
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        std::error_code ec;
        if (fs::is_directory(value, ec)) return "File '" + value + "' is a directory.";
        return {};
      },
      "");
  return v;
}

}  // namespace

void add_log_commands(CommandHost& cli, CLI::App* group) {
  auto o = std::make_shared<LogOptions>();
  VemoAgent& agent = cli.vemo_agent();

  auto* tail =
      cli.add_command(group, "tail", "Output the vemo-agent log", "Output the vemo-agent log.",
                      log_command([o, &agent] { return log_tail(agent, *o); }));
  tail->add_flag("-f,--follow", o->follow, "Follow the log output.");
  tail->add_option("-n,--lines", o->lines, "Number of lines to show from the end of the log.")
      ->default_str("10");
  o->max_level_option =
      tail->add_option("--max-level,-l", o->max_level, "The maximum log level to show.")
          ->type_name("MAX_LEVEL")
          ->check(CLI::IsMember(LOG_LEVELS(), CLI::ignore_case));
  o->instance_option = tail->add_option("--instance", o->instance,
                                        "Only show logs for the specified logging instance.");
  o->since_option =
      tail->add_option("--since", o->since,
                       "Only show logs since the given timestamp (e.g., '2026-01-01 12:00:00').");
  o->until_option =
      tail->add_option("--until", o->until,
                       "Only show logs until the given timestamp (e.g., '2026-01-01 12:00:00').");
  o->search_option = tail->add_option("--search", o->search,
                                      "Only show log messages containing the given search string.");

  auto* dump = cli.add_command(group, "dump", "Dump the vemo-agent log",
                               "Dump the vemo-agent log to stdout or a file.",
                               log_command([o, &agent] { return log_dump(agent, *o); }));
  o->output_option = dump->add_option("--output-file,-o", o->output_file,
                                      "Path to the output file. An existing file will be "
                                      "overwritten. If not specified, stdout is used.")
                         ->type_name("PATH")
                         ->check(log_output_path());

  auto* prune =
      cli.add_command(group, "prune", "Prune the vemo-agent log", "Prune the vemo-agent log.",
                      log_command([o, &agent] { return log_prune(agent, *o); }));
  o->prune_until_option = prune->add_option(
      "--until", o->prune_until, "Prune logs until the given timestamp (e.g., '2026-01-01').");
  o->keep_option =
      prune->add_option("--keep", o->keep, "Number of most recent log records to keep.");
}

}  // namespace vemoagent
