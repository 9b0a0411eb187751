// A library opened the first time something needs it, instead of by the loader at start: a
// program that never makes an HTTP request or opens a log database does not pay for mapping and
// relocating libcurl, SQLite, ICU and what they pull in (most of the start-up of a short
// command).
// Each user keeps a small table of exactly the functions it calls; the table's header is the
// only place that includes the library's own header.
#pragma once

#include <initializer_list>
#include <string>

namespace vemocommon::types {

class SharedLibrary {
 public:
  // Opens the library under its run-time name (e.g. "libcurl.so.4") for the given purpose.
  // Throws RuntimeError naming both when it is missing or cannot be loaded.
  SharedLibrary(std::string soname, std::string purpose);
  // Never closed: the functions it gave out stay valid for the life of the process.
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Sets `fn` to the function `name`; throws RuntimeError when the library lacks it (an older
  // version than the one built against).
  template <class Fn>
  void bind(Fn*& fn, const char* name) const {
    fn = reinterpret_cast<Fn*>(find(name));
  }
  // As bind, trying the names in turn (libraries whose symbol names carry their version, with
  // the plain name for builds without it); the error names the first.
  template <class Fn>
  void bind_first(Fn*& fn, std::initializer_list<const char*> names) const {
    fn = reinterpret_cast<Fn*>(find_first(names));
  }

 private:
  void* find(const char* name) const;
  void* find_first(std::initializer_list<const char*> names) const;

  void* handle_ = nullptr;
  std::string soname_;
  std::string purpose_;
};

}  // namespace vemocommon::types
