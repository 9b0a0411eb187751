#include "vemocommon/types/value_arena.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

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

// A large document's chunks are cut from regions of 2 MiB, each chunk faulted in by one call
// when it is handed out (see map_huge). The first touch of a fresh page is what a decode into
// new memory mostly waits for: one trip into the kernel per chunk instead of one per 4 KiB
// page. Chunk by chunk rather than a region at once, the lines the kernel has just zeroed are
// still in the cache when the decoder writes its entries there (measured: a cold decode of
// 100 MB 5 % faster). Only documents that fill several regions take them, so that a small one
// never holds 2 MiB.
constexpr std::size_t kRegion = std::size_t{2} << 20;
constexpr std::size_t kRegionChunk = std::size_t{128} << 10;
constexpr std::size_t kRegionsFrom = std::size_t{4} << 20;
constexpr std::size_t kOwnMappingFrom = std::size_t{1} << 20;

thread_local DocumentArena* t_arena = nullptr;
std::atomic<std::size_t> g_chunks{0};
std::atomic<std::size_t> g_mappings{0};

// Memory of whole 2 MiB pieces (bytes a multiple of kRegion), aligned to them (a huge page can
// only back an aligned piece): mapped with room to spare, which is given back at both ends, and
// faulted in at once, in one call (unless the caller does it piece by piece). Null when the
// system has no memory to map.
//
// It is faulted in as ordinary pages first and only then advised for huge pages. A huge page
// faulted in fresh is a block of free memory the size of a huge page, and on the virtual
// machines we measured such blocks are the ones the host has taken back: zeroing one waits for
// the host to fault in its 512 pages, and a first decode of 100 MB spent 0.4 to 0.6 s more in
// the kernel (half the runs, at random) than with ordinary pages. The advice still lets the
// kernel merge what a process keeps into huge pages in the background.
char* map_huge(std::size_t bytes, bool populate = true) noexcept {
  void* mem =
      ::mmap(nullptr, bytes + kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  g_mappings.fetch_add(1, std::memory_order_relaxed);
  char* const start = static_cast<char*>(mem);
  char* const at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kRegion - 1) &
                                           ~(kRegion - 1));
  if (at != start) ::munmap(start, static_cast<std::size_t>(at - start));
  char* const end = start + bytes + kRegion;
  if (at + bytes != end) ::munmap(at + bytes, static_cast<std::size_t>(end - at - bytes));
  if (populate) {
    // Only advice (a kernel without it faults the pages in on their first write instead).
    ::madvise(at, bytes, MADV_POPULATE_WRITE);
    ::madvise(at, bytes, MADV_HUGEPAGE);
  }
  return at;
}

// Memory that documents gave back waits here for the next one: full-size chunks whose blocks
// are all gone, and the mappings of blocks of a megabyte and more. Given back to the system at
// once, every document of a process that decodes more than one mapped and faulted in its
// hundreds of megabytes anew, and unmapped them piece by piece when it died (on the virtual
// machines we measured, both cost more than the decode itself). So what the last documents
// used stays for the next one, and what the process has not reused for a while goes back to
// the system: a watcher above (see set_spare_watcher) calls trim_spare on the clock.
// Without a watcher nothing would ever be given back, so the chunks kept are then capped at
// 64 MiB (about what the heap kept of the blocks of a document, its free blocks lying
// scattered) and large mappings go back at once.
class SpareMemory {
 public:
  static constexpr std::size_t kMostUnwatched = (std::size_t{64} << 20) / kLargestChunk;
  // Memory for a chunk: its address (null: none), size and kind, and the trim period in which
  // it was kept.
  struct Memory {
    void* at = nullptr;
    std::size_t size = 0;
    bool mapped = false;
    std::uint64_t kept_in = 0;
  };
  Memory take() noexcept {
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) return {};
    Memory chunk = chunks_.back();
    chunks_.pop_back();
    bytes_ -= chunk.size;
    return chunk;
  }
  // A chunk of kRegionChunk bytes never used, cut from the region being handed out (a new
  // region once it is used up); null when the system has no memory to map.
  Memory take_from_region() noexcept {
    std::lock_guard lock(mutex_);
    if (region_next_ == region_end_) {
      char* region = map_huge(kRegion, false);
      if (!region) return {};
      region_next_ = region;
      region_end_ = region + kRegion;
    }
    Memory chunk{region_next_, kRegionChunk, true};
    // As map_huge: ordinary pages, and the advice for huge pages only once the region's first
    // chunk is faulted in. A fault takes a fresh huge page only where none of its 2 MiB is
    // mapped yet, so the region's other chunks get ordinary pages too.
    ::madvise(region_next_, kRegionChunk, MADV_POPULATE_WRITE);
    if (region_next_ + kRegion == region_end_) ::madvise(region_next_, kRegion, MADV_HUGEPAGE);
    region_next_ += kRegionChunk;
    return chunk;
  }
  // A kept mapping of at least `bytes` (a multiple of kRegion) and at most twice that, the
  // smallest there is; null when none fits.
  Memory take_mapping(std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    auto best = mappings_.end();
    for (auto it = mappings_.begin(); it != mappings_.end(); ++it)
      if (it->size >= bytes && it->size / 2 <= bytes &&
          (best == mappings_.end() || it->size < best->size))
        best = it;
    if (best == mappings_.end()) return {};
    const Memory mapping = *best;
    mappings_.erase(best);
    bytes_ -= mapping.size;
    return mapping;
  }
  // Keeps a chunk (`mapping` false) or a block's own mapping; false when it is to be given back.
  bool keep(Memory memory, bool mapping) noexcept {
    void (*wake)() = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto watcher = watcher_.load(std::memory_order_acquire);
      if (!watcher && (mapping || chunks_.size() >= kMostUnwatched)) return false;
      memory.kept_in = period_;
      try {
        (mapping ? mappings_ : chunks_).push_back(memory);
      } catch (const std::bad_alloc&) {
        return false;
      }
      bytes_ += memory.size;
      if (watcher && !watched_) {
        watched_ = true;
        wake = watcher;
      }
    }
    if (wake) wake();
    return true;
  }
  // A watcher installed anew (as in the child of a fork) hears of what is kept already.
  void set_watcher(void (*watcher)()) noexcept {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      watcher_.store(watcher, std::memory_order_release);
      wake = watched_ = watcher && (!chunks_.empty() || !mappings_.empty());
    }
    if (wake) watcher();
  }
  // Gives back what was kept before the last call and not taken since; true while some is kept.
  bool trim() noexcept {
    std::vector<Memory> old;
    bool left;
    {
      std::lock_guard lock(mutex_);
      // The chunks were kept in the order of their periods: the old ones lie at the bottom.
      const auto young = std::find_if(chunks_.begin(), chunks_.end(),
                                      [&](const Memory& m) { return m.kept_in == period_; });
      const auto old_mappings =
          std::partition(mappings_.begin(), mappings_.end(),
                         [&](const Memory& m) { return m.kept_in == period_; });
      try {
        old.reserve(static_cast<std::size_t>(young - chunks_.begin()) +
                    static_cast<std::size_t>(mappings_.end() - old_mappings));
        old.insert(old.end(), chunks_.begin(), young);
        old.insert(old.end(), old_mappings, mappings_.end());
        chunks_.erase(chunks_.begin(), young);
        mappings_.erase(old_mappings, mappings_.end());
      } catch (const std::bad_alloc&) {
        old.clear();  // nothing moved: tried again next time
      }
      for (const Memory& m : old) bytes_ -= m.size;
      ++period_;
      left = !chunks_.empty() || !mappings_.empty();
      if (!left) watched_ = false;
    }
    give_back(old);
    return left;
  }
  std::size_t bytes() noexcept {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  // Neighbouring pieces of one region (and regions that happen to lie end to end) go back in
  // one call.
  static void give_back(std::vector<Memory>& memory) noexcept {
    std::sort(memory.begin(), memory.end(),
              [](const Memory& a, const Memory& b) { return a.at < b.at; });
    char* from = nullptr;
    char* to = nullptr;
    for (const Memory& m : memory) {
      if (!m.mapped) {
        ::operator delete(m.at);
        continue;
      }
      char* const at = static_cast<char*>(m.at);
      if (at != to) {
        if (from) ::munmap(from, static_cast<std::size_t>(to - from));
        from = at;
      }
      to = at + m.size;
    }
    if (from) ::munmap(from, static_cast<std::size_t>(to - from));
  }

  std::mutex mutex_;
  std::vector<Memory> chunks_;    // a stack: the chunks kept last are taken first
  std::vector<Memory> mappings_;  // blocks' own mappings
  std::size_t bytes_ = 0;
  std::uint64_t period_ = 0;
  bool watched_ = false;  // the watcher was told that memory is kept, and has not trimmed it all
  std::atomic<void (*)()> watcher_{nullptr};
  char* region_next_ = nullptr;
  char* region_end_ = nullptr;
};

SpareMemory& spare_memory() {
  static SpareMemory* spare = new SpareMemory;  // never destroyed: chunks die after main
  return *spare;
}

void release_chunk(ArenaChunk* chunk, std::size_t blocks) noexcept {
  // The last owner sees only its own blocks counted: nobody else can add any.
  if (chunk->blocks.load(std::memory_order_acquire) == blocks ||
      chunk->blocks.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) {
    const SpareMemory::Memory memory{chunk, chunk->size, chunk->mapped};
    chunk->~ArenaChunk();
    g_chunks.fetch_sub(1, std::memory_order_relaxed);
    const bool chunk_sized = memory.size >= kLargestChunk && memory.size <= kRegionChunk;
    const bool own_mapping = memory.mapped && memory.size >= kRegion;
    if ((chunk_sized || own_mapping) && spare_memory().keep(memory, own_mapping)) return;
    if (memory.mapped)
      ::munmap(memory.at, memory.size);
    else
      ::operator delete(memory.at);
  }
}

// A block of kOwnMappingFrom bytes or more: a mapping of its own in whole 2 MiB pieces (as
// map_huge makes them), counted as a chunk of one block, given back to the system with it.
// From the heap, such a block (a large document's root list, a map of a million keys, a list
// grown past a megabyte) came from a mapping of 4 KiB pages, each faulted in on its first
// write. Null when the system has no memory to map (the heap then tries).
void* map_own_block(std::size_t bytes) noexcept {
  constexpr std::size_t kHead = (sizeof(ArenaChunk) + kHeader - 1) & ~(kHeader - 1);
  if (bytes > std::numeric_limits<std::size_t>::max() - kHead - kHeader - kRegion) return nullptr;
  std::size_t size = (kHead + kHeader + bytes + kRegion - 1) & ~(kRegion - 1);
  // A kept mapping may be larger: the chunk counts all of it, which goes back with it.
  const SpareMemory::Memory kept = spare_memory().take_mapping(size);
  char* mem = static_cast<char*>(kept.at);
  if (mem)
    size = kept.size;
  else
    mem = map_huge(size);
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
    SpareMemory::Memory memory;
    if (next_chunk_ == kLargestChunk) {
      memory = spare_memory().take();
      if (!memory.at && regions_) memory = spare_memory().take_from_region();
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

std::size_t mappings_made() noexcept { return g_mappings.load(std::memory_order_relaxed); }

std::size_t spare_bytes() noexcept { return spare_memory().bytes(); }

void set_spare_watcher(void (*watcher)()) noexcept { spare_memory().set_watcher(watcher); }

bool trim_spare() noexcept { return spare_memory().trim(); }

ArenaUse::ArenaUse(DocumentArena& arena) noexcept : previous_(t_arena) { t_arena = &arena; }

ArenaUse::~ArenaUse() { t_arena = previous_; }

}  // namespace vemocommon::value_internal
