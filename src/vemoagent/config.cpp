#include "vemoagent/config.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "vemoagent/config_toml.hpp"
#include "vemoagent/utils.hpp"
#include "vemocommon/client/verification_flags.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/types/ip_address.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;
using types::constant;
using types::Field;
using types::FieldType;

namespace {

vemocommon::logging::VEMOLogger& logger() { return logging::get_logger("vemoagent"); }

constexpr std::string_view ENV_PREFIX = "VEMOAGENT.";

std::string join_path(const std::string& a, const std::string& b) {
  return (fs::path(a) / b).string();
}

// Empty text, none, false, 0: no value.
std::optional<Value> falsy_to_none(const Value& v) {
  if (!v.truthy()) return Value();
  return std::nullopt;
}

FieldType path_type() { return FieldType::text().with_format("path"); }

Value canonical_address(const Value& v) {
  return Value(types::IPAddress::parse(v.as_text()).to_string());
}

std::vector<std::string> verification_values() {
  std::vector<std::string> out;
  for (auto m : client::ServiceVerificationFlags::members)
    out.emplace_back(client::ServiceVerificationFlags(m).value());
  return out;
}

}  // namespace

std::string_view run_mode_value(RunMode mode) { return mode == RunMode::USER ? "user" : "system"; }

RunMode run_mode_from(std::string_view text) {
  if (text == "system") return RunMode::SYSTEM;
  if (text == "user") return RunMode::USER;
  throw ValueError(text_repr(text) + " is not a valid RunMode");
}

std::string get_os_default(std::string linux_default, std::string macos_default,
                           std::string windows_default) {
  if (system::is_linux()) return linux_default;
  if (system::is_macos()) return macos_default;
  if (system::is_windows()) return windows_default;
  throw RuntimeError("Operating system unsupported");
}

const RecordSchema& general_config_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "GeneralConfig";
    r.fields.push_back(
        {.name = "var_dir",
         .type = path_type(),
         .make_default = constant(get_os_default("/var/lib/vemo-agent", "/var/lib/vemo-agent",
                                                 "c:\\vemo-data\\vemo-agent")),
         .description = "Base directory for variable data. The configuration file, log database, "
                        "and other variable data will be stored in subdirectories of this "
                        "directory."});
    r.fields.push_back({.name = "plugin_dir",
                        .type = path_type().or_null().with_prepare(falsy_to_none),
                        .make_default = constant(join_path(executable_dir(), "vemoagent_plugins")),
                        .description = "Directory to load plugins from."});
    r.fields.push_back({.name = "upgrade_signing_key",
                        .type = path_type().or_null().with_prepare(falsy_to_none),
                        .make_default = constant(Value()),
                        .description = "PEM file of the Ed25519 public key that a new version "
                                       "must be signed with before the self upgrade installs "
                                       "it. If not set, the key shipped with vemo-agent is used."});
    r.fields.push_back({.name = "run_mode",
                        .type = FieldType::choice("RunMode", {"system", "user"}),
                        .make_default = constant("system"),
                        .description = "Run mode of the agent."});
    // Read on first use and cached for the process: a broken vemo.conf then fails the first
    // load, not `--version` or `--help`.
    r.fields.push_back({.name = "depot_id",
                        .type = FieldType::text().or_null(),
                        .make_default =
                            [] {
                              const auto depot_id = get_depot_id();
                              return depot_id ? Value(*depot_id) : Value();
                            },
                        .description = "The depot ID to use. The default will be taken from the "
                                       "vemo.conf."});
    return r;
  }();
  return s;
}

const RecordSchema& logging_config_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "LoggingConfig";
    r.fields.push_back({.name = "database_level",
                        .type = FieldType::integer().with_range(0, 9),
                        .make_default = constant(0),
                        .description = "Maximum log level to store in the SQLite database. Set to "
                                       "0 to disable logging to the database."});
    r.fields.push_back({.name = "database_max_records",
                        .type = FieldType::integer().with_range(0),
                        .make_default = constant(10000),
                        .description = "Maximum number of log records to keep in the SQLite "
                                       "database. Older records will be deleted when the limit "
                                       "is exceeded."});
    r.fields.push_back({.name = "stderr_level",
                        .type = FieldType::integer().with_range(0, 9),
                        .make_default = constant(4),
                        .description = "Maximum log level to output to stderr. Set to 0 to "
                                       "disable logging to stderr."});
    r.fields.push_back({.name = "slow_callback_duration",
                        .type = FieldType::number().with_range(0),
                        .make_default = constant(0.0),
                        .description = "Duration in seconds after which a async callback is "
                                       "considered slow and a warning is logged."});
    r.fields.push_back({.name = "log_file",
                        .type = path_type().or_null(),
                        .make_default = constant(Value()),
                        .description = "Path to a log file to log to. If not set, logging to a "
                                       "file is disabled."});
    r.fields.push_back({.name = "file_level",
                        .type = FieldType::integer().with_range(0, 9),
                        .make_default = constant(0),
                        .description = "Maximum log level to output to a file. Set to 0 to "
                                       "disable logging to a file."});
    return r;
  }();
  return s;
}

const RecordSchema& service_connection_config_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "ServiceConnectionConfig";
    r.fields.push_back({.name = "url",
                        .type = FieldType::text().or_null(),
                        .make_default = constant(Value()),
                        .description = "URL of the VEMO service to connect to."});
    r.fields.push_back({.name = "username",
                        .type = FieldType::text().or_null(),
                        .make_default = constant(Value()),
                        .description = "Username for the VEMO service connection."});
    r.fields.push_back({.name = "password",
                        .type = FieldType::text().or_null().as_secret(),
                        .make_default = constant(Value()),
                        .description = "Password for the VEMO service connection."});
    r.fields.push_back(
        {.name = "verify",
         .type = FieldType::choice("ServiceVerificationFlags", verification_values()),
         .make_default = constant(std::string(
             client::ServiceVerificationFlags(client::ServiceVerificationFlags::VEMO_CA).value())),
         .description = "Verification mode for the VEMO service connection."});
    return r;
  }();
  return s;
}

const RecordSchema& web_server_config_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "WebServerConfig";
    r.fields.push_back({.name = "enabled",
                        .type = FieldType::boolean(),
                        .make_default = constant(true),
                        .description = "Whether to enable the built-in web server."});
    r.fields.push_back(
        {.name = "address",
         .type = FieldType::text().with_format("ipvanyaddress").with_normalize(canonical_address),
         .make_default = constant("::1"),
         .description = "Address to bind the web server to."});
    r.fields.push_back({.name = "port",
                        .type = FieldType::integer().with_range(1, 65535),
                        .make_default = constant(4442),
                        .description = "Port to bind the web server to."});
    r.fields.push_back({.name = "workers",
                        .type = FieldType::integer().with_range(1, 16),
                        .make_default = constant(1),
                        .description = "Number of worker threads for the web server."});
    return r;
  }();
  return s;
}

const RecordSchema& vemo_agent_plugin_config_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "VemoAgentPluginConfig";
    r.fields.push_back({.name = "enabled",
                        .type = FieldType::boolean(),
                        .make_default = constant(false),
                        .description = "Enable or disable the plugin."});
    return r;
  }();
  return s;
}

namespace {

// The Config record over the given plugin section; the sections are required, the skeleton
// source supplies them.
std::shared_ptr<const RecordSchema> make_config_schema(const RecordSchema& plugin) {
  auto r = std::make_shared<RecordSchema>();
  r->name = "Config";
  r->fields.push_back({.name = "general", .type = FieldType::record_of(general_config_schema())});
  r->fields.push_back({.name = "logging", .type = FieldType::record_of(logging_config_schema())});
  r->fields.push_back(
      {.name = "vemo_service", .type = FieldType::record_of(service_connection_config_schema())});
  r->fields.push_back(
      {.name = "web_server", .type = FieldType::record_of(web_server_config_schema())});
  r->fields.push_back({.name = "plugin", .type = FieldType::record_of(plugin)});
  r->fields.push_back({.name = "config_file",
                       .type = path_type(),
                       .description =
                           "The configuration file that the settings were loaded from: the one "
                           "--config-file names, else the file of the run mode (system.toml) in "
                           "the folder config under general.var_dir. Set when the settings are "
                           "loaded, whatever a file says."});
  return r;
}

std::mutex& model_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const ConfigModel>& model_slot() {
  static std::shared_ptr<const ConfigModel> model = [] {
    auto plugin = std::make_shared<RecordSchema>();
    plugin->name = "PluginConfig";
    auto m = std::make_shared<ConfigModel>();
    m->plugin = plugin;
    m->config = make_config_schema(*plugin);
    return std::shared_ptr<const ConfigModel>(std::move(m));
  }();
  return model;
}

std::mutex& system_config_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<config::VemoConfig>& system_config_slot() {
  static std::shared_ptr<config::VemoConfig> c;
  return c;
}

std::shared_ptr<config::VemoConfig> system_config() {
  std::lock_guard lock(system_config_mutex());
  if (system_config_slot()) return system_config_slot();
  return config::VemoConfig::instance(false);
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

const types::ReadOptions& read_options() {
  static const types::ReadOptions options{.convert_text = true,
                                          .parse_structured = utils::json_decode};
  return options;
}

// The field named by each segment; null with `ends_at_section` when the path names a section.
const Field* walk_field(const RecordSchema& model, std::string_view path) {
  const RecordSchema* current = &model;
  const Field* field = nullptr;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    const auto segment =
        path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (!current) throw KeyError(text_repr(segment));
    field = current->find(segment);
    if (!field) throw KeyError(text_repr(segment));
    if (dot == std::string_view::npos) return field;
    current = field->type.kind == FieldType::Kind::Record ? field->type.record : nullptr;
    start = dot + 1;
  }
}

void set_dotted(Map& target, std::string_view dotted, Value value) {
  Map* current = &target;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted.find('.', start);
    const std::string key(
        dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    if (dot == std::string_view::npos) {
      current->set(key, std::move(value));
      return;
    }
    Value* next = current->find(key);
    if (!next || !next->is_map()) next = &current->set(key, Value(Map{}));
    current = &next->as_map_mut();
    start = dot + 1;
  }
}

Map environment_source() {
  const auto snapshot = utils::environment_snapshot();
  return environment_layer({snapshot.begin(), snapshot.end()});
}

Map system_wide_defaults() {
  auto vc = system_config();
  if (!file_exists(vc->config_file())) return {};
  vc->read_config_file();
  return Map{{"vemo_service", Value::map({{"url", vc->get("service", "url")},
                                          {"username", vc->get("host", "id")},
                                          {"password", vc->get("host", "key")}})}};
}

void register_secret(const Value& password) {
  if (password.is_text() && !password.as_text().empty())
    logging::secret_filter().add_secrets({std::string(password.as_text())});
}

}  // namespace

Map environment_layer(const std::vector<std::pair<std::string, std::string>>& variables) {
  Map out;
  for (const auto& [name, value] : variables) {
    if (name.size() <= ENV_PREFIX.size() || name.compare(0, ENV_PREFIX.size(), ENV_PREFIX) != 0)
      continue;
    // The layer ends up in the file `config set` writes, whose reader takes only UTF-8.
    if (!utils::is_valid_utf8(name) || !utils::is_valid_utf8(value))
      throw ValueError(utils::is_valid_utf8(name)
                           ? "Environment variable '" + name + "' is not valid UTF-8"
                           : std::string("An environment variable name is not valid UTF-8"));
    set_dotted(out, std::string_view(name).substr(ENV_PREFIX.size()), Value(value));
  }
  return out;
}

Map config_file_values(Map values) {
  // "No plugin directory" is none in the record but must be an empty text in the file: TOML has
  // no null, and a key left out reads back as the program's own plugin directory.
  if (Value* general = values.find("general"); general && general->is_map())
    if (Value* dir = general->as_map_mut().find("plugin_dir"); dir && dir->is_null())
      *dir = Value("");
  return values;
}

std::string json_dumps_indented(const Value& value, int indent) {
  return utils::json_encode_indented(value, indent);
}

std::shared_ptr<const ConfigModel> current_config_model() {
  std::lock_guard lock(model_mutex());
  return model_slot();
}

void set_system_config(std::shared_ptr<config::VemoConfig> config) {
  std::lock_guard lock(system_config_mutex());
  system_config_slot() = std::move(config);
}

Config Config::validate(const Map& input, std::shared_ptr<const ConfigModel> model) {
  if (!model) model = current_config_model();
  Map values = types::record_from_value(*model->config, input, read_options());
  return Config(std::move(model), std::move(values));
}

const Value& Config::get(std::string_view dotted_key) const {
  const Map* current = &values_;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted_key.find('.', start);
    const auto key =
        dotted_key.substr(start, dot == std::string_view::npos ? dotted_key.npos : dot - start);
    const Value* v = current->find(key);
    if (!v) throw KeyError(text_repr(dotted_key));
    if (dot == std::string_view::npos) return *v;
    if (!v->is_map()) throw KeyError(text_repr(dotted_key));
    current = &v->as_map();
    start = dot + 1;
  }
}

std::string Config::config_file() const { return std::string(get("config_file").as_text()); }
std::string Config::var_dir() const { return std::string(get("general.var_dir").as_text()); }
std::string Config::config_dir() const { return get_config_dir(var_dir()); }
std::string Config::log_database() const { return join_path(var_dir(), "system-log.db"); }
std::string Config::ca_cert_file() const { return join_path(config_dir(), "vemo-ca-cert.pem"); }
std::string Config::dist_data_dir() { return join_path(executable_dir(), "vemoagent_data"); }

std::optional<std::string> Config::password() const {
  const Value& v = get("vemo_service.password");
  if (v.is_null()) return std::nullopt;
  return std::string(v.as_text());
}

Map Config::as_dict(std::string_view mode) const {
  return types::record_to_value(*model_->config, values_, true, mode != "json");
}

std::string Config::as_json(std::optional<int> indent) const {
  const Value v(types::record_to_value(*model_->config, values_, true, true));
  return indent ? json_dumps_indented(v, *indent) : utils::json_encode(v);
}

std::string Config::as_toml() const { return ConfigTOMLEncoder().dump(as_dict()); }

std::string get_config_dir(const std::string& var_dir) { return join_path(var_dir, "config"); }

std::string get_config_file(const Map& cli_config) {
  if (const Value* f = cli_config.find("config_file"); f && f->is_text() && !f->as_text().empty())
    return std::string(f->as_text());
  const Value* general = cli_config.find("general");
  auto cli_value = [&](std::string_view key) -> std::optional<std::string> {
    if (!general || !general->is_map()) return std::nullopt;
    const Value* v = general->as_map().find(key);
    if (!v || !v->is_text()) return std::nullopt;
    return std::string(v->as_text());
  };
  std::string var_dir = cli_value("var_dir").value_or("");
  if (var_dir.empty()) var_dir = get_default_value("general.var_dir").as_text();
  std::string run_mode =
      cli_value("run_mode").value_or(std::string(get_default_value("general.run_mode").as_text()));
  if (run_mode.empty()) run_mode = "system";
  return join_path(get_config_dir(var_dir), run_mode + ".toml");
}

Value get_default_value(std::string_view config_path) {
  const Field* f = walk_field(*current_config_model()->config, config_path);
  if (f->type.kind == FieldType::Kind::Record || !f->make_default) return Value();
  return f->make_default();
}

Map get_empty_config(const RecordSchema* config_model) {
  std::shared_ptr<const ConfigModel> keep;
  if (!config_model) {
    keep = current_config_model();
    config_model = keep->config.get();
  }
  Map out;
  for (const auto& f : config_model->fields)
    if (f.type.kind == FieldType::Kind::Record)
      out.set(f.name, Value(get_empty_config(f.type.record)));
  return out;
}

Map get_config_descriptions(const RecordSchema* config_model, std::string_view path) {
  std::shared_ptr<const ConfigModel> keep;
  if (!config_model) {
    keep = current_config_model();
    config_model = keep->config.get();
  }
  Map out;
  for (const auto& f : config_model->fields) {
    const std::string key = path.empty() ? f.name : std::string(path) + "." + f.name;
    if (f.type.kind == FieldType::Kind::Record)
      out.update(get_config_descriptions(f.type.record, key));
    else
      out.set(key, f.description);
  }
  return out;
}

void set_plugin_config_model(const std::string& plugin_id,
                             std::shared_ptr<const RecordSchema> config_model) {
  if (!config_model)
    config_model = std::shared_ptr<const RecordSchema>(std::shared_ptr<const RecordSchema>{},
                                                       &vemo_agent_plugin_config_schema());
  logger().debug("Setting plugin config model '%s' for plugin '%s'", config_model->name, plugin_id);
  // Built aside and published whole: a load running meanwhile sees the old models or the new.
  std::lock_guard lock(model_mutex());
  const auto current = model_slot();
  auto next = std::make_shared<ConfigModel>();
  auto plugin = std::make_shared<RecordSchema>(*current->plugin);
  next->plugin_models = current->plugin_models;
  const Field field{.name = plugin_id, .type = FieldType::record_of(*config_model)};
  if (auto i = plugin->index_of(plugin_id); i != RecordSchema::npos) {
    plugin->fields[i] = field;
    for (auto& [id, m] : next->plugin_models)
      if (id == plugin_id) m = config_model;
  } else {
    plugin->fields.push_back(field);
    next->plugin_models.emplace_back(plugin_id, config_model);
  }
  next->plugin = plugin;
  next->config = make_config_schema(*plugin);
  model_slot() = next;
  if (logger().is_enabled_for(logging::TRACE))
    logger().trace("Config model is now: %s",
                   json_dumps_indented(types::json_schema(*next->config), 2));
}

Config load_config(const Map& additional_config) {
  std::lock_guard lock(LOAD_CONFIG_LOCK);
  Map additional = additional_config;
  List sources;
  sources.emplace_back(system_wide_defaults());
  sources.emplace_back(get_empty_config());
  const std::string config_file = get_config_file(additional);
  logger().debug("Config file: %s", config_file);
  if (file_exists(config_file)) {
    logger().debug("Adding config file as source");
    sources.emplace_back(read_toml_file(config_file));
  } else {
    logger().warning("Config file does not exist: %s", config_file);
  }
  sources.emplace_back(environment_source());
  additional.set("config_file", config_file);
  sources.emplace_back(additional);
  logger().debug("Loading config");
  Map merged;
  for (const auto& source : sources) update_dict_recursive(merged, source.as_map());
  Config config = Config::validate(merged);
  register_secret(config.get("vemo_service.password"));
  if (logger().is_enabled_for(logging::DEBUG))
    logger().debug("Config is now: %s", config.as_json(2));
  return config;
}

Map update_configuration_file(const std::string& config_file, const Value& updates_in) {
  Map updates;
  if (updates_in.is_list()) {
    for (const auto& setting : updates_in.as_list()) {
      const std::string text = setting.text();
      if (text.find('=') == std::string::npos)
        throw ValueError("Invalid setting '" + text + "', must be in the form of <option>=<value>");
    }
    for (const auto& setting : updates_in.as_list())
      update_dict_recursive(updates, parse_toml(std::string(setting.as_text()), "setting"));
  } else if (updates_in.is_map()) {
    updates = updates_in.as_map();
  } else {
    throw TypeError("Updates must be a list of settings or a map, not " +
                    std::string(updates_in.type_name()));
  }
  logger().debug("Verifying updates for configuration file: %s", config_file);
  Map merged = get_empty_config();
  update_dict_recursive(merged, Map{{"config_file", config_file}});
  update_dict_recursive(merged, updates);
  const Config validated = Config::validate(merged);
  update_dict_recursive(updates, validated.as_dict("json"), false);
  updates = config_file_values(updates);
  if (const Value* svc = updates.find("vemo_service"); svc && svc->is_map())
    if (const Value* pw = svc->as_map().find("password")) register_secret(*pw);
  logger().debug("Validated configuration updates: %s", Value(updates).display());
  Map current;
  if (file_exists(config_file)) {
    current = read_toml_file(config_file);
  } else {
    logger().warning("Configuration file does not exist: %s", config_file);
  }
  update_dict_recursive(current, updates);
  const auto parent = fs::path(config_file).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  // The file holds the service password in clear: a new one is the owner's alone, and a crash
  // while writing never leaves half a file.
  utils::replace_file(config_file, ConfigTOMLEncoder().dump(current), {.new_mode = 0600});
  return updates;
}

namespace {

std::optional<std::string> read_role() {
  auto vc = system_config();
  if (!file_exists(vc->config_file())) return std::nullopt;
  const Value role = vc->get("host", "server-role");
  if (role.is_text() && (role.as_text() == "configserver" || role.as_text() == "depotserver"))
    return std::string(role.as_text());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> get_server_role() {
  static const std::optional<std::string> role = read_role();
  return role;
}

std::optional<std::string> get_depot_id() {
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    if (!get_server_role()) return std::nullopt;
    const Value id = system_config()->get("host", "id");
    if (!id.is_text() || id.as_text().empty()) return std::nullopt;
    return std::string(id.as_text());
  }();
  return id;
}

}  // namespace vemoagent
