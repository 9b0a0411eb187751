#include "vemocommon/types/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::types {

SharedLibrary::SharedLibrary(std::string soname, std::string purpose)
    : soname_(std::move(soname)), purpose_(std::move(purpose)) {
  // RTLD_LOCAL: its symbols serve only the table, never interpose on anything loaded later.
  handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    throw RuntimeError("Failed to load " + soname_ + ", which " + purpose_ +
                       " needs: " + (why ? why : "unknown error"));
  }
}

void* SharedLibrary::find(const char* name) const {
  ::dlerror();
  void* fn = ::dlsym(handle_, name);
  if (!fn) {
    const char* why = ::dlerror();
    throw RuntimeError("Failed to find " + std::string(name) + " in " + soname_ + ", which " +
                       purpose_ + " needs: " + (why ? why : "no such symbol"));
  }
  return fn;
}

void* SharedLibrary::find_first(std::initializer_list<const char*> names) const {
  for (const char* name : names)
    if (void* fn = ::dlsym(handle_, name)) return fn;
  return find(*names.begin());
}

}  // namespace vemocommon::types
