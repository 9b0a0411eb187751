// vemo-probe log: each JSON line {"logger", "level", "msg", "args", "context", "context_name",
// "secrets"} is logged through the logging package to standard error with the default
// configuration, so line formats, colours and masking can be checked from outside.
#include <iostream>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"

namespace {

namespace lg = vemocommon::logging;
using vemocommon::Value;

int level_of(const Value& v) {
  if (v.is_null()) return lg::WARNING;
  if (v.is_text()) return lg::level_from_name(v.as_text());
  return lg::to_internal_level(static_cast<int>(v.as_int()));
}

int log_lines(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    Value in = probe::read_value(line);
    if (!in.is_map()) throw vemocommon::ValueError("expected a JSON object");
    const auto& m = in.as_map();
    std::string name = m.get("logger", Value("")).is_text() ? m.get("logger", "").text() : "";
    auto& logger = lg::get_logger(name);
    Value context_name = m.get("context_name", Value());
    if (context_name.is_text()) logger.set_context_name(context_name.as_text());
    Value secrets = m.get("secrets", Value());
    if (secrets.is_list()) {
      std::vector<std::string> texts;
      for (const auto& s : secrets.as_list()) texts.push_back(s.text());
      lg::secret_filter().add_secrets(texts);
    }
    Value args = m.get("args", Value());
    lg::log_context scope(m.get("context", Value()));
    std::string msg = m.get("msg", "").text();
    logger.log_list(level_of(m.get("level", Value())), msg,
                    args.is_list() ? args.as_list() : vemocommon::List{});
  });
  return 0;
}

probe::Registrar log_cmd{"log", "log each JSON line through the logging package to stderr",
                         log_lines};

}  // namespace
