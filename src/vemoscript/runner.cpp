#include "vemoscript/runner.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/types/record.hpp"
#include "vemoscript/version.hpp"

namespace vemoscript {

using namespace vemocommon;
namespace fs = std::filesystem;

namespace {

logging::VEMOLogger& runner_log() { return logging::get_logger("vemoscript"); }

}  // namespace

VemoScript::VemoScript(ScriptExecutor executor) : executor_(std::move(executor)) {}

void VemoScript::cli_callback(std::optional<int> log_level_stderr) {
  logging::LoggingConfig console;
  console.stderr_level = log_level_stderr;
  console.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
  logging::logging_config(console);
  cli_config = Map{{"logging", log_level_stderr ? Value::map({{"stderr_level", *log_level_stderr}})
                                                : Value(Map{})}};
  load_config();
  configure_logging();
}

const Config& VemoScript::load_config() {
  runner_log().info("Loading config");
  try {
    config = vemoscript::load_config(cli_config);
  } catch (const types::ValidationError& e) {
    std::throw_with_nested(ValueError(std::string("Failed to load config: ") + e.what()));
  }
  return *config;
}

void VemoScript::configure_logging() {
  const Value& section = config->get("logging");
  const Map& cfg = section.as_map();
  const std::string log_file(cfg.find("log_file")->as_text());
  const int file_level = static_cast<int>(cfg.find("file_level")->as_int());
  bool use_file = !log_file.empty() && log_file != "." && file_level != 0;
  bool skipped = false;
  if (use_file) {
    std::error_code ec;
    const fs::path parent = fs::absolute(log_file, ec).parent_path();
    if (!fs::is_directory(parent, ec)) {
      use_file = false;
      skipped = true;
    }
  }
  logging::LoggingConfig lc;
  lc.stderr_level = static_cast<int>(cfg.find("stderr_level")->as_int());
  if (use_file) lc.log_file = log_file;
  // Without a file the level still goes along (it switches the file off).
  lc.file_level = skipped ? std::optional<int>() : std::optional<int>(file_level);
  lc.file_rotate_max_bytes = cfg.find("file_max_size")->as_int() * 1'000'000;
  lc.file_rotate_backup_count = static_cast<int>(cfg.find("file_backup_count")->as_int());
  logging::logging_config(lc);
  if (skipped)
    runner_log().warning("Log file directory does not exist, not logging to file '%s'", log_file);
}

std::optional<int> VemoScript::cmd_run(const std::string& script_file) {
  logging::get_logger().info("Running vemo-script: %s", script_file);
  return executor_(*this, script_file);
}

int VemoScript::main(const std::vector<std::string>& args) {
  CLI::App app{
      "vemo-script: runs a Python script file (vemo-script run SCRIPT_FILE) in which the "
      "vemoscript actions and the management library are importable, as in a plugin: "
      "`import VEMO`, `from VEMO.Util.File import IniFile`, `from vemoscript import ...`.",
      "vemo-script"};
  app.set_version_flag("--version", VERSION);
  app.require_subcommand(1);
  int level = 4;
  app.add_option("-l,--log-level-stderr", level, "The log level for the console (stderr).")
      ->check(CLI::Range(0, 9))
      ->type_name("LEVEL")
      ->default_val(4);
  std::string script_file;
  auto* run = app.add_subcommand("run", "Run an vemo-script");  // (sic)
  run->add_option("script-file", script_file)->required()->check(CLI::ExistingFile);

  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::RequiredError& e) {
    // CLI11 looks for what is missing before it looks for words it does not know: an unknown
    // option would be answered "A subcommand is required", leaving the user to guess.
    const auto unknown = app.remaining(true);
    if (unknown.empty())
      app.exit(e);
    else
      app.exit(CLI::ExtrasError(app.get_name(), unknown));
    return 2;
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  try {
    cli_callback(level);
    if (run->parsed()) {
      const auto status = cmd_run(fs::path(script_file).string());
      return status.value_or(0);
    }
    return 0;
  } catch (const ScriptInterrupted& e) {
    std::fflush(stdout);
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const ScriptError& e) {
    const logging::LogMessage message("%s");
    if (runner_log().is_enabled_for(logging::ERROR))
      runner_log().log_list(logging::ERROR, logging::CallSite::from(message.where), message.text,
                            List{Value(std::string(e.what()))}, e.traceback());
    std::fflush(stdout);
    std::cerr << e.what() << "\n" << e.entries() << std::flush;
    return 1;
  } catch (const std::exception& e) {
    // A C++ error has no call stack to show: its text alone.
    runner_log().error("%s", error_text(e), logging::ExcInfo{});
    std::fflush(stdout);
    std::cerr << error_text(e) << std::endl;
    return 1;
  }
}

}  // namespace vemoscript
