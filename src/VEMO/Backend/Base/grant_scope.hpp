// Whether the call that runs on this thread was let through on a partial grant: a caller who
// may reach some records only (a client its own), not the whole system. The access layer opens
// the scope for the whole of such a call, so the calls that the stores make back through the
// stack on its behalf (a delete's cascade) and the services that follow its writes run inside
// it as well. A service that acts on more than the records a call names (a DHCP entry that is
// named by a host's first label only) reads it to keep such a caller to what is its own; the
// access layer sits above those services, and they cannot ask it.
#pragma once

namespace VEMO::Backend {

class PartialGrantScope {
 public:
  // `partial` false leaves the thread as it is (a scope that is opened only where a flag says).
  explicit PartialGrantScope(bool partial = true) : previous_(slot()) {
    slot() = previous_ || partial;
  }
  ~PartialGrantScope() { slot() = previous_; }
  PartialGrantScope(const PartialGrantScope&) = delete;
  PartialGrantScope& operator=(const PartialGrantScope&) = delete;

  static bool active() { return slot(); }

 private:
  static bool& slot() {
    static thread_local bool partial = false;
    return partial;
  }
  bool previous_;
};

}  // namespace VEMO::Backend
