#include "vemocommon/server/vemoconfd.hpp"

#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::server {

namespace {

logging::VEMOLogger& vemoconfd_log() { return logging::get_logger("vemocommon.server"); }

struct Cache {
  std::mutex lock;
  std::optional<Map> config;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Only a success is remembered: a daemon that was not ready is asked again next time.
Map vemoconfd_get_config() {
  auto& c = cache();
  {
    std::lock_guard guard(c.lock);
    if (c.config) return *c.config;
  }
  const std::vector<std::string> args{"vemoconfd", "get-config"};
  const auto r = system::run(args);
  if (r.returncode != 0) throw system::CalledProcessError(args, r.returncode, r.out, r.err);
  const Value parsed = utils::json_decode(r.out);
  if (!parsed.is_map()) throw ValueError("vemoconfd get-config printed no JSON object");
  std::lock_guard guard(c.lock);
  c.config = parsed.as_map();
  return *c.config;
}

bool secret_name(const std::string& name) {
  for (const char* word : {"passphrase", "password", "private_key"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

Map get_vemoconfd_config(const std::optional<Map>& templ, bool ignore_error) {
  const bool has_template = templ && !templ->empty();
  Map result = has_template ? *templ : Map{};
  try {
    for (const auto& [name, value] : vemoconfd_get_config()) {
      if (secret_name(name.str())) logging::secret_filter().add_secrets({value.text()});
      if (!has_template || templ->contains(name)) result.set(name, value);
    }
  } catch (const std::exception& e) {
    if (!ignore_error) throw;
    vemoconfd_log().debug("Failed to get vemoconfd config %s", std::string(e.what()));
  }
  return result;
}

void clear_vemoconfd_config_cache() {
  std::lock_guard guard(cache().lock);
  cache().config.reset();
}

}  // namespace vemocommon::server
