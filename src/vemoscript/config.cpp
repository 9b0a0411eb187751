#include "vemoscript/config.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemoscript {

using namespace vemocommon;
using types::Field;
using types::FieldType;

namespace {

logging::VEMOLogger& config_log() { return logging::get_logger("vemoscript"); }

void config_set_dotted(Map& target, std::string_view dotted, Value value) {
  Map* current = &target;
  while (true) {
    const auto dot = dotted.find('.');
    const std::string key(dotted.substr(0, dot));
    if (dot == std::string_view::npos) {
      current->set(key, std::move(value));
      return;
    }
    Value* next = current->find(key);
    if (!next || !next->is_map()) next = &current->set(key, Value(Map{}));
    current = &next->as_map_mut();
    dotted.remove_prefix(dot + 1);
  }
}

void config_merge(Map& target, const Map& source) {
  for (const auto& [key, value] : source) {
    Value* existing = target.find(key);
    if (existing && existing->is_map() && value.is_map())
      config_merge(existing->as_map_mut(), value.as_map());
    else
      target.set(key, value);
  }
}

Map config_environment_source() {
  Map out;
  for (const auto& [name, value] : utils::environment_snapshot())
    if (name.size() > ENV_PREFIX.size() && name.compare(0, ENV_PREFIX.size(), ENV_PREFIX) == 0)
      config_set_dotted(out, std::string_view(name).substr(ENV_PREFIX.size()), Value(value));
  return out;
}

}  // namespace

const RecordSchema& logging_config_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "LoggingConfig";
    r.fields.push_back({.name = "file_level",
                        .type = FieldType::integer().with_range(0, 9),
                        .make_default = types::constant(0),
                        .description = "The log level for the log file; 0 writes no file."});
    r.fields.push_back({.name = "log_file",
                        .type = FieldType::text().with_format("path"),
                        .make_default = types::constant(Value("")),
                        .description = "The log file; empty for none."});
    r.fields.push_back({.name = "file_max_size",
                        .type = FieldType::integer().with_range(0),
                        .make_default = types::constant(5),
                        .description = "Size in MB at which the log file is rotated; 0 never."});
    r.fields.push_back({.name = "file_backup_count",
                        .type = FieldType::integer().with_range(0),
                        .make_default = types::constant(3),
                        .description = "Number of rotated log files kept."});
    r.fields.push_back({.name = "stderr_level",
                        .type = FieldType::integer().with_range(0, 9),
                        .make_default = types::constant(4),
                        .description = "The log level for the console (stderr)."});
    return r;
  }();
  return s;
}

const RecordSchema& config_schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "Config";
    r.fields.push_back({.name = "logging", .type = FieldType::record_of(logging_config_schema())});
    return r;
  }();
  return s;
}

Config Config::validate(const Map& input) {
  static const types::ReadOptions options{.convert_text = true,
                                          .parse_structured = utils::json_decode};
  return Config(types::record_from_value(config_schema(), input, options));
}

const Value& Config::get(std::string_view dotted_key) const {
  const Map* current = &values_;
  std::string_view rest = dotted_key;
  while (true) {
    const auto dot = rest.find('.');
    const Value* v = current->find(rest.substr(0, dot));
    if (!v) throw KeyError(text_repr(dotted_key));
    if (dot == std::string_view::npos) return *v;
    if (!v->is_map()) throw KeyError(text_repr(dotted_key));
    current = &v->as_map();
    rest.remove_prefix(dot + 1);
  }
}

std::string Config::as_json(std::optional<int> indent) const {
  if (!indent) return utils::json_encode(Value(values_));
  return utils::json_encode_indented(Value(values_), *indent);
}

Config load_config(const Map& additional_config) {
  std::lock_guard lock(LOAD_CONFIG_LOCK);
  Map merged = get_empty_config();
  config_merge(merged, config_environment_source());
  config_merge(merged, additional_config);
  config_log().info("Loading config");
  Config config = Config::validate(merged);
  if (config_log().is_enabled_for(logging::DEBUG))
    config_log().debug("Config is now: %s", config.as_json(2));
  return config;
}

Value get_default_value(std::string_view config_path) {
  const RecordSchema* model = &config_schema();
  std::string_view rest = config_path;
  while (true) {
    const auto dot = rest.find('.');
    const auto segment = rest.substr(0, dot);
    const Field* field = model ? model->find(segment) : nullptr;
    if (!field) throw KeyError(text_repr(segment));
    if (dot == std::string_view::npos) {
      if (field->type.kind == FieldType::Kind::Record || !field->make_default) return Value();
      return field->make_default();
    }
    model = field->type.kind == FieldType::Kind::Record ? field->type.record : nullptr;
    rest.remove_prefix(dot + 1);
  }
}

Map get_empty_config(const RecordSchema* config_model) {
  if (!config_model) config_model = &config_schema();
  Map out;
  for (const auto& f : config_model->fields)
    if (f.type.kind == FieldType::Kind::Record)
      out.set(f.name, Value(get_empty_config(f.type.record)));
  return out;
}

}  // namespace vemoscript
