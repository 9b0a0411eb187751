#include "vemocommon/types/value_arena.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "vemocommon/types/value.hpp"

namespace vemocommon::value_internal {

// A chunk's count starts this high while its arena hands out blocks: the arena adds what it
// handed out only when it closes the chunk (one locked operation a chunk, not one a block), and
// blocks freed meanwhile cannot bring the count to zero.
struct ArenaChunk {
  static constexpr std::size_t kOpen = std::size_t{1} << 48;
  explicit ArenaChunk(std::size_t bytes) : size(bytes) {}
  std::atomic<std::size_t> blocks{kOpen};
  std::size_t size;
};

namespace {

// Every block is preceded by its chunk (null: a heap block of its own). Eight bytes keep the
// blocks aligned as Values and map entries need.
constexpr std::size_t kHeader = 8;
static_assert(alignof(std::max_align_t) >= kHeader);
static_assert(alignof(Value) <= kHeader && alignof(Map) <= kHeader);

// Chunks stay below the heap's threshold for mapping memory of their own (128 KiB): a chunk
// freed goes back to the heap, which hands its pages to the next document as they are. Mapped
// and unmapped one by one, every document faulted its chunks in afresh (measured: half again
// as many page faults as blocks from the heap, and slower for it).
constexpr std::size_t kSmallestChunk = std::size_t{64} << 10;
constexpr std::size_t kLargestChunk = std::size_t{120} << 10;
// A larger block goes to the heap: one call is little beside the work of filling it, and it
// would waste the rest of a chunk it does not fit.
constexpr std::size_t kLargestBlock = std::size_t{16} << 10;

thread_local DocumentArena* t_arena = nullptr;
std::atomic<std::size_t> g_chunks{0};

// Full-size chunks whose blocks are all gone wait here for the next document, up to 64 MiB
// (about what the heap kept of the blocks before, its free blocks lying scattered):
// given back to the heap, a run of them merged at its top and was returned to the system at
// once, and the next document faulted every page in again (on the machines we measured a
// page fault costs more than decoding what fills the page).
class SpareChunks {
 public:
  static constexpr std::size_t kMost = (std::size_t{64} << 20) / kLargestChunk;
  void* take() noexcept {
    std::lock_guard lock(mutex_);
    return count_ ? chunks_[--count_] : nullptr;
  }
  bool keep(void* chunk) noexcept {
    std::lock_guard lock(mutex_);
    if (count_ == kMost) return false;
    chunks_[count_++] = chunk;
    return true;
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  void* chunks_[kMost];
};

SpareChunks& spare_chunks() {
  static SpareChunks* spare = new SpareChunks;  // never destroyed: chunks die after main
  return *spare;
}

void release_chunk(ArenaChunk* chunk, std::size_t blocks) noexcept {
  // The last owner sees only its own blocks counted: nobody else can add any.
  if (chunk->blocks.load(std::memory_order_acquire) == blocks ||
      chunk->blocks.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) {
    const bool full_size = chunk->size == kLargestChunk;
    chunk->~ArenaChunk();
    g_chunks.fetch_sub(1, std::memory_order_relaxed);
    if (!full_size || !spare_chunks().keep(chunk)) ::operator delete(chunk);
  }
}

}  // namespace

void* allocate_block(std::size_t bytes) {
  if (DocumentArena* arena = t_arena)
    if (void* block = arena->allocate(bytes)) return block;
  char* mem = static_cast<char*>(::operator new(kHeader + bytes));
  std::memset(mem, 0, kHeader);
  return mem + kHeader;
}

void free_block(void* block) noexcept {
  char* mem = static_cast<char*>(block) - kHeader;
  ArenaChunk* chunk;
  std::memcpy(&chunk, mem, sizeof chunk);
  if (!chunk)
    ::operator delete(mem);
  else
    release_chunk(chunk, 1);
}

DocumentArena::DocumentArena(std::size_t input_bytes) noexcept
    : on_(input_bytes >= kSmallest),
      next_chunk_(std::clamp(input_bytes, kSmallestChunk, kLargestChunk)) {}

DocumentArena::~DocumentArena() { close_chunk(); }

void DocumentArena::close_chunk() noexcept {
  if (!chunk_) return;
  release_chunk(chunk_, ArenaChunk::kOpen - handed_);
  chunk_ = nullptr;
  next_ = end_ = nullptr;
  handed_ = 0;
}

void* DocumentArena::allocate(std::size_t bytes) {
  if (!on_ || bytes > kLargestBlock) return nullptr;
  const std::size_t need = kHeader + ((bytes + kHeader - 1) & ~(kHeader - 1));
  if (static_cast<std::size_t>(end_ - next_) < need || !chunk_) {
    close_chunk();
    const std::size_t size = next_chunk_;
    next_chunk_ = kLargestChunk;
    void* spare = size == kLargestChunk ? spare_chunks().take() : nullptr;
    char* mem = static_cast<char*>(spare ? spare : ::operator new(size));
    chunk_ = ::new (mem) ArenaChunk(size);
    g_chunks.fetch_add(1, std::memory_order_relaxed);
    next_ = mem + ((sizeof(ArenaChunk) + kHeader - 1) & ~(kHeader - 1));
    end_ = mem + size;
  }
  char* block = next_;
  std::memcpy(block, &chunk_, sizeof chunk_);
  next_ += need;
  ++handed_;
  return block + kHeader;
}

std::size_t chunks_alive() noexcept { return g_chunks.load(std::memory_order_relaxed); }

ArenaUse::ArenaUse(DocumentArena& arena) noexcept : previous_(t_arena) { t_arena = &arena; }

ArenaUse::~ArenaUse() { t_arena = previous_; }

}  // namespace vemocommon::value_internal
