// `backend edit-defaults [add JSON] [out FILE]`: the config defaults editor on this terminal,
// over the stack the standard options name (--manager JSON, --module ..., --api). "add" creates
// the configs of the list first (config_createObjects), for a store that starts empty; the
// configs as they are afterwards go to "out" (JSON) when given. (Words, not options: the backend
// command reads every "--x" as one of its own.)
#include <fstream>

#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/Util/Task/ConfigureBackend/config_defaults.hpp"
#include "probe_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

probe_backend::OpRegistrar edit_defaults_reg{
    "edit-defaults", [](const probe::Args& given) {
      probe::Args args;
      std::optional<std::string> add, out;
      for (std::size_t i = 0; i < given.size(); ++i) {
        const bool word = (given[i] == "add" || given[i] == "out") && i + 1 < given.size();
        if (!word) {
          args.push_back(given[i]);
          continue;
        }
        (given[i] == "add" ? add : out) = given[i + 1];
        ++i;
      }
      probe::Args rest;
      auto backend = probe_backend::open_stack(args, &rest);
      if (!rest.empty()) throw vemocommon::ValueError("unexpected argument " + rest.front());
      if (add)
        backend->call("config_createObjects",
                      {vemocommon::objects::deserialize(vemocommon::utils::json_decode(*add))});
      VEMO::Util::Task::ConfigureBackend::editConfigDefaults({.backend = backend.get()});
      if (out) {
        std::ofstream file(*out);
        file << vemocommon::objects::to_json(backend->call("config_getObjects")) << "\n";
      }
    }};

}  // namespace
