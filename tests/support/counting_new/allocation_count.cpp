// The replaced global operator new and delete behind support::AllocationCount. They are the
// library's own (malloc, the new-handler, free) plus a tally in the allocating thread that only
// moves while a count is open there, so the other tests of a program that links this file see
// no difference. Kept out of the shared support library: from there every test program would
// take it, not only those that count.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "support/allocation_count.hpp"

namespace {

struct Tally {
  std::size_t bytes = 0;
  int open = 0;
};

// Constant-initialised and trivially destroyed: usable from the first allocation of the program
// to the last one of a thread that is ending.
constinit thread_local Tally tally;

void note(std::size_t bytes) noexcept {
  if (tally.open > 0) tally.bytes += bytes;
}

template <typename Allocate>
void* allocate_or_throw(Allocate allocate) {
  for (;;) {
    if (void* p = allocate()) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

namespace support {

AllocationCount::AllocationCount() : bytes_at_open_(tally.bytes) { ++tally.open; }
AllocationCount::~AllocationCount() { --tally.open; }
std::size_t AllocationCount::bytes() const { return tally.bytes - bytes_at_open_; }

}  // namespace support

// Every replaceable form, so that none of them comes from another library (a sanitizer's
// runtime defines them all together).
namespace {

void* counted_new(std::size_t bytes) {
  note(bytes);
  const std::size_t n = bytes == 0 ? 1 : bytes;
  return allocate_or_throw([n] { return std::malloc(n); });
}

void* counted_new(std::size_t bytes, std::align_val_t alignment) {
  note(bytes);
  const auto align = static_cast<std::size_t>(alignment);
  if (bytes > SIZE_MAX - align) throw std::bad_alloc();
  // aligned_alloc wants a multiple of the alignment.
  const std::size_t n = ((bytes == 0 ? 1 : bytes) + align - 1) / align * align;
  return allocate_or_throw([n, align] { return std::aligned_alloc(align, n); });
}

template <typename... Alignment>
void* counted_new_nothrow(std::size_t bytes, Alignment... alignment) noexcept {
  try {
    return counted_new(bytes, alignment...);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_new(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_new_nothrow(n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_new_nothrow(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_new_nothrow(n, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
