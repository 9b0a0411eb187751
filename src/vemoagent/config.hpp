// The agent's configuration: one typed record built from layered sources (the embedded
// defaults, the service settings of /etc/vemo/vemo.conf, the agent's TOML file, "VEMOAGENT."
// environment variables and the caller's values), validated by the runtime record schema.
// Plugins add their sections at run time; the models are replaced whole, so a load sees either
// the old or the new ones.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/types/record.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::config {
class VemoConfig;
}

namespace vemoagent {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::types::RecordSchema;

// The agent's run modes ("system" runs; "user" is reserved).
enum class RunMode { SYSTEM, USER };
std::string_view run_mode_value(RunMode mode);
// ValueError "'<text>' is not a valid RunMode".
RunMode run_mode_from(std::string_view text);

// The section records of the built-in model.
const RecordSchema& general_config_schema();
const RecordSchema& logging_config_schema();
const RecordSchema& service_connection_config_schema();
const RecordSchema& web_server_config_schema();
// The base of every plugin section (one key: enabled).
const RecordSchema& vemo_agent_plugin_config_schema();

// One generation of the models: the whole Config, its plugin section and the plugin models it
// refers to (kept alive with it).
struct ConfigModel {
  std::shared_ptr<const RecordSchema> config;
  std::shared_ptr<const RecordSchema> plugin;
  std::vector<std::pair<std::string, std::shared_ptr<const RecordSchema>>> plugin_models;
};
std::shared_ptr<const ConfigModel> current_config_model();

// A loaded configuration: read-only; every load makes a new one, which keeps its model.
class Config {
 public:
  // Validates a merged map of sources against a model (default: the current one); text is
  // read by each field's type. ValidationError names every failing dotted key.
  static Config validate(const Map& input, std::shared_ptr<const ConfigModel> model = nullptr);

  // The value under a dotted key ("web_server.port"); KeyError when there is none.
  const Value& get(std::string_view dotted_key) const;
  const Map& values() const { return values_; }
  const RecordSchema& schema() const { return *model_->config; }
  const std::shared_ptr<const ConfigModel>& model() const { return model_; }

  std::string config_file() const;
  std::string var_dir() const;
  std::string config_dir() const;
  std::string log_database() const;
  std::string ca_cert_file() const;
  static std::string dist_data_dir();
  // The clear service password (none when unset); everything else shows its mask.
  std::optional<std::string> password() const;

  // Mode "python": typed values, the password as its mask; mode "json": plain values with the
  // password in clear (the form the configuration file is written from).
  Map as_dict(std::string_view mode = "python") const;
  // The password masked; compact unless an indent is given.
  std::string as_json(std::optional<int> indent = std::nullopt) const;
  std::string as_toml() const;

 private:
  Config(std::shared_ptr<const ConfigModel> model, Map values)
      : model_(std::move(model)), values_(std::move(values)) {}
  std::shared_ptr<const ConfigModel> model_;
  Map values_;
};

// Every load of the configuration runs under this lock (not recursive: a load never starts
// another on the same thread).
inline std::mutex LOAD_CONFIG_LOCK;

// Loads a new Config from every source; `additional_config` beats them all (the configuration
// file's path is recorded under "config_file" of the copy the load works on).
Config load_config(const Map& additional_config = {});

// The "VEMOAGENT.<dotted key>" variables among these as nested maps of text (the loader's
// environment source); other variables are left out.
Map environment_layer(const std::vector<std::pair<std::string, std::string>>& variables);

std::string get_config_file(const Map& cli_config = {});
std::string get_config_dir(const std::string& var_dir);
// The declared default of a dotted key; none for a section or a field without a default.
// KeyError for a segment that names no field or continues below a plain field.
Value get_default_value(std::string_view config_path);
std::string get_os_default(std::string linux_default, std::string macos_default,
                           std::string windows_default);
Map get_empty_config(const RecordSchema* config_model = nullptr);
// Dotted key -> description text, in model order.
Map get_config_descriptions(const RecordSchema* config_model = nullptr, std::string_view path = {});
// Registers a plugin's section model; null: the bare plugin section.
void set_plugin_config_model(const std::string& plugin_id,
                             std::shared_ptr<const RecordSchema> config_model = nullptr);
// Plain values (as_dict("json") form) as the configuration file must hold them to read back the
// same: a none that differs from its field's default is written as an empty text.
Map config_file_values(Map values);
// Validates settings ("key = <TOML value>" texts, or a nested map) and merges them into the
// file; returns the validated updates that were applied.
Map update_configuration_file(const std::string& config_file, const Value& updates);

std::optional<std::string> get_server_role();
std::optional<std::string> get_depot_id();
// The system-wide configuration the loader reads (default: the process-wide instance, never
// upgrading its file); tests give their own. Null restores the default.
void set_system_config(std::shared_ptr<vemocommon::config::VemoConfig> config);

// The JSON text of a value indented as Python's json.dumps(indent=n) writes it.
std::string json_dumps_indented(const Value& value, int indent);

}  // namespace vemoagent
