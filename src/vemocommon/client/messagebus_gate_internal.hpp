// The gate between the Messagebus and the threads that may outlive it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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
//
// A pass is taken for every message and every callback, by the messagebus thread and the
// callback pool's workers at once: a pass takes a place of its own among a few dozen (on a cache
// line of its own, the one its thread found free last time), so that threads passing at the same
// time share no lock and write to no common memory; only when every place is taken does a pass
// queue for the lock. The owner marks the gate shut before it looks at the places, and a pass
// marks its place before it looks at the mark: one of the two always sees the other.
class MessagebusOwnerGate {
  static constexpr uint64_t kPlaces = 64;

 public:
  class Pass {
   public:
    Pass() = default;
    Pass(MessagebusOwnerGate* gate, uint64_t ticket) : gate_(gate), ticket_(ticket) {}
    Pass(Pass&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), ticket_(other.ticket_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave(ticket_);
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    MessagebusOwnerGate* gate_ = nullptr;
    uint64_t ticket_ = 0;  // below kPlaces: a place; above: kPlaces + a slot of the queued ones
  };

  // An empty pass once the gate is shut: the owner is gone or going. `what` and `listener`
  // name the holder for the log (the listener stays alive while its callback holds the pass).
  Pass enter(const char* what = "messagebus thread", const MessagebusListener* listener = nullptr) {
    const User user{std::this_thread::get_id(), what ? what : "callback", listener};
    if (const auto place = take_place(user)) {
      if (!shut_.load(std::memory_order_seq_cst)) return Pass(this, *place);
      leave(*place);  // through the lock: the owner may be reading the place
      return Pass();
    }
    std::lock_guard guard(lock_);
    if (shut_.load(std::memory_order_relaxed)) return Pass();
    uint64_t slot;
    if (free_.empty()) {
      slot = users_.size();
      users_.push_back(user);
    } else {
      slot = free_.back();
      free_.pop_back();
      users_[slot] = user;
    }
    return Pass(this, kPlaces + slot);
  }
  // Waits up to `timeout` seconds (on the clock seam) for the other threads' passes; returns
  // what still holds one.
  std::vector<std::string> shut(double timeout) {
    const auto me = std::this_thread::get_id();
    shut_.store(true, std::memory_order_seq_cst);
    std::unique_lock guard(lock_);
    auto others_gone = [&] {
      bool gone = true;
      each_user([&](const User& user) { gone = gone && user.thread == me; });
      return gone;
    };
    utils::clock().wait_for(idle_, guard,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(timeout)),
                            others_gone);
    std::vector<std::string> left;
    each_user([&](const User& user) {
      if (user.thread == me) return;
      std::string what = user.what;
      if (user.listener) what += " on listener " + listener_class_name(*user.listener);
      left.push_back(std::move(what));
    });
    return left;
  }

 private:
  struct User {
    std::thread::id thread;
    const char* what;  // nullptr: a free place
    const MessagebusListener* listener;
  };
  struct alignas(64) Place {
    std::atomic<bool> taken{false};
    // Set last when the place is held (after the rest), cleared first when it is left.
    std::atomic<const char*> what{nullptr};
    std::atomic<std::thread::id> thread{};
    std::atomic<const MessagebusListener*> listener{nullptr};
  };

  // The place where this thread's passes start looking (the one its last pass found free).
  static uint64_t& place_hint() {
    static std::atomic<uint64_t> next{0};
    thread_local uint64_t hint = next.fetch_add(1, std::memory_order_relaxed) % kPlaces;
    return hint;
  }
  std::optional<uint64_t> take_place(const User& user) {
    uint64_t& hint = place_hint();
    for (uint64_t i = 0; i < kPlaces; ++i) {
      const uint64_t at = (hint + i) % kPlaces;
      Place& place = places_[at];
      if (place.taken.load(std::memory_order_relaxed) ||
          place.taken.exchange(true, std::memory_order_acquire))
        continue;
      place.thread.store(user.thread, std::memory_order_relaxed);
      place.listener.store(user.listener, std::memory_order_relaxed);
      place.what.store(user.what, std::memory_order_seq_cst);
      hint = at;
      return at;
    }
    return std::nullopt;
  }
  void free_place(uint64_t at) {
    places_[at].what.store(nullptr, std::memory_order_seq_cst);
    places_[at].taken.store(false, std::memory_order_release);
  }
  // Calls `see` with every pass held; the lock is held, so a pass that ends meanwhile waits in
  // leave() and its listener stays alive.
  template <typename See>
  void each_user(See see) {
    for (const Place& place : places_)
      if (const char* what = place.what.load(std::memory_order_seq_cst))
        see(User{place.thread.load(std::memory_order_relaxed), what,
                 place.listener.load(std::memory_order_relaxed)});
    for (const User& user : users_)
      if (user.what) see(user);
  }
  void leave(uint64_t ticket) {
    if (ticket < kPlaces) {
      free_place(ticket);
      // Only the shutting thread waits for passes to end. It looks at the places under the lock
      // once the gate is shut: a pass that sees the gate open was left before that look.
      if (shut_.load(std::memory_order_seq_cst)) {
        std::lock_guard guard(lock_);
        idle_.notify_all();
      }
      return;
    }
    std::lock_guard guard(lock_);
    users_[ticket - kPlaces].what = nullptr;
    free_.push_back(ticket - kPlaces);
    if (shut_.load(std::memory_order_relaxed)) idle_.notify_all();
  }
  Place places_[kPlaces];
  std::atomic<bool> shut_{false};
  std::mutex lock_;
  std::condition_variable idle_;
  std::vector<User> users_;     // passes that found every place taken
  std::vector<uint64_t> free_;  // places in users_ that no pass holds
};

}  // namespace vemocommon::client
