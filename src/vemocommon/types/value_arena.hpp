// The chunks a decoder builds one document's lists and maps (and its long texts and keys) from.
// Decoding a large document makes a block for every list and map in it, most of them a few hundred
// bytes to a few KiB: one heap call each, and past the heap's small sizes each such call takes its
// slow path. A document arena hands them out from chunks of up to 128 KiB instead, one heap call a
// chunk.
//
// Blocks stay ordinary to everybody else: a Value built from them is copied, moved, changed,
// shared with other threads and outlives the document as any other. A chunk counts its blocks
// and goes back to the heap with its last one, so a small value kept from a large document
// keeps its chunk (at most 128 KiB) alive, nothing more.
//
// Blocks of a megabyte or more, in or out of a document, are mappings of their own (advised for
// huge pages), each counted as a chunk of one block (see allocate_block in value_arena.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon::value_internal {

struct ArenaChunk;

class DocumentArena {
 public:
  // Documents below kSmallest bytes of input get no arena (their few blocks cost the heap
  // little, and a message kept for long should not keep a chunk); larger ones get chunks of
  // 120 KiB (the first no larger than the input), from 4 MiB on chunks of 128 KiB cut from
  // regions of 2 MiB.
  static constexpr std::size_t kSmallest = std::size_t{64} << 10;
  explicit DocumentArena(std::size_t input_bytes) noexcept;
  ~DocumentArena();
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;

  // A block of the given size, or nullptr when it is to come from the heap (no arena, or a
  // block larger than a chunk should hold).
  void* allocate(std::size_t bytes);

  // The map key of the given text. A long key (one not held in place) is made once per large
  // document and shared by the maps that repeat it: the maps of a document repeat a few keys,
  // and each made anew would be a block of its own.
  MapKey key(std::string_view text) {
    if (text.size() <= MapKey::kInline || !on_) return MapKey(text);
    return long_key(text);
  }

 private:
  MapKey long_key(std::string_view text);

  void close_chunk() noexcept;

  bool on_;
  bool regions_;  // chunks from regions of 2 MiB (a large document)
  std::size_t next_chunk_;
  ArenaChunk* chunk_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t handed_ = 0;          // blocks of the open chunk handed out so far
  std::unique_ptr<MapKey[]> keys_;  // the long keys seen last, by a hash of their text
};

// Asks the kernel to back the whole 2 MiB pieces of a large buffer not yet written with huge
// pages (only advice: nothing changes for its owner, who frees it as before). Encoders and
// decompressors writing a fresh output of megabytes otherwise wait on a page fault every 4 KiB,
// which on the virtual machines we measured costs more than producing the bytes that fill the
// page. Smaller buffers are left alone.
void advise_huge_pages(void* buffer, std::size_t bytes) noexcept;

// Chunks not yet given back to the heap, in all threads (for tests and benchmarks).
std::size_t chunks_alive() noexcept;
// Mappings the arena asked the system for so far (for tests and benchmarks).
std::size_t mappings_made() noexcept;

// Memory the arena keeps for the next large document: the chunks and large blocks of the
// documents that died, up to what they used. A process that decodes more than once would
// otherwise map and fault in each document's memory anew.
std::size_t spare_bytes() noexcept;
// Installs the function the arena calls when it starts keeping memory while it kept none (null:
// none, and the arena then keeps little). The watcher is to call trim_spare on the clock until
// it answers false; it is called from whichever thread drops a document, possibly holding locks,
// so it only wakes its own thread.
void set_spare_watcher(void (*watcher)()) noexcept;
// Gives back to the system what the arena kept before the last call and has not used since;
// true while it still keeps some.
bool trim_spare() noexcept;

// While one lives, the lists and maps this thread makes take their blocks from the arena.
// Decoders open it around the containers of the document only (not their own scratch stacks,
// which grow and would leave their old blocks behind in a chunk).
class ArenaUse {
 public:
  explicit ArenaUse(DocumentArena& arena) noexcept;
  ~ArenaUse();
  ArenaUse(const ArenaUse&) = delete;
  ArenaUse& operator=(const ArenaUse&) = delete;

 private:
  DocumentArena* previous_;
};

}  // namespace vemocommon::value_internal
