#include "vemoagent/config_commands.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "vemoagent/agent.hpp"
#include "vemoagent/command_helpers.hpp"
#include "vemoagent/config.hpp"
#include "vemoagent/config_toml.hpp"
#include "vemocommon/client/verification_flags.hpp"
#include "vemocommon/logging/console.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/record.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemoagent {

using namespace vemocommon;
using types::Field;
using types::FieldType;

namespace {

constexpr const char* SET_HELP =
    "Update the vemo-agent configuration file with the given settings.\n\n"
    "Configuration settings must be in the form of <option>=<value> in TOML format.\n\n"
    "Examples:\n\n"
    "\"plugin.boot_server = true\"\n\n"
    "\"web_server.address = \\\"0.0.0.0\\\"\"\n\n"
    "\"web_server.port = 4442\"\n\n"
    "\"plugin.boot_server.proxy_dhcp_server.ports = [67, 4011]\"";

// The field a dotted key names in the current model; null when there is none.
const Field* config_explain_field(const types::RecordSchema& model, std::string_view dotted_key) {
  const types::RecordSchema* current = &model;
  const Field* field = nullptr;
  for (const auto& segment : utils::split(dotted_key, '.')) {
    if (!current) return nullptr;
    field = current->find(segment);
    if (!field) return nullptr;
    current = field->type.kind == FieldType::Kind::Record ? field->type.record : nullptr;
  }
  return field;
}

// The applied updates as they may be shown: the password as its mask.
Map masked_updates(Map updates) {
  if (Value* service = updates.find("vemo_service"); service && service->is_map())
    if (const Value* password = service->as_map().find("password");
        password && !password->is_null())
      service->as_map_mut().set("password", types::secret_mask(*password));
  return updates;
}

struct ConfigOptions {
  std::string search;
  CLI::Option* search_option = nullptr;
  std::string output_format = "toml";
  bool edit_reload = false;
  std::vector<std::string> settings;
  bool set_reload = false;
};

}  // namespace

std::string config_default_text(std::string_view dotted_key) {
  Value value;
  try {
    value = get_default_value(dotted_key);
  } catch (const std::exception&) {
    return "None";
  }
  if (value.is_null()) return "None";
  const auto model = current_config_model();
  if (const Field* field = config_explain_field(*model->config, dotted_key);
      field && field->type.kind == FieldType::Kind::Choice &&
      field->type.choice_name == "ServiceVerificationFlags" && value.is_text()) {
    // A plain enumeration, unlike the run mode's text enumeration: shown by its member name.
    try {
      return field->type.choice_name + "." +
             std::string(client::ServiceVerificationFlags(value).name());
    } catch (const ValueError&) {
    }
  }
  return value.text();
}

std::string explain_config(const std::optional<std::string>& search) {
  const std::string needle = search ? utils::lower_ascii(*search) : std::string();
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, description] : get_config_descriptions())
    if (key.find(needle) != std::string::npos)
      entries.emplace_back(
          key, description.is_text() ? std::string(description.as_text()) : std::string());
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& [key, description] : entries)
    out += styled(key, RichStyle::INFO) +
           "\n  Description: " + logging::escape_markup(text_repr(description)) +
           "\n  Default: " + logging::escape_markup(config_default_text(key)) + "\n\n";
  return out;
}

std::vector<std::string> editor_command(const std::string& file) {
  if (system::is_windows()) return {"notepad", file};
  for (const char* name : {"VISUAL", "EDITOR"})
    if (auto value = utils::get_env(name); value && !value->empty()) return {*value, file};
  if (system::which("editor")) return {"editor", file};
  return {"vi", file};
}

void add_config_commands(CommandHost& cli, CLI::App* group) {
  auto o = std::make_shared<ConfigOptions>();
  VemoAgent& agent = cli.vemo_agent();

  auto* explain = cli.add_command(
      group, "explain", "Explain vemo-agent configuration",
      "Write vemo-agent configuration explanation to stdout.", [o] {
        const bool given = o->search_option->count() > 0;
        console_print({explain_config(given ? std::optional(o->search) : std::nullopt)},
                      {.output_type = OutputType::DATA, .end = ""});
        return 0;
      });
  o->search_option = explain->add_option(
      "--search", o->search, "Only show configuration options containing the given search string.");

  auto* show = cli.add_command(
      group, "show", "Show vemo-agent configuration", "Write vemo-agent configuration to stdout.",
      [o, &agent] {
        const Config config = agent.config();
        if (utils::lower_ascii(o->output_format) == "json")
          print_json(config.as_json());
        else
          console_print({config.as_toml()}, {.output_type = OutputType::DATA, .markup = false});
        return 0;
      });
  show->add_option("--output-format", o->output_format, "Output format to use.")
      ->check(CLI::IsMember({"toml", "json"}, CLI::ignore_case))
      ->default_str("toml");

  cli.add_command(group, "reload", "Reload vemo-agent configuration",
                  "Let the running vemo-agent service reload and apply its configuration.",
                  [&cli] { return cli.reload_service(); });

  auto* edit =
      cli.add_command(group, "edit", "Edit vemo-agent configuration",
                      "Open the vemo-agent configuration file in the default editor.", [o, &agent] {
                        const std::string file = get_config_file(agent.cli_config());
                        const auto command = editor_command(file);
                        List shown;
                        for (const auto& arg : command) shown.push_back(Value(arg));
                        logging::get_logger().notice("Opening config file '%s' with command: %s",
                                                     file, Value(std::move(shown)));
                        system::PopenOptions popen;
                        popen.args = command;
                        // Its exit status says nothing about the file: the reload below reads what
                        // is there.
                        system::Popen(std::move(popen)).wait();
                        if (o->edit_reload) agent.service_reload();
                        return 0;
                      });
  edit->add_flag("--reload", o->edit_reload,
                 "Let the running vemo-agent reload its configuration after editing the "
                 "configuration file.");

  auto* set =
      cli.add_command(group, "set", "Change vemo-agent configuration", SET_HELP, [o, &agent] {
        // Plugin sections validate only once their models are registered.
        if (auto* plugins = agent.plugin_manager()) plugins->load_plugins(true);
        const std::string file = get_config_file(agent.cli_config());
        List settings;
        for (const auto& setting : o->settings) settings.push_back(Value(setting));
        const Map updates = update_configuration_file(file, Value(std::move(settings)));
        console_print({"Applied the following configuration update:\n" +
                       ConfigTOMLEncoder().dump(masked_updates(updates))},
                      {.markup = false});
        if (o->set_reload) agent.service_reload();
        return 0;
      });
  set->add_option("SETTINGS", o->settings, "Configuration settings.")->required();
  set->add_flag("--reload", o->set_reload,
                "Let the running vemo-agent reload its configuration after applying the changes.");
}

}  // namespace vemoagent
