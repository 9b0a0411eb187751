// A session scope of an SQL database helper as Python holds it: `with helper.session() as s`
// opens the thread's session, and the functions that take a session take `s`. The scope ends on
// the thread that entered it (the helper's sessions are the thread's own).
#pragma once

#include <memory>

#include "VEMO/Backend/SQL/sql.hpp"

namespace VEMO::python {

struct __attribute__((visibility("hidden"))) SQLSessionScope {
  std::shared_ptr<VEMO::Backend::SQL> sql;
  bool commit = true;
  std::unique_ptr<VEMO::Backend::SQL::Scope> scope;

  // TypeError outside the `with` block.
  VEMO::Backend::Session& session();
};

}  // namespace VEMO::python
