// The reader of large lists, a piece at a time, and the scan that finds the cuts between the
// items.
#include "vemocommon/utils/json_reader.hpp"

#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/json_internal.hpp"
#include "vemocommon/utils/spare_memory.hpp"

namespace vemocommon::utils {

namespace {

bool json_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The quotes, backslashes, opening and closing brackets (either kind) and commas of 64 bytes of
// text, one bit per byte.
struct BlockMasks {
  uint64_t quotes = 0, backslashes = 0, opens = 0, closes = 0, commas = 0;
};

[[gnu::always_inline]] inline BlockMasks block_masks_portable(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'), comma = _mm_set1_epi8(','),
                case_bit = _mm_set1_epi8(0x20);
  auto bits = [](__m128i v, __m128i c, int i) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))))
           << (16 * i);
  };
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, case_bit);  // '[' and ']' read as '{' and '}'
    m.quotes |= bits(v, quote, i);
    m.backslashes |= bits(v, backslash, i);
    m.opens |= bits(folded, open, i);
    m.closes |= bits(folded, close, i);
    m.commas |= bits(v, comma, i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (p[i]) {
      case '"':
        m.quotes |= bit;
        break;
      case '\\':
        m.backslashes |= bit;
        break;
      case '{':
      case '[':
        m.opens |= bit;
        break;
      case '}':
      case ']':
        m.closes |= bit;
        break;
      case ',':
        m.commas |= bit;
        break;
      default:
        break;
    }
  }
#endif
  return m;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same in 32-byte steps, where the processor has them: the scan is a good part of reading a
// large list, and half the steps take nearly half its time.
__attribute__((target("avx2"))) inline uint64_t wide_bits(__m256i v, __m256i c, int i) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c))))
         << (32 * i);
}

[[gnu::always_inline]] inline __attribute__((target("avx2"))) BlockMasks block_masks_avx2(
    const char* p) {
  BlockMasks m;
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'),
                open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}'),
                comma = _mm256_set1_epi8(','), case_bit = _mm256_set1_epi8(0x20);
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i folded = _mm256_or_si256(v, case_bit);
    m.quotes |= wide_bits(v, quote, i);
    m.backslashes |= wide_bits(v, backslash, i);
    m.opens |= wide_bits(folded, open, i);
    m.closes |= wide_bits(folded, close, i);
    m.commas |= wide_bits(v, comma, i);
  }
  return m;
}
#endif

std::atomic<bool> g_portable_steps{false};

// Whether the scan takes the wide steps.
bool wide_steps_here() {
#if defined(__x86_64__) && defined(__GNUC__)
  return !g_portable_steps.load(std::memory_order_relaxed) && __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The cuts between the items of a list, one after another: each ',' or closing bracket outside
// the items' strings and nested containers; null when the text ends first. Only cutting points,
// not a check: each item is parsed on its own afterwards, which rejects a cut in the wrong place.
//
// This scan reads every byte of a large list before the parser does, so it goes 64 bytes at a
// time: masks of the quotes, brackets and commas of a block, the escaped bytes found from the
// backslashes (one step per run of them), the strings' insides from the quotes left at once (a
// running parity), and only the brackets and commas outside strings visited one by one, each
// block once for all the items in it. A backslash outside a string escapes here too: valid text
// has none, and the piece holding one is rejected by the parser whatever the cuts.
class ItemCuts {
 public:
  // From the start of the first item (just inside the list's opening bracket) to the text's end.
  ItemCuts(const char* first, const char* end) : base_(first), end_(end) { load(); }

  const char* next() {
    for (;;) {
      while (todo_ != 0) {
        const uint64_t bit = todo_ & (0 - todo_);
        todo_ ^= bit;
        if (opens_ & bit) {
          if (depth_++ == 0) todo_ &= ~commas_;
        } else if (depth_ == 0) {
          return base_ + __builtin_ctzll(bit);  // a comma or a closing bracket at depth 0
        } else if (--depth_ == 0) {
          todo_ |= commas_ & ~((bit << 1) - 1);  // commas count again after this bracket
        }
      }
      if (end_ - base_ <= kBlock) return nullptr;
      base_ += kBlock;
      load();
    }
  }

 private:
  static constexpr std::ptrdiff_t kBlock = 64;
  static constexpr std::ptrdiff_t kAhead = 2048;

  // The masks of the block at base_, by the steps of this processor. Each way is one function
  // with its masks made inline: returned from a call of their own, they went through memory
  // and were read back in wider pieces than written, which the processor cannot forward from
  // its pending stores (a stall on every block).
  void load() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (wide_) return load_wide();
#endif
    char padded[kBlock];
    take_masks(block_masks_portable(block(padded)));
  }
#if defined(__x86_64__) && defined(__GNUC__)
  __attribute__((target("avx2"))) void load_wide() {
    char padded[kBlock];
    take_masks(block_masks_avx2(block(padded)));
  }
#endif

  // The block at base_: the text itself, or its last bytes padded with blanks.
  [[gnu::always_inline]] const char* block(char (&padded)[kBlock]) {
    const char* p = base_;
    if (end_ - base_ < kBlock) {
      std::memset(padded, ' ', sizeof padded);
      std::memcpy(padded, base_, static_cast<std::size_t>(end_ - base_));
      p = padded;
    }
    // The text comes from memory, read once: asking for what lies 2 KiB ahead has the next page
    // found (and its first lines on their way) before the scan gets there.
    if (end_ - base_ > kAhead) __builtin_prefetch(base_ + kAhead);
    return p;
  }

  [[gnu::always_inline]] void take_masks(const BlockMasks& m) {
    uint64_t quotes = m.quotes;
    if (m.backslashes != 0 || escaped_) quotes &= ~escaped_bytes(m.backslashes);
    // Each bit the parity of the quotes up to it: set from an opening quote up to (not
    // including) its closing one.
    quotes ^= quotes << 1;
    quotes ^= quotes << 2;
    quotes ^= quotes << 4;
    quotes ^= quotes << 8;
    quotes ^= quotes << 16;
    quotes ^= quotes << 32;
    const uint64_t inside = in_string_ ? ~quotes : quotes;
    in_string_ = (inside >> 63) != 0;
    opens_ = m.opens & ~inside;
    closes_ = m.closes & ~inside;
    commas_ = m.commas & ~inside;
    // Commas count only at depth 0: they join the bits to visit while the depth is there.
    todo_ = opens_ | closes_ | (depth_ == 0 ? commas_ : 0);
  }

  // The bytes of the block that a backslash escapes: each unescaped backslash escapes the byte
  // after it (in the next block for the last byte).
  uint64_t escaped_bytes(uint64_t backslashes) {
    uint64_t escaped = escaped_ ? 1 : 0;
    uint64_t todo = backslashes & ~escaped;
    escaped_ = false;
    while (todo != 0) {
      const int at = __builtin_ctzll(todo);
      if (at == 63) {
        escaped_ = true;
        break;
      }
      escaped |= uint64_t{2} << at;
      todo &= ~((uint64_t{4} << at) - 1);  // the backslashes up to the escaped byte are done
    }
    return escaped;
  }

  const char* base_;
  const char* const end_;
  const bool wide_ = wide_steps_here();
  uint64_t opens_ = 0, closes_ = 0, commas_ = 0, todo_ = 0;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;  // the first byte of the next block is escaped
};

}  // namespace

void json_scan_portable_steps(bool on) noexcept {
  g_portable_steps.store(on, std::memory_order_relaxed);
}

// A large list (the common large document: a list of records), a piece at a time. Reading the
// whole text at once needs simdjson's index of every token (four bytes each, about a fifth of
// the text's size), alive until the last value is built, which then makes up much of the
// decode's peak memory; piece by piece it stays as small as one piece. Small items go in runs
// of about kJsonRun bytes, copied between brackets and read as one list (one start-up of the
// parser per run, not per item); an array or object of kJsonInPlaceFrom bytes or more is read
// where it is. The cuts come from a quick scan of the text; each piece is read and checked in
// full by simdjson, which rejects a cut in the wrong place, and the list's punctuation is part of
// the runs or checked here. Any error leaves the text to the other readers.
bool json_decode_list_items(std::string_view text, Value& out) {
  value_internal::DocumentArena arena(text.size());
  if (text.size() >= value_internal::DocumentArena::kSmallest) watch_spare_memory();
  return json_decode_list_items(text, out, arena);
}

bool json_decode_list_items(std::string_view text, Value& out,
                            value_internal::DocumentArena& arena) {
  using namespace json_detail;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && json_white(*p)) ++p;
  if (p == end || *p != '[') return false;
  ++p;
  while (p < end && json_white(*p)) ++p;
  const char* const first = p;
  ItemCuts cuts(first, end);
  KeptParser kept;
  simdjson::ondemand::parser& parser = kept.parser;
  simdjson::padded_string last_copy;
  std::string run;
  simdjson::dom::parser& run_parser = kept_dom_parser();
  StreamReader reader(end, arena);
  // Items go straight into the list while it has room: reserved once, after the first piece
  // read, from that piece's items per byte over the whole text with a little to spare, for a
  // list of records (a small guess for other lists could be far off). Items beyond that room,
  // and all items of other lists, gather in blocks; the list then moves into one of the exact
  // size (never more than a sixteenth of slack is kept, and the gathering never holds a second
  // copy of the whole list). The blocks come from the document's chunks, already faulted in:
  // from the heap, each was memory of its own, written for the first time. Gathering all the
  // items of a list of records cost a cold decode one fresh page in every thirty.
  constexpr std::size_t kBlock = 384;  // the largest a chunk hands out (16 KiB) holds
  constexpr std::size_t kRecordBytes = 128;
  List listed;
  bool guessed = false;
  std::vector<List> blocks;
  std::size_t count = 0;
  auto keep = [&](Value v) {
    ++count;
    if (listed.size() < listed.capacity()) {
      listed.push_back(std::move(v));
      return;
    }
    if (blocks.empty() || blocks.back().size() == kBlock) {
      blocks.emplace_back();
      value_internal::ArenaUse use(arena);
      blocks.back().reserve(kBlock);
    }
    blocks.back().push_back(std::move(v));
  };
  // Before the first piece's items are kept: `items` of them read up to `to`.
  auto guess_room = [&](std::size_t items, const char* to) {
    guessed = true;
    const auto read = static_cast<std::size_t>(to - first) + 1;
    if (read / items < kRecordBytes) return;
    const std::size_t guess = static_cast<std::size_t>(end - first) / (read / items);
    value_internal::ArenaUse use(arena);
    listed.reserve(guess + guess / 32 + 16);
  };
  // The pending run: from the first item's start to the end of the last one (commas between).
  const char* run_from = nullptr;
  const char* run_to = nullptr;
  auto read_run = [&] {
    if (!run_from) return;
    run.assign(1, '[');
    run.append(run_from, static_cast<std::size_t>(run_to - run_from));
    run += ']';
    run.reserve(run.size() + simdjson::SIMDJSON_PADDING);
    // A run is small: its tape and string copies stay in the caches, where building from them
    // costs less than walking the text on demand, and its list tells each container's size.
    simdjson::dom::element root;
    simdjson::dom::array items;
    if (run_parser.parse(run.data(), run.size(), false).get(root) || root.get_array().get(items))
      stream_give_up();
    if (!guessed && items.size() != 0) guess_room(items.size(), run_to);
    value_internal::ArenaUse use(arena);
    for (const simdjson::dom::element item : items) keep(convert(item, arena));
    run_from = nullptr;
  };
  try {
    for (;;) {
      while (p < end && json_white(*p)) ++p;
      if (p == end) return false;
      const char* const stop = cuts.next();
      if (!stop) return false;
      const auto size = static_cast<std::size_t>(stop - p);
      // No item: only an empty list may say so (`[]`); `[1,]` may not, even where the run it
      // would end is empty (after an item read by itself).
      if (size == 0 && (p != first || *stop != ']')) return false;
      if (size >= kJsonInPlaceFrom && (*p == '{' || *p == '[')) {
        read_run();
        simdjson::padded_string_view view;
        if (static_cast<std::size_t>(end - stop) >= simdjson::SIMDJSON_PADDING) {
          // The text that follows is the padding simdjson may read.
          view = simdjson::padded_string_view(p, size, static_cast<std::size_t>(end - p));
        } else {
          last_copy = simdjson::padded_string(p, size);
          view = last_copy;
        }
        simdjson::ondemand::document doc;
        if (parser.iterate(view).get(doc)) return false;
        Value item = reader.list_item(doc, view.data() + view.size());
        if (!guessed) guess_room(1, stop);
        keep(std::move(item));
      } else {
        if (!run_from) run_from = p;
        run_to = stop;
        if (static_cast<std::size_t>(run_to - run_from) >= kJsonRun) read_run();
      }
      p = stop + 1;
      if (*stop == ']') break;
      if (*stop != ',') return false;
    }
    read_run();
  } catch (const StreamGiveUp&) {
    return false;
  }
  while (p < end && json_white(*p)) ++p;
  if (p != end) return false;
  if (blocks.empty() && listed.capacity() - count <= count / 16 + 64) {
    out = Value(std::move(listed));
    return true;
  }
  List items;
  items.reserve(count);
  std::move(listed.begin(), listed.end(), std::back_inserter(items));
  List().swap(listed);
  for (List& block : blocks) {
    std::move(block.begin(), block.end(), std::back_inserter(items));
    List().swap(block);
  }
  out = Value(std::move(items));
  return true;
}

}  // namespace vemocommon::utils
