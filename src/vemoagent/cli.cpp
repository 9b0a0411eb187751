#include "vemoagent/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "vemoagent/agent.hpp"
#include "vemoagent/config.hpp"
#include "vemoagent/config_commands.hpp"
#include "vemoagent/log_commands.hpp"
#include "vemoagent/upgrade.hpp"
#include "vemoagent/utils.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/logging/stream_handler.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemoagent {

namespace fs = std::filesystem;

using namespace vemocommon;
using logging::Console;
using logging::LogStream;

// Short help texts beside the subcommand names, the full help on the command's own page.
class AgentFormatter : public CLI::Formatter {
 public:
  explicit AgentFormatter(const std::map<const CLI::App*, std::string>* short_help)
      : short_help_(short_help) {}
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    auto it = short_help_->find(sub);
    const std::string text = it != short_help_->end() ? it->second : sub->get_description();
    CLI::detail::format_help(out, sub->get_display_name(true), text, column_width_);
    return out.str();
  }

 private:
  const std::map<const CLI::App*, std::string>* short_help_;
};

struct VemoAgentCLI::Impl {
  CLI::App app{"", "vemo-agent"};
  std::map<const CLI::App*, std::string> short_help;
  std::map<const CLI::App*, std::function<int()>> actions;
  std::map<const CLI::App*, std::function<std::vector<CommandNode>()>> external_trees;
  // Root options.
  std::string config_file;
  std::string mode = "system";
  std::string var_dir;
  std::string plugin_dir;
  std::string log_level = "4";
  bool no_logging = false;
  CLI::Option* config_file_opt = nullptr;
  CLI::Option* mode_opt = nullptr;
  CLI::Option* var_dir_opt = nullptr;
  CLI::Option* plugin_dir_opt = nullptr;
  CLI::Option* log_level_opt = nullptr;
  // Command options.
  bool non_interactive = false;
  bool start_after_install = false;
  std::string upgrade_source;
  bool allow_downgrade = false;
};

namespace {

// A directory path: an existing file is refused, a missing directory is fine.
const CLI::Validator& directory_path() {
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        std::error_code ec;
        if (fs::exists(value, ec) && !fs::is_directory(value, ec))
          return "Directory '" + value + "' is a file.";
        return {};
      },
      "");
  return v;
}

int exit_code_of(int cli11_code) { return cli11_code == 0 ? 0 : 2; }

// Reversed, as CLI11's parser takes them.
std::vector<std::string> reversed(std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  return args;
}

}  // namespace

VemoAgentCLI::VemoAgentCLI(VemoAgent& agent) : agent_(agent), impl_(std::make_unique<Impl>()) {
  auto& app = impl_->app;
  app.formatter(std::make_shared<AgentFormatter>(&impl_->short_help));
  app.set_help_flag("-h,--help", "Show this message and exit.");
  app.set_version_flag("--version", VERSION, "Show the version and exit.");
  impl_->config_file_opt =
      app.add_option("--config-file", impl_->config_file, "Path to the vemo-agent config file.")
          ->type_name("PATH")
          ->check(CLI::Validator(CLI::ExistingFile).description(""));
  impl_->mode_opt = app.add_option("--mode", impl_->mode, "vemo-agent mode (system / user).")
                        ->type_name("MODE")
                        ->check(CLI::IsMember({"system", "user"}))
                        ->default_str("system");
  impl_->var_dir_opt =
      app.add_option("--var-dir", impl_->var_dir, "Path to the vemo-agent var directory.")
          ->type_name("PATH")
          ->check(directory_path())
          ->default_str(get_default_value("general.var_dir").text());
  const Value plugin_default = get_default_value("general.plugin_dir");
  impl_->plugin_dir_opt =
      app.add_option("--plugin-dir", impl_->plugin_dir, "Path to the vemo-agent plugin directory.")
          ->type_name("PATH")
          ->check(directory_path())
          ->default_str(plugin_default.is_text() ? std::string(plugin_default.as_text()) : "");
  impl_->log_level_opt = app.add_option("-l,--log-level-stderr", impl_->log_level,
                                        "The log level for the console (stderr).")
                             ->type_name("LEVEL")
                             ->check(CLI::IsMember(LOG_LEVELS(), CLI::ignore_case))
                             ->default_str("4");
  app.add_flag("--no-logging", impl_->no_logging, "Disable logging completely.");

  auto* setup =
      add_command(root(), "setup", "Setup vemo-agent",
                  "Setup vemo-agent environment like directories, files and permissions.", [this] {
                    agent_.setup(!impl_->non_interactive);
                    return 0;
                  });
  setup->add_flag("--non-interactive", impl_->non_interactive,
                  "Run non interactive, do not ask questions.");
  add_command(root(), "run", "Run vemo-agent", "Run vemo-agent process.", [this] {
    agent_.run();
    return 0;
  });
  auto* self = add_command(root(), "self", "Manage vemo-agent", "Manage vemo-agent");
  add_command(self, "command-tree", "Show vemo-agent CLI command tree",
              "Print the available vemo-agent CLI commands and groups in a tree structure.",
              [this] {
                console_print({command_tree()}, {.output_type = OutputType::DATA});
                return 0;
              });
  auto* upgrade = add_command(
      self, "upgrade", "Upgrade vemo-agent", "Upgrade vemo-agent to a new version.", [this] {
        std::string source = impl_->upgrade_source;
        if (source.empty()) {
          std::cerr << "Error: Invalid value for 'source': No source "
                       "specified for upgrade. Please provide a path to "
                       "an archive or an URL.\n";
          return 2;
        }
        if (source.rfind("file://", 0) != 0 && source.rfind("http://", 0) != 0 &&
            source.rfind("https://", 0) != 0)
          source = "file://" + source;
        // A refusal of the command, said once: thrown, it reached the entry point, which logs it
        // (on the console too), prints it and prints its traceback.
        if (!is_frozen()) {
          console_print({"Upgrade is only supported for binary installations"},
                        {.output_type = OutputType::ERROR_MESSAGE, .markup = false});
          return 1;
        }
        return self_upgrade(source);
      });
  upgrade->add_option("PATH_OR_URL", impl_->upgrade_source, "Path or URL of the new version.")
      ->required();
  upgrade->add_flag("--allow-downgrade", impl_->allow_downgrade,
                    "Install the new version even when it is older than the running one.");
  add_config_commands(*this, add_command(root(), "config", "vemo-agent config management",
                                         "vemo-agent config management."));
  add_log_commands(
      *this, add_command(root(), "log", "vemo-agent log handling", "vemo-agent log handling."));
  auto* service = add_command(root(), "service", "vemo-agent service management",
                              "vemo-agent service management.");
  add_command(service, "run", "Run vemo-agent service", "Run vemo-agent as service.", [this] {
    agent_.service_run();
    return 0;
  });
  // The operations report their failure themselves; installers see it in the exit code.
  auto service_operation = [this](const char* done, const char* failed, auto op) {
    return [this, done, failed, op] {
      try {
        op();
      } catch (const std::exception& e) {
        console_print({std::string(failed) + e.what()},
                      {.output_type = OutputType::ERROR_MESSAGE, .markup = false});
        return 1;
      }
      console_print({done}, {.output_type = OutputType::SUCCESS_MESSAGE});
      return 0;
    };
  };
  auto* install = add_command(
      service, "install", "Install vemo-agent service", "Install vemo-agent service.",
      service_operation("Service successfully installed", "Failed to install service: ", [this] {
        agent_.service_install(impl_->start_after_install);
      }));
  install->add_flag("-s,--start", impl_->start_after_install,
                    "Start the service after installation.");
  add_command(service, "remove", "Remove vemo-agent service", "Remove vemo-agent service.",
              service_operation("Service successfully removed",
                                "Failed to remove service: ", [this] { agent_.service_remove(); }));
  add_command(service, "start", "Start vemo-agent service", "Start vemo-agent service.",
              service_operation("Service successfully started",
                                "Failed to start service: ", [this] { agent_.service_start(); }));
  add_command(service, "stop", "Stop vemo-agent service", "Stop vemo-agent service.", [this] {
    try {
      agent_.service_stop_if_running();
    } catch (const NotRunningError& e) {
      // Success would be a lie when there was nothing to stop.
      console_print({e.what()}, {.output_type = OutputType::INFO_MESSAGE, .markup = false});
      return 0;
    } catch (const std::exception& e) {
      console_print({std::string("Failed to stop service: ") + e.what()},
                    {.output_type = OutputType::ERROR_MESSAGE, .markup = false});
      return 1;
    }
    console_print({"Service successfully stopped"}, {.output_type = OutputType::SUCCESS_MESSAGE});
    return 0;
  });
  add_command(
      service, "status", "Get vemo-agent service status", "Get vemo-agent service status.", [this] {
        ServiceStatus status;
        try {
          status = agent_.service_status();
        } catch (const std::exception& e) {
          console_print({std::string("Failed to get service status: ") + e.what()},
                        {.output_type = OutputType::ERROR_MESSAGE, .markup = false});
          return 1;
        }
        console_print({"Service status: "}, {.output_type = OutputType::INFO_MESSAGE, .end = ""});
        console_print(
            {std::string(service_status_value(status))},
            {.output_type = status == ServiceStatus::RUNNING ? OutputType::SUCCESS_MESSAGE
                                                             : OutputType::ERROR_MESSAGE});
        return 0;
      });
  add_command(service, "restart", "Restart vemo-agent service", "Restart vemo-agent service.",
              service_operation("Service successfully restarted", "Failed to restart service: ",
                                [this] { agent_.service_restart(); }));
  add_command(service, "reload", "Reload vemo-agent",
              "Let the running vemo-agent service reload and apply its configuration.",
              [this] { return reload_service(); });
  add_command(root(), "plugin", "", "Plugin specific commands");
}

VemoAgentCLI::~VemoAgentCLI() = default;

int VemoAgentCLI::self_upgrade(const std::string& source) {
  const bool was_running = agent_.service_status() == ServiceStatus::RUNNING;
  if (was_running) agent_.service_stop();
  try {
    UpgradeOptions options;
    options.allow_downgrade = impl_->allow_downgrade;
    if (agent_.has_config()) {
      options.signing_key = configured_signing_key(agent_.config());
      options.carry_over = plugin_carry_over(agent_.config(), executable_dir());
    }
    const std::string new_version = upgrade_from_url(source, executable_dir(), options);
    console_print({"Upgrade successful to version " + new_version},
                  {.output_type = OutputType::SUCCESS_MESSAGE, .markup = false});
  } catch (const std::exception& e) {
    logging::get_logger().exception("Upgrade failed: %s", e.what());
    console_print({std::string("Upgrade failed: ") + e.what()},
                  {.output_type = OutputType::ERROR_MESSAGE, .markup = false});
  }
  if (was_running) agent_.service_start();
  return 0;
}

int VemoAgentCLI::reload_service() {
  // An agent that systemd does not run (started by hand, by ./run.sh) still takes signals.
  if (agent_.service_status() != ServiceStatus::RUNNING && !agent_.running_agent_pid()) {
    console_print({"vemo-agent is not running"}, {.output_type = OutputType::ERROR_MESSAGE});
    return 1;
  }
  int pid = 0;
  try {
    pid = agent_.service_reload();
  } catch (const std::exception& e) {
    console_print({std::string("Failed to reload vemo-agent: ") + e.what()},
                  {.output_type = OutputType::ERROR_MESSAGE, .markup = false});
    return 1;
  }
  console_print({"Service vemo-agent (pid " + std::to_string(pid) + ") reloaded"},
                {.output_type = OutputType::INFO_MESSAGE});
  return 0;
}

CLI::App* VemoAgentCLI::root() { return &impl_->app; }

CLI::App* VemoAgentCLI::group(std::string_view path) {
  CLI::App* current = root();
  for (const auto& name : utils::split(path, ' ')) current = current->get_subcommand(name);
  return current;
}

CLI::App* VemoAgentCLI::add_command(CLI::App* parent, const std::string& name,
                                    const std::string& short_help, const std::string& help,
                                    std::function<int()> action) {
  CLI::App* sub = parent->add_subcommand(name, help);
  if (!short_help.empty()) impl_->short_help[sub] = short_help;
  if (action) impl_->actions[sub] = std::move(action);
  return sub;
}

CLI::App* VemoAgentCLI::add_external_group(CLI::App* parent, const std::string& name,
                                           const std::string& help,
                                           std::function<int(const std::vector<std::string>&)> run,
                                           std::function<std::vector<CommandNode>()> tree) {
  CLI::App* sub = add_command(parent, name, "", help);
  sub->prefix_command();
  sub->set_help_flag();
  impl_->actions[sub] = [sub, run = std::move(run)] { return run(sub->remaining()); };
  impl_->external_trees[sub] = std::move(tree);
  return sub;
}

void VemoAgentCLI::clear_group(CLI::App* group) {
  for (auto* sub : group->get_subcommands([](const CLI::App*) { return true; })) {
    clear_group(sub);
    impl_->short_help.erase(sub);
    impl_->actions.erase(sub);
    impl_->external_trees.erase(sub);
    group->remove_subcommand(sub);
  }
}

std::string VemoAgentCLI::command_tree() const {
  const std::string guide_style = "rgb(127,127,127)";
  std::string out =
      styled("vemo-agent", "white") + " " + styled(std::string("(") + VERSION + ")", guide_style);
  // Our commands and the external trees below them as one tree of nodes.
  std::function<std::vector<CommandNode>(const CLI::App*)> nodes = [&](const CLI::App* app) {
    std::vector<CommandNode> list;
    for (const auto* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
      auto external = impl_->external_trees.find(sub);
      if (external != impl_->external_trees.end())
        list.push_back({sub->get_name(), true, external->second()});
      else
        list.push_back({sub->get_name(), !impl_->actions.count(sub), nodes(sub)});
    }
    return list;
  };
  std::function<void(const std::vector<CommandNode>&, const std::string&)> walk =
      [&](const std::vector<CommandNode>& list, const std::string& prefix) {
        for (std::size_t i = 0; i < list.size(); ++i) {
          const bool last = i + 1 == list.size();
          const auto& node = list[i];
          out += "\n" + styled(prefix + (last ? "└── " : "├── "), guide_style) +
                 styled(node.name, node.group ? RichStyle::COMMAND_GROUP : RichStyle::COMMAND);
          walk(node.children, prefix + (last ? "    " : "│   "));
        }
      };
  walk(nodes(&impl_->app), "");
  return out;
}

void VemoAgentCLI::_callback() {
  auto& i = *impl_;
  Map logging_values;
  if (i.no_logging) {
    logging_values.set("stderr_level", 0);
    logging_values.set("file_level", 0);
    logging_values.set("database_level", 0);
    // Silent from the first line: not even the start-up warning handler speaks.
    logging::LoggingConfig silent;
    silent.stderr_level = 0;
    logging::logging_config(silent);
  } else {
    const bool given = i.log_level_opt->count() > 0;
    const int level = *to_log_level(given ? i.log_level : std::string("4"));
    logging::LoggingConfig console;
    console.stderr_level = level;
    console.stderr_format = std::string(LOG_FORMAT);
    logging::logging_config(console);
    if (given) logging_values.set("stderr_level", level);
  }
  Map general;
  // Made absolute here: the system link to the configuration directory must not depend on the
  // directory the command happened to run in.
  if (i.var_dir_opt->count())
    general.set("var_dir", i.var_dir.empty() ? i.var_dir : fs::absolute(i.var_dir).string());
  if (i.mode_opt->count()) general.set("run_mode", i.mode);
  if (i.plugin_dir_opt->count()) general.set("plugin_dir", i.plugin_dir);
  Map cli;
  cli.set("config_file", i.config_file_opt->count() ? Value(i.config_file) : Value());
  if (!general.empty()) cli.set("general", Value(std::move(general)));
  cli.set("logging", Value(std::move(logging_values)));
  agent_.set_cli_config(std::move(cli));
  agent_.load_config();
  if (auto* plugins = agent_.plugin_manager()) plugins->load_plugins(true);
  logging::get_logger().debug("CLI callback finished");
}

namespace {

// Value-taking root options, for finding where the command begins.
bool takes_value(const std::string& option) {
  static const char* names[] = {"--config-file",      "--mode", "--var-dir", "--plugin-dir",
                                "--log-level-stderr", "-l"};
  for (const char* n : names)
    if (option == n) return true;
  return false;
}

}  // namespace

int VemoAgentCLI::run(const std::vector<std::string>& args) {
  auto& app = impl_->app;
  if (!args.empty()) app.name(fs::path(args[0]).filename().string());
  // The root options end at the first word that is no option or option value.
  std::vector<std::string> root_args;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--" || a.empty() || a[0] != '-' || a == "-") break;
    root_args.push_back(a);
    if (takes_value(a) && i + 1 < args.size()) root_args.push_back(args[++i]);
  }
  const bool has_command = i < args.size();
  try {
    app.parse(reversed(root_args));
  } catch (const CLI::ParseError& e) {
    return exit_code_of(app.exit(e));
  }
  if (!has_command) {
    if (args.size() <= 1) {
      std::cout << app.help();
      return 0;
    }
    std::cerr << app.help() << "\nError: Missing command.\n";
    return 2;
  }
  _callback();
  try {
    app.parse(reversed(std::vector<std::string>(args.begin() + 1, args.end())));
  } catch (const CLI::ParseError& e) {
    return exit_code_of(app.exit(e));
  }
  CLI::App* selected = &app;
  while (true) {
    const auto subs = selected->get_subcommands();
    if (subs.empty()) break;
    selected = subs.front();
  }
  auto action = impl_->actions.find(selected);
  if (action == impl_->actions.end()) {
    std::cout << selected->help();
    return 0;
  }
  return action->second();
}

}  // namespace vemoagent
