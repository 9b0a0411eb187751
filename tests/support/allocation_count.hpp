// What the calling thread allocates through operator new while a count is open: the measure of
// work for tests that guard against work growing faster than its input. Which allocations a
// piece of code makes follows from its input alone, so unlike a time the count comes out the
// same on an idle machine and on one whose every core is busy.
//
// Only operator new is counted: the dynamic values' own allocator maps blocks of a megabyte or
// more directly, past the count, so inputs measured through values stay below that.
//
// The count needs the replaced operator new of counting_new/allocation_count.cpp, which only the
// test programs that count are linked with (tests/CMakeLists.txt); a program without it fails
// to link rather than count nothing.
#pragma once

#include <cstddef>
#include <utility>

namespace support {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Since this count opened, in this thread only (allocations of other threads, such as a test
  // framework's or a logger's, are not the work under test).
  std::size_t bytes() const;

 private:
  std::size_t bytes_at_open_;
};

// For ten times the input, work that grows in step with it allocates about ten times the bytes
// (up to twenty times where buffers and tables that grow by doubling have just doubled), work
// that grows with its square a hundred times: a bound between the two.
inline constexpr std::size_t TENFOLD_INPUT_LINEAR_BELOW = 30;

// The bytes the calling thread allocates while `work` runs.
template <typename F>
std::size_t bytes_allocated_by(F&& work) {
  const AllocationCount count;
  std::forward<F>(work)();
  return count.bytes();
}

}  // namespace support
