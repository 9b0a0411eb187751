#include "vemoagent/python/agent_alive.hpp"

namespace vemoagent::python {

vemocommon::python::Alive& agent_alive() {
  static auto* alive = new vemocommon::python::Alive;
  return *alive;
}

vemocommon::python::AliveRef::Use use_agent() {
  static const auto* ref =
      new vemocommon::python::AliveRef(agent_alive().ref("vemo_agent", "the agent has ended"));
  return ref->use();
}

}  // namespace vemoagent::python
