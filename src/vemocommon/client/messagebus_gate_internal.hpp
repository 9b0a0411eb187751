// The gate between the Messagebus and the threads that may outlive it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vemocommon/client/messagebus_listener.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::client {

// The messagebus thread, its websocket and the callback threads may outlive the Messagebus (its
// join gives up after a while). Whatever they do with the Messagebus or its client happens
// inside a pass of this gate; the Messagebus's destructor shuts the gate and waits a while for
// the passes of other threads to end, so nothing reaches either object once it has returned. A
// pass held by the destroying thread itself (a listener that destroys its messagebus) is not
// waited for; the callers look again at the gate before each further use. A pass still held
// when the wait gives up (a callback blocked for good) is named in the log: shutting down must
// not hang on it.
class MessagebusOwnerGate {
 public:
  class Pass {
   public:
    Pass() = default;
    Pass(MessagebusOwnerGate* gate, uint64_t slot) : gate_(gate), ticket_(slot) {}
    Pass(Pass&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), ticket_(other.ticket_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave(ticket_);
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    MessagebusOwnerGate* gate_ = nullptr;
    uint64_t ticket_ = 0;
  };

  // An empty pass once the gate is shut: the owner is gone or going. `what` and `listener`
  // name the holder for the log (the listener stays alive while its callback holds the pass).
  Pass enter(const char* what = "messagebus thread", const MessagebusListener* listener = nullptr) {
    const User user{std::this_thread::get_id(), what ? what : "callback", listener};
    std::lock_guard guard(lock_);
    if (shut_) return Pass();
    // A pass is taken for every message and callback: its place is reused, not allocated.
    uint64_t slot;
    if (free_.empty()) {
      slot = users_.size();
      users_.push_back(user);
    } else {
      slot = free_.back();
      free_.pop_back();
      users_[slot] = user;
    }
    return Pass(this, slot);
  }
  // Waits up to `timeout` seconds (on the clock seam) for the other threads' passes; returns
  // what still holds one.
  std::vector<std::string> shut(double timeout) {
    const auto me = std::this_thread::get_id();
    std::unique_lock guard(lock_);
    shut_ = true;
    auto others_gone = [&] {
      return std::all_of(users_.begin(), users_.end(),
                         [&](const User& user) { return !user.what || user.thread == me; });
    };
    utils::clock().wait_for(idle_, guard,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(timeout)),
                            others_gone);
    std::vector<std::string> left;
    for (const User& user : users_) {
      if (!user.what || user.thread == me) continue;
      std::string what = user.what;
      if (user.listener) what += " on listener " + listener_class_name(*user.listener);
      left.push_back(std::move(what));
    }
    return left;
  }

 private:
  struct User {
    std::thread::id thread;
    const char* what;  // nullptr: a free place
    const MessagebusListener* listener;
  };
  void leave(uint64_t slot) {
    std::lock_guard guard(lock_);
    users_[slot].what = nullptr;
    free_.push_back(slot);
    // Only the shutting thread waits for passes to end.
    if (shut_) idle_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable idle_;
  std::vector<User> users_;
  std::vector<uint64_t> free_;  // places in users_ that no pass holds
  bool shut_ = false;
};

}  // namespace vemocommon::client
