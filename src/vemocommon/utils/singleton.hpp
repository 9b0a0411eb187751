// One instance per class: the first construction fixes the arguments, later ones get the same
// instance and their arguments are ignored. First construction is guarded, so two threads that
// race to create the instance get one.
#pragma once

#include <memory>
#include <mutex>

namespace vemocommon::utils {

template <typename T>
class Singleton {
 public:
  template <typename... Args>
  static std::shared_ptr<T> instance(Args&&... args) {
    std::lock_guard lock(mutex());
    auto& slot = storage();
    if (!slot) slot = std::shared_ptr<T>(new T(std::forward<Args>(args)...));
    return slot;
  }
  // Puts a prepared instance in place (tests only: one built on temporary files, so that nothing
  // reads or writes the machine's own).
  static void set_instance(std::shared_ptr<T> instance) {
    std::lock_guard lock(mutex());
    storage() = std::move(instance);
  }
  // Forgets the instance (tests only).
  static void reset_instance() {
    std::lock_guard lock(mutex());
    storage().reset();
  }

 private:
  static std::shared_ptr<T>& storage() {
    static std::shared_ptr<T> slot;
    return slot;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
};

}  // namespace vemocommon::utils
