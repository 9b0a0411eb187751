// Faces over native objects that Python is handed but does not own (a caller's stack object,
// a patcher that lives for one call). Python may keep such a face past its object's end; the
// face then has to refuse, never reach freed memory. The owner holds an Alive and ends it
// before the object goes; every face holds an AliveRef and wraps each use of the object in
// use(), which raises RuntimeError naming the object once the owner has ended.
//
// A use in progress holds the state shared, and end() waits for it, so an owner on another
// thread (C++ often runs with the GIL released) cannot end the object under a running call.
// Hence a use must not lead to its own owner's end.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::python {

class AliveRef;

class Alive {
 public:
  struct State {
    std::shared_mutex lock;
    bool alive = true;
  };

  Alive() : state_(std::make_shared<State>()) {}
  ~Alive() { end(); }
  Alive(const Alive&) = delete;
  Alive& operator=(const Alive&) = delete;

  // Waits for uses in progress; every later use raises.
  void end() {
    std::unique_lock lock(state_->lock);
    state_->alive = false;
  }
  // A reference for a face; `name` says in errors what the face stood for and `ended` why it
  // is gone.
  AliveRef ref(std::string name, std::string ended = "the call that lent it has ended") const;

 private:
  std::shared_ptr<State> state_;
};

class AliveRef {
 public:
  AliveRef(std::shared_ptr<Alive::State> state, std::string name, std::string ended)
      : state_(std::move(state)), name_(std::move(name)), ended_(std::move(ended)) {}

  // Keeps the object from ending while it lives.
  using Use = std::shared_lock<std::shared_mutex>;
  [[nodiscard]] Use use() const {
    Use lock(state_->lock);
    if (!state_->alive) throw RuntimeError(name_ + " is no longer available: " + ended_);
    return lock;
  }
  bool alive() const {
    std::shared_lock lock(state_->lock);
    return state_->alive;
  }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<Alive::State> state_;
  std::string name_;
  std::string ended_;
};

inline AliveRef Alive::ref(std::string name, std::string ended) const {
  return AliveRef(state_, std::move(name), std::move(ended));
}

}  // namespace vemocommon::python
