#include "vemocommon/types/value_arena.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "vemocommon/types/value.hpp"

namespace vemocommon::value_internal {

// A chunk's count starts this high while its arena hands out blocks: the arena adds what it
// handed out only when it closes the chunk (one locked operation a chunk, not one a block), and
// blocks freed meanwhile cannot bring the count to zero.
struct ArenaChunk {
  static constexpr std::size_t kOpen = std::size_t{1} << 48;
  ArenaChunk(std::size_t bytes, bool from_region) : size(bytes), mapped(from_region) {}
  std::atomic<std::size_t> blocks{kOpen};
  std::size_t size;
  bool mapped;  // mapped memory (a piece of a region, or a block's own: given back with munmap)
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

// A large document's chunks are cut from regions of 2 MiB that the kernel is asked to back
// with huge pages. The first touch of a fresh page is what a decode into new memory mostly
// waits for (on the virtual machines we measured a fault costs tens of microseconds, more than
// decoding the text that fills the page): one fault per region instead of one per 4 KiB page.
// Only documents that fill several regions take them, so that a small one never holds 2 MiB.
constexpr std::size_t kRegion = std::size_t{2} << 20;
constexpr std::size_t kRegionChunk = std::size_t{128} << 10;
constexpr std::size_t kRegionsFrom = std::size_t{4} << 20;
constexpr std::size_t kOwnMappingFrom = std::size_t{1} << 20;

thread_local DocumentArena* t_arena = nullptr;
std::atomic<std::size_t> g_chunks{0};

// Memory of whole 2 MiB pieces (bytes a multiple of kRegion), aligned to them (a huge page can
// only back an aligned piece) and advised for huge pages: mapped with room to spare, which is
// given back at both ends. Null when the system has no memory to map.
char* map_huge(std::size_t bytes) noexcept {
  void* mem =
      ::mmap(nullptr, bytes + kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  char* const start = static_cast<char*>(mem);
  char* const at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kRegion - 1) &
                                           ~(kRegion - 1));
  if (at != start) ::munmap(start, static_cast<std::size_t>(at - start));
  char* const end = start + bytes + kRegion;
  if (at + bytes != end) ::munmap(at + bytes, static_cast<std::size_t>(end - at - bytes));
  // Only advice: without huge pages the memory is ordinary.
  ::madvise(at, bytes, MADV_HUGEPAGE);
  return at;
}

// Full-size chunks whose blocks are all gone wait here for the next document, up to 64 MiB
// (about what the heap kept of the blocks before, its free blocks lying scattered):
// given back to the heap, a run of them merged at its top and was returned to the system at
// once, and the next document faulted every page in again (on the machines we measured a
// page fault costs more than decoding what fills the page).
class SpareChunks {
 public:
  static constexpr std::size_t kMost = (std::size_t{64} << 20) / kLargestChunk;
  // Memory for a chunk: its address (null: none), size and kind.
  struct Memory {
    void* at = nullptr;
    std::size_t size = 0;
    bool mapped = false;
  };
  Memory take() noexcept {
    std::lock_guard lock(mutex_);
    return count_ ? chunks_[--count_] : Memory{};
  }
  // A chunk of kRegionChunk bytes never used, cut from the region being handed out (a new
  // region once it is used up); null when the system has no memory to map.
  Memory take_from_region() noexcept {
    std::lock_guard lock(mutex_);
    if (region_next_ == region_end_) {
      char* region = map_huge(kRegion);
      if (!region) return {};
      region_next_ = region;
      region_end_ = region + kRegion;
    }
    Memory chunk{region_next_, kRegionChunk, true};
    region_next_ += kRegionChunk;
    return chunk;
  }
  bool keep(const Memory& chunk) noexcept {
    std::lock_guard lock(mutex_);
    if (count_ == kMost) return false;
    chunks_[count_++] = chunk;
    return true;
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  Memory chunks_[kMost];
  char* region_next_ = nullptr;
  char* region_end_ = nullptr;
};

SpareChunks& spare_chunks() {
  static SpareChunks* spare = new SpareChunks;  // never destroyed: chunks die after main
  return *spare;
}

void release_chunk(ArenaChunk* chunk, std::size_t blocks) noexcept {
  // The last owner sees only its own blocks counted: nobody else can add any.
  if (chunk->blocks.load(std::memory_order_acquire) == blocks ||
      chunk->blocks.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) {
    const SpareChunks::Memory memory{chunk, chunk->size, chunk->mapped};
    chunk->~ArenaChunk();
    g_chunks.fetch_sub(1, std::memory_order_relaxed);
    const bool chunk_sized = memory.size >= kLargestChunk && memory.size <= kRegionChunk;
    if (chunk_sized && spare_chunks().keep(memory)) return;
    if (memory.mapped)
      ::munmap(memory.at, memory.size);
    else
      ::operator delete(memory.at);
  }
}

// A block of kOwnMappingFrom bytes or more: a mapping of its own in whole huge pages, counted
// as a chunk of one block, given back to the system with it. From the heap, such a block (a
// large document's root list, a map of a million keys, a list grown past a megabyte) came from
// a mapping of 4 KiB pages, each faulted in on its first write; on the virtual machines we
// measured a fault costs tens of microseconds, more than writing the page. Null when the
// system has no memory to map (the heap then tries).
void* map_own_block(std::size_t bytes) noexcept {
  constexpr std::size_t kHead = (sizeof(ArenaChunk) + kHeader - 1) & ~(kHeader - 1);
  if (bytes > std::numeric_limits<std::size_t>::max() - kHead - kHeader - kRegion) return nullptr;
  const std::size_t size = (kHead + kHeader + bytes + kRegion - 1) & ~(kRegion - 1);
  char* const mem = map_huge(size);
  if (!mem) return nullptr;
  auto* chunk = ::new (mem) ArenaChunk(size, true);
  chunk->blocks.store(1, std::memory_order_relaxed);
  g_chunks.fetch_add(1, std::memory_order_relaxed);
  char* const block = mem + kHead;
  std::memcpy(block, &chunk, sizeof chunk);
  return block + kHeader;
}

}  // namespace

void* allocate_block(std::size_t bytes) {
  if (bytes >= kOwnMappingFrom)
    if (void* block = map_own_block(bytes)) return block;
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
      regions_(input_bytes >= kRegionsFrom),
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
    SpareChunks::Memory memory;
    if (next_chunk_ == kLargestChunk) {
      memory = spare_chunks().take();
      if (!memory.at && regions_) memory = spare_chunks().take_from_region();
    }
    if (!memory.at) memory = {::operator new(next_chunk_), next_chunk_, false};
    next_chunk_ = kLargestChunk;
    char* mem = static_cast<char*>(memory.at);
    const std::size_t size = memory.size;
    chunk_ = ::new (mem) ArenaChunk(size, memory.mapped);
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

MapKey DocumentArena::long_key(std::string_view text) {
  // Long keys have 16 bytes and more: their first and last eight and their length tell the
  // keys of one document apart well enough for a table this small.
  constexpr std::size_t kSlots = 64;
  uint64_t head, tail;
  std::memcpy(&head, text.data(), sizeof head);
  std::memcpy(&tail, text.data() + text.size() - sizeof tail, sizeof tail);
  const uint64_t mixed =
      (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ text.size()) * 0xFF51AFD7ED558CCDull;
  MapKey& slot = [&]() -> MapKey& {
    if (!keys_) keys_ = std::make_unique<MapKey[]>(kSlots);
    return keys_[mixed >> 58];
  }();
  if (!same_text(slot.view(), text)) slot = MapKey(text);
  return slot;
}

void advise_huge_pages(void* buffer, std::size_t bytes) noexcept {
  if (bytes < kRegionsFrom) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(buffer) + kRegion - 1) & ~(kRegion - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(buffer) + bytes) & ~(kRegion - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::size_t chunks_alive() noexcept { return g_chunks.load(std::memory_order_relaxed); }

ArenaUse::ArenaUse(DocumentArena& arena) noexcept : previous_(t_arena) { t_arena = &arena; }

ArenaUse::~ArenaUse() { t_arena = previous_; }

}  // namespace vemocommon::value_internal
