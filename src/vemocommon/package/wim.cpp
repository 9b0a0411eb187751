#include "vemocommon/package/wim.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::package {

using types::Field;
using types::FieldType;
using types::RecordSchema;

namespace {

logging::VEMOLogger& wim_log() { return logging::get_logger("vemocommon.package"); }

// The tool writes its times as text; the records hold them as UTC date-times.
FieldType wim_datetime_type() {
  return FieldType::any().with_format("date-time").with_normalize([](const Value& v) {
    if (!v.is_datetime()) throw ValueError("invalid datetime format");
    return v;
  });
}

Field required(std::string name, FieldType type) {
  return Field{.name = std::move(name), .type = std::move(type)};
}

Field with_default(std::string name, FieldType type, Value value) {
  return Field{.name = std::move(name),
               .type = std::move(type),
               .make_default = types::constant(std::move(value))};
}

[[noreturn]] void bad_literal(const char* what, std::string_view text) {
  throw ValueError(std::string("invalid literal for ") + what + ": " + Value(text).display());
}

// int(text) and int(text, 16): blanks around the digits and a sign are allowed.
int64_t wim_integer(std::string_view text, int base) {
  const std::string trimmed = utils::trim(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (base == 16 && (digits.starts_with("0x") || digits.starts_with("0X"))) digits.remove_prefix(2);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    bad_literal(base == 16 ? "int() with base 16" : "int() with base 10", text);
  return negative ? -value : value;
}

// "Sat Nov 20 08:24:22 2021 UTC": the weekday is not looked at.
DateTime wim_datetime(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A day below 10 may be padded with a second blank.
  std::vector<std::string> parts;
  for (auto& part : utils::split(utils::trim(text), ' '))
    if (!part.empty()) parts.push_back(std::move(part));
  auto refuse = [&]() -> DateTime {
    throw ValueError("time data " + Value(text).display() +
                     " does not match format '%a %b %d %H:%M:%S %Y %Z'");
  };
  if (parts.size() != 6) return refuse();
  const auto month = std::find(months.begin(), months.end(), parts[1]);
  if (month == months.end()) return refuse();
  if (parts[5] != "UTC" && parts[5] != "GMT") return refuse();
  const std::string_view clock = parts[3];
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return refuse();
  auto number = [&](std::string_view digits, int low, int high) {
    int n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < low ||
        n > high)
      refuse();
    return n;
  };
  DateTime dt;
  dt.year = number(parts[4], 1, 9999);
  dt.month = static_cast<uint8_t>(month - months.begin() + 1);
  dt.day = static_cast<uint8_t>(number(parts[2], 1, 31));
  dt.hour = static_cast<uint8_t>(number(clock.substr(0, 2), 0, 23));
  dt.minute = static_cast<uint8_t>(number(clock.substr(3, 2), 0, 59));
  dt.second = static_cast<uint8_t>(number(clock.substr(6, 2), 0, 61));
  dt.utc_offset_seconds = 0;
  return dt;
}

// A value of the tool's output as the field's type reads it.
Value wim_value(const Field& field, std::string_view text) {
  const FieldType::Kind kind = field.type.kind;
  if (kind == FieldType::Kind::List) {
    List items;
    for (const auto& item : utils::split(text, ' ')) items.push_back(Value(utils::trim(item)));
    return Value(std::move(items));
  }
  if (field.name == "guid") {
    if (text.starts_with("0x")) text.remove_prefix(2);
    return Value(text);
  }
  if (kind == FieldType::Kind::Int && text.starts_with("0x")) return Value(wim_integer(text, 16));
  if (kind == FieldType::Kind::Bool) return Value(text == "yes" || text == "1");
  if (kind == FieldType::Kind::Int && text.ends_with("bytes"))
    return Value(wim_integer(text.substr(0, text.size() - 5), 10));
  if (field.type.format == "date-time") return Value(wim_datetime(text));
  if (kind == FieldType::Kind::Int) return Value(wim_integer(text, 10));
  return Value(text);
}

// Stores a line's value when the key names a field that is read from the output.
bool wim_store(const RecordSchema& schema, const std::string& key, std::string_view text,
               Map& fields) {
  const Field* field = schema.find(key);
  if (!field || field->type.kind == FieldType::Kind::Record ||
      (field->type.kind == FieldType::Kind::List && field->type.item &&
       field->type.item->kind == FieldType::Kind::Record))
    return false;
  if (key == "part_number") {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
      throw ValueError("not enough values to unpack (expected 2, got 1)");
    fields.set("part_number", Value(wim_integer(text.substr(0, slash), 10)));
    fields.set("total_parts", Value(wim_integer(text.substr(slash + 1), 10)));
    return true;
  }
  fields.set(key, wim_value(*field, text));
  return true;
}

struct WimImageFields {
  int64_t index = 0;
  Map image;
  Map windows;
};

void run_wimlib(const std::vector<std::string>& command, std::string* output) {
  wim_log().info("Executing %s", Value(List(command.begin(), command.end())));
  system::RunOptions options;
  options.stderr_to_stdout = true;
  const auto result = system::run_command(command, options);
  wim_log().debug("Command returncode: %d, output %s", result.returncode, result.out);
  if (result.returncode != 0)
    throw RuntimeError("Failed to execute wimlib-imagex: " + std::to_string(result.returncode) +
                       " - " + result.out);
  if (output) *output = result.out;
}

}  // namespace

const RecordSchema& WIMImageWindowsInfo::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "WIMImageWindowsInfo";
    r.fields = {
        required("architecture", FieldType::text()),
        required("product_name", FieldType::text()),
        required("edition_id", FieldType::text()),
        required("installation_type", FieldType::text()),
        required("product_type", FieldType::text()),
        required("languages", FieldType::list_of(FieldType::text())),
        required("default_language", FieldType::text()),
        required("system_root", FieldType::text()),
        required("major_version", FieldType::integer()),
        required("minor_version", FieldType::integer()),
        required("build", FieldType::integer()),
        required("service_pack_build", FieldType::integer()),
        required("service_pack_level", FieldType::integer()),
        with_default("product_suite", FieldType::text().or_null(), Value()),
        with_default("hal", FieldType::text().or_null(), Value()),
    };
    return r;
  }();
  return s;
}

const RecordSchema& WIMImageInfo::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "WIMImageInfo";
    r.fields = {
        required("index", FieldType::integer()),
        required("name", FieldType::text()),
        required("directory_count", FieldType::integer()),
        required("file_count", FieldType::integer()),
        required("creation_time", wim_datetime_type()),
        required("last_modification_time", wim_datetime_type()),
        required("total_bytes", FieldType::integer()),
        with_default("hard_link_bytes", FieldType::integer(), Value(0)),
        with_default("wimboot_compatible", FieldType::boolean(), Value(false)),
        with_default("description", FieldType::text().or_null(), Value()),
        with_default("display_name", FieldType::text().or_null(), Value()),
        with_default("display_description", FieldType::text().or_null(), Value()),
        with_default("windows_info", FieldType::record_of(WIMImageWindowsInfo::schema()).or_null(),
                     Value()),
    };
    return r;
  }();
  return s;
}

const RecordSchema& WIMInfo::schema() {
  static const RecordSchema s = [] {
    RecordSchema r;
    r.name = "WIMInfo";
    r.fields = {
        required("guid", FieldType::text()),
        required("version", FieldType::integer()),
        required("part_number", FieldType::integer()),
        required("total_parts", FieldType::integer()),
        required("image_count", FieldType::integer()),
        required("chunk_size", FieldType::integer()),
        required("boot_index", FieldType::integer()),
        required("size", FieldType::integer()),
        with_default("compression", FieldType::text().or_null(), Value()),
        required("images", FieldType::list_of(FieldType::record_of(WIMImageInfo::schema()))),
    };
    return r;
  }();
  return s;
}

std::optional<WIMImageWindowsInfo> WIMImageInfo::windows_info() const {
  const Value& v = get("windows_info");
  if (v.is_null()) return std::nullopt;
  return WIMImageWindowsInfo(v.as_map());
}

std::vector<WIMImageInfo> WIMInfo::images() const {
  std::vector<WIMImageInfo> out;
  for (const auto& image : get("images").as_list()) out.emplace_back(image.as_map());
  return out;
}

WIMInfo parse_wim_info(std::string_view output) {
  Map file;
  std::vector<WimImageFields> images;
  WimImageFields* current = nullptr;
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    const std::string line =
        utils::trim(output.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? output.size() + 1 : end + 1;
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string key = utils::lower_ascii(utils::trim(std::string_view(line).substr(0, colon)));
    std::replace(key.begin(), key.end(), ' ', '_');
    const std::string text = utils::trim(std::string_view(line).substr(colon + 1));
    if (key == "index") {
      const int64_t index = wim_integer(text, 10);
      auto it = std::find_if(images.begin(), images.end(),
                             [&](const WimImageFields& i) { return i.index == index; });
      WimImageFields fresh;
      fresh.index = index;
      if (it == images.end()) {
        images.push_back(std::move(fresh));
        it = std::prev(images.end());
      } else {
        *it = std::move(fresh);
      }
      current = &*it;
      current->image.set("index", Value(index));
      continue;
    }
    if (!current) {
      wim_store(WIMInfo::schema(), key, text, file);
    } else if (!wim_store(WIMImageInfo::schema(), key, text, current->image)) {
      wim_store(WIMImageWindowsInfo::schema(), key, text, current->windows);
    }
  }
  List records;
  for (auto& image : images) {
    if (!image.windows.empty())
      image.image.set("windows_info", Value(WIMImageWindowsInfo(image.windows).values()));
    records.push_back(Value(WIMImageInfo(image.image).values()));
  }
  file.set("images", Value(std::move(records)));
  return WIMInfo(file);
}

namespace detail {
std::vector<std::string> wim_capture_command(const std::filesystem::path& source,
                                             const std::filesystem::path& wim_file,
                                             const WimCaptureOptions& options,
                                             std::string_view system) {
  std::vector<std::string> command = {"wimlib-imagex", "capture", source.string(),
                                      wim_file.string()};
  if (options.image_name || options.image_description) {
    command.push_back(options.image_name.value_or(""));
    if (options.image_description) command.push_back(*options.image_description);
  }
  if (options.boot) command.emplace_back("--boot");
  if (options.dereference && (system == "linux" || system == "darwin"))
    command.emplace_back("--dereference");
  if (options.unix_data && system == "linux") command.emplace_back("--unix-data");
  return command;
}
}  // namespace detail

void wim_capture(const std::filesystem::path& source, const std::filesystem::path& wim_file,
                 const WimCaptureOptions& options) {
  run_wimlib(detail::wim_capture_command(source, wim_file, options, system::SYSTEM), nullptr);
}

std::string wim_info_output(const std::filesystem::path& wim_file) {
  std::string output;
  run_wimlib({"wimlib-imagex", "info", wim_file.string()}, &output);
  return output;
}

WIMInfo wim_info(const std::filesystem::path& wim_file) {
  return parse_wim_info(wim_info_output(wim_file));
}

}  // namespace vemocommon::package
