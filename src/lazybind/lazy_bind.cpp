// The run-time half of the libraries bound on first call (cmake/LazyLibraries.cmake writes the
// other half, one entry stub per function). A short command such as `--version` never calls
// into OpenSSL, the XML, TOML, compression or web-server libraries, yet the loader used to map
// and relocate every one of them at start: two thirds of the program's start-up.
//
// The first call of any function of a library lands here through its stub: the library is
// opened, every function the program uses from it is looked up at once, and the stubs jump
// straight to the real functions from then on. Nothing here may throw: the stub's caller is
// often C code or a noexcept path, so a library that cannot be loaded ends the process with a
// message naming it, as the loader itself would have done at start.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lazy_bind_mutex;

void lazy_bind_fail(const char* what, const char* name, const char* soname) {
  const char* why = ::dlerror();
  // Plain writes: the allocator or stdio may be what the failing call was in the middle of.
  const char* parts[] = {"vemo: ",  what,        " ", name,  " (",
                         soname,   "): ",        why ? why : "unknown error", "\n"};
  for (const char* part : parts) {
    const ssize_t ignored = ::write(STDERR_FILENO, part, std::strlen(part));
    (void)ignored;
  }
  std::abort();
}

}  // namespace

// names: the functions' names, each ended by a NUL, the list by an empty name; table: one slot
// per name, in the same order, null until bound. Returns the function for slot `index`.
extern "C" __attribute__((visibility("hidden"))) void* vemo_lazy_bind(const char* soname,
                                                                      const char* names,
                                                                      void** table,
                                                                      unsigned index) {
  std::lock_guard lock(g_lazy_bind_mutex);
  if (void* bound = __atomic_load_n(&table[index], __ATOMIC_ACQUIRE)) return bound;
  // RTLD_LOCAL: the library serves these stubs only and never interposes on anything loaded
  // later; a library loaded later that needs it finds the same copy by its name.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) lazy_bind_fail("cannot load", soname, soname);
  unsigned slot = 0;
  for (const char* name = names; *name; name += std::strlen(name) + 1, ++slot) {
    ::dlerror();
    void* fn = ::dlsym(handle, name);
    if (!fn) lazy_bind_fail("cannot find", name, soname);
    __atomic_store_n(&table[slot], fn, __ATOMIC_RELEASE);
  }
  return table[index];
}
