// Python callbacks and listeners as the C++ cores take them. Shared by the faces whose cores
// report progress: zsyncer's and the product packages'.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "vemocommon/python/module.hpp"

namespace zsyncer::python {

namespace py = pybind11;

// Empty for None. The callback takes the GIL on whichever thread reports; what it raises ends
// the operation with that error.
std::function<void(int64_t, int64_t)> progress_callback_of(py::handle callback);

// The adapter of a Python listener (Adapter(py::object)), one per Python object while it is in
// use, so that registering it twice adds it once and unregistering finds it. Needs the GIL.
template <typename Adapter>
std::shared_ptr<Adapter> listener_adapter(py::handle listener) {
  static auto* lock = new std::mutex;
  static auto* adapters = new std::map<PyObject*, std::weak_ptr<Adapter>>;
  std::lock_guard guard(*lock);
  for (auto it = adapters->begin(); it != adapters->end();)
    it = it->second.expired() ? adapters->erase(it) : std::next(it);
  auto& slot = (*adapters)[listener.ptr()];
  auto adapter = slot.lock();
  if (!adapter) {
    adapter = std::make_shared<Adapter>(py::reinterpret_borrow<py::object>(listener));
    slot = adapter;
  }
  return adapter;
}

}  // namespace zsyncer::python
