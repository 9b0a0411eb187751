// The agent on POSIX systems: the stop and reload signals read on the main thread's wait, the
// service run in the foreground and the reload by signal.
#pragma once

#include <memory>

#include "vemoagent/agent.hpp"

namespace vemoagent {

namespace posix {
class SignalReader;
}

class VemoAgentPosix : public VemoAgent {
 public:
  VemoAgentPosix();
  ~VemoAgentPosix() override;
  void setup(bool interactive = false, bool system_link = true) override;
  void service_run() override;
  // Sends HUP to the running agent found by the process scan; returns its pid.
  int service_reload() override;

 protected:
  void wait_for_stop_request(double timeout) override;
  void wake_main_loop() override;
  void handle_signal(int sig);

 private:
  std::unique_ptr<posix::SignalReader> signals_;
};

}  // namespace vemoagent
