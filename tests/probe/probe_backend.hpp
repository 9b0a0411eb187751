// Hooks for `vemo-probe backend` operations that live in files of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "probe.hpp"

namespace VEMO::Backend {
class Backend;
}

namespace probe_backend {

// `backend <op> ...`: the body gets the arguments after <op>; an exception is the error line.
using Op = std::function<void(const probe::Args& args)>;
struct OpRegistrar {
  OpRegistrar(std::string op, Op fn);
};

// The backend the standard options among `args` name (--class, --module, --config, --api, --wrap,
// --tracking, --manager, --log-root), its forwarding layers included; what is not such an option
// is put in `rest` in its order (take options of your own out first: any other "--x" is an
// error). The pointer keeps the whole stack alive.
std::shared_ptr<VEMO::Backend::Backend> open_stack(const probe::Args& args, probe::Args* rest);

}  // namespace probe_backend
