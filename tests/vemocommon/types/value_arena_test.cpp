#include "vemocommon/types/value_arena.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"
#include "vemocommon/utils/spare_memory.hpp"

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace arena_ns = vemocommon::value_internal;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;
using vemocommon::utils::msgpack_decode;
using vemocommon::utils::msgpack_encode;

// A list of `n` host-like maps: nested lists and maps of every size class a decoder makes,
// some text long enough to live in a block of its own.
std::string arena_hosts_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "{\"id\":\"client" + std::to_string(i) +
           ".site.example.org\",\"n\":" + std::to_string(i) + ",\"load\":" + std::to_string(i) +
           ".5,\"on\":" + (i % 2 ? "true" : "false") + ",\"note\":\"Geb\u00e4ude " +
           std::string(i % 50, 'x') + "\",\"groups\":[\"a\",\"b\",[" + std::to_string(i) +
           ",{\"deep\":null}]],\"none\":null}";
  }
  return out + "]";
}

// Above the size from which JSON is read by the streaming readers (8 MiB).
const std::string& arena_streamed_json() {
  static const std::string text = arena_hosts_json(90000);
  return text;
}

// Decoders in every shape: the plain reader, the streaming readers (large list, large object),
// and MessagePack.
struct ArenaDecoder {
  const char* name;
  Value (*decode)(const std::string&);
};
const ArenaDecoder kArenaDecoders[] = {
    {"json", [](const std::string& text) { return json_decode(text); }},
    {"msgpack",
     [](const std::string& text) { return msgpack_decode(msgpack_encode(json_decode(text))); }},
};

TEST(ValueArena, LargeDocumentsComeFromChunksThatGoWithTheirLastValue) {
  const std::string text = arena_hosts_json(3000);
  ASSERT_GT(text.size(), arena_ns::DocumentArena::kSmallest);
  for (const auto& d : kArenaDecoders) {
    const std::size_t before = arena_ns::chunks_alive();
    Value v = d.decode(text);
    // A few dozen chunks hold the 15,000 lists and maps.
    EXPECT_GT(arena_ns::chunks_alive(), before) << d.name;
    EXPECT_LT(arena_ns::chunks_alive(), before + 100) << d.name;
    EXPECT_EQ(json_encode(v), json_encode(json_decode(text))) << d.name;
    v = Value();
    EXPECT_EQ(arena_ns::chunks_alive(), before) << d.name;
  }
}

TEST(ValueArena, StreamedDocumentsToo) {
  const std::string& text = arena_streamed_json();
  ASSERT_GT(text.size(), std::size_t{8} << 20);
  const std::size_t before = arena_ns::chunks_alive();
  Value kept;
  {
    Value v = json_decode(text);
    EXPECT_GT(arena_ns::chunks_alive(), before);
    const List& hosts = v.as_list();
    ASSERT_EQ(hosts.size(), 90000u);
    EXPECT_EQ(hosts[89999].as_map().at("n"), Value(89999));
    EXPECT_TRUE(hosts[5].as_map().at("note").is_checked_utf8());
    kept = hosts[45000];
  }
  EXPECT_LE(arena_ns::chunks_alive(), before + 2);
  EXPECT_EQ(kept.as_map().at("groups").as_list()[2].as_list()[0], Value(45000));
  kept = Value();
  EXPECT_EQ(arena_ns::chunks_alive(), before);
  // Broken at the very end: every host is built before the error is found, by each reader in
  // turn.
  std::string broken = text;
  broken.back() = ',';
  EXPECT_THROW(json_decode(broken), vemocommon::ValueError);
  EXPECT_EQ(arena_ns::chunks_alive(), before);
}

// Keys too long to be held in place are made once per large document and shared by its maps
// (one block for a key that every record repeats), whichever reader builds them; long keys that
// meet in the decoders' small table of them still come out as written.
TEST(ValueArena, LongKeysOfALargeDocumentShareOneBlock) {
  // Records with one long key each, and short ones; with `turns`, also one of that many other
  // long keys in turn (more than the table holds).
  auto records = [](int n, int turns) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      out += "{\"installationStatus\":" + std::to_string(i) + ",\"id\":null";
      if (turns)
        out += ",\"key_of_some_length_" + std::to_string(i % turns) + "\":\"v" + std::to_string(i) +
               "\"";
      out += "}";
    }
    return out + "]";
  };
  struct KeyCase {
    const char* name;
    std::string text;
    bool msgpack;
  };
  const KeyCase cases[] = {
      {"json", records(3000, 0), false},  // the reader of smaller documents
      {"streamed json", records(250000, 0), false},
      {"msgpack", records(3000, 0), true},
      {"json, many long keys", records(3000, 200), false},
      {"streamed json, many long keys", records(120000, 200), false},
      {"msgpack, many long keys", records(3000, 200), true},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.text.size(), arena_ns::DocumentArena::kSmallest) << c.name;
    const Value value =
        c.msgpack ? msgpack_decode(msgpack_encode(json_decode(c.text))) : json_decode(c.text);
    const List& list = value.as_list();
    EXPECT_EQ(json_encode(value), json_encode(json_decode(c.text))) << c.name;
    EXPECT_EQ(list[399].as_map().at("installationStatus"), Value(399)) << c.name;
    if (list[0].as_map().size() == 3) {
      EXPECT_EQ(list[399].as_map().at("key_of_some_length_199"), Value("v399")) << c.name;
      continue;
    }
    const auto& first = list.front().as_map().at_index(0).first;
    EXPECT_EQ(first, "installationStatus") << c.name;
    EXPECT_EQ(first.data(), list.back().as_map().at_index(0).first.data())
        << c.name << ": one block for a repeated key";
  }
  ASSERT_GT(cases[1].text.size(), std::size_t{8} << 20);
  ASSERT_GT(cases[4].text.size(), std::size_t{8} << 20);
}

// Whether the kernel would back the memory at p with huge pages ("THPeligible" of the mapping
// that holds it); nullopt when the system has no huge pages to give, or does not say.
std::optional<bool> huge_page_eligible(const void* p) {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  if (!std::getline(enabled, mode) || mode.find("[never]") != std::string::npos) return {};
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find(':') > space) {
      const auto from = std::stoull(line.substr(0, dash), nullptr, 16);
      const auto to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      inside = from <= at && at < to;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return line.find('1') != std::string::npos;
    }
  }
  return {};
}

// Large decoded documents and large encoded outputs are written into fresh memory, a page
// fault every 4 KiB: on the machines we measured, that is most of the time of a first decode.
// Their memory is asked to come in huge pages (with "always" the kernel does it anyway).
TEST(ValueArena, LargeDocumentsAndOutputsAskForHugePages) {
  const Value v = json_decode(arena_streamed_json());
  // The last host: the first ones may come from spare chunks that earlier documents left.
  const Map& host = v.as_list().back().as_map();
  const auto eligible = huge_page_eligible(&host.at_index(0));
  if (!eligible) GTEST_SKIP() << "no transparent huge pages here";
  EXPECT_TRUE(*eligible) << "map entries of a large document";
  const std::string json = json_encode(v);
  EXPECT_EQ(huge_page_eligible(json.data() + json.size() / 2), true) << "JSON output";
  const std::string packed = msgpack_encode(v);
  EXPECT_EQ(huge_page_eligible(packed.data() + packed.size() / 2), true) << "MessagePack output";
}

// Blocks of a megabyte and more are mappings of their own in huge pages, counted as a chunk while
// they live: from the heap they were 4 KiB pages, each faulted in on its first write (a large
// document's root list, a wide object's entries, a list grown in code alike).
TEST(ValueArena, BlocksOfAMegabyteAreMappingsOfTheirOwn) {
  const std::size_t before = arena_ns::chunks_alive();
  {
    List made;
    constexpr std::size_t kItems = (std::size_t{6} << 20) / 5 / sizeof(Value);  // 1.2 MiB
    made.reserve(kItems);
    made.push_back(Value("first"));
    EXPECT_EQ(arena_ns::chunks_alive(), before + 1);
    const auto eligible = huge_page_eligible(made.data());
    if (eligible) {
      EXPECT_TRUE(*eligible) << "a list reserved in code";
    }
    made.reserve(2 * kItems);  // moved to a mapping of its own again, the first one given back
    EXPECT_EQ(arena_ns::chunks_alive(), before + 1);
    EXPECT_EQ(made[0], Value("first"));
  }
  EXPECT_EQ(arena_ns::chunks_alive(), before);
  std::string wide = "{";
  constexpr int kWide = static_cast<int>((std::size_t{6} << 20) / 5 / sizeof(Map::Entry));
  for (int i = 0; i < kWide; ++i)
    wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  auto first_item = [](const Value& v) -> const void* { return &v.as_list().front(); };
  auto last_item = [](const Value& v) -> const void* { return &v.as_list().back(); };
  auto first_entry = [](const Value& v) -> const void* { return &v.as_map().at_index(0); };
  auto last_entry = [](const Value& v) -> const void* {
    return &v.as_map().at_index(v.as_map().size() - 1);
  };
  struct BigBlockCase {
    const char* name;
    Value value;
    const void* (*first)(const Value&);
    const void* (*last)(const Value&);
  };
  const Value streamed = json_decode(arena_streamed_json());
  const BigBlockCase cases[] = {
      {"root list of a large JSON list", streamed, first_item, last_item},
      {"root list from MessagePack", msgpack_decode(msgpack_encode(streamed)), first_item,
       last_item},
      {"entries of a wide object", json_decode(wide), first_entry, last_entry},
  };
  for (const auto& c : cases) {
    const auto eligible = huge_page_eligible(c.first(c.value));
    if (!eligible) GTEST_SKIP() << "no transparent huge pages here";
    EXPECT_TRUE(*eligible) << c.name << ", first";
    EXPECT_EQ(huge_page_eligible(c.last(c.value)), true) << c.name << ", last";
  }
  EXPECT_EQ(cases[2].value.as_map().at("k" + std::to_string(kWide - 1)), Value(kWide - 1));
}

TEST(ValueArena, SmallDocumentsTakeNoChunk) {
  const std::size_t before = arena_ns::chunks_alive();
  Value v = json_decode(arena_hosts_json(3));
  Value w = msgpack_decode(msgpack_encode(v));
  EXPECT_EQ(arena_ns::chunks_alive(), before);
  EXPECT_EQ(v, w);
}

TEST(ValueArena, ValuesMovedOutOutliveTheirDocumentAndKeepOnlyTheirChunk) {
  const std::string text = arena_hosts_json(3000);
  for (const auto& d : kArenaDecoders) {
    const std::size_t before = arena_ns::chunks_alive();
    Value kept_map, kept_list, copied;
    {
      Value doc = d.decode(text);
      List& hosts = doc.as_list_mut();
      kept_map = std::move(hosts[1234]);
      kept_list = hosts[2999].as_map().at("groups");
      copied = hosts[7];
    }
    // The document is gone; what was taken from it is whole and still usable.
    // (Each of the three may lie across the end of one chunk and the start of the next.)
    EXPECT_GE(arena_ns::chunks_alive(), before + 1) << d.name;
    EXPECT_LE(arena_ns::chunks_alive(), before + 6) << d.name;
    EXPECT_EQ(kept_map.as_map().at("id"), Value("client1234.site.example.org")) << d.name;
    EXPECT_EQ(json_encode(kept_list), "[\"a\",\"b\",[2999,{\"deep\":null}]]") << d.name;
    EXPECT_EQ(copied.as_map().at("n"), Value(7)) << d.name;
    // Changed in place: entries grow out of their block onto the heap.
    Map& m = kept_map.as_map_mut();
    for (int i = 0; i < 100; ++i) m.set("extra" + std::to_string(i), Value(i));
    EXPECT_EQ(m.size(), 107u) << d.name;
    EXPECT_EQ(m.at("extra99"), Value(99)) << d.name;
    EXPECT_EQ(m.at("n"), Value(1234)) << d.name;
    kept_map = kept_list = copied = Value();
    EXPECT_EQ(arena_ns::chunks_alive(), before) << d.name;
  }
}

// A long list dropped by its last holder lets go of its items looking ahead at those further
// on: a list that others still hold keeps every item, and items held elsewhere too stay whole.
TEST(ValueArena, ALongListDroppedSparesWhatOthersHold) {
  const std::string text = arena_hosts_json(3000);
  for (const auto& d : kArenaDecoders) {
    const std::size_t before = arena_ns::chunks_alive();
    Value doc = d.decode(text);
    const std::string whole = json_encode(doc);
    Value shared = doc;
    doc = Value();
    EXPECT_EQ(json_encode(shared), whole) << d.name;
    // Maps among other kinds, one of them also held outside the list.
    List mixed;
    for (int i = 0; i < 200; ++i) {
      switch (i % 4) {
        case 0:
          mixed.push_back(shared.as_list()[static_cast<std::size_t>(i)]);
          break;
        case 1:
          mixed.push_back(Value(std::string(60, 't')));
          break;
        case 2:
          mixed.push_back(Value::list({i, Value(Map())}));
          break;
        default:
          mixed.push_back(Value(i));
      }
    }
    Value outside = mixed[8];
    Value held(std::move(mixed));
    held = Value();
    EXPECT_EQ(outside.as_map().at("n"), Value(8)) << d.name;
    EXPECT_EQ(json_encode(outside), json_encode(shared.as_list()[8])) << d.name;
    shared = outside = Value();
    EXPECT_EQ(arena_ns::chunks_alive(), before) << d.name;
  }
}

TEST(ValueArena, ValuesOfOneDocumentDroppedInOtherThreads) {
  const std::string text = arena_hosts_json(4000);
  const std::size_t before = arena_ns::chunks_alive();
  for (int round = 0; round < 3; ++round) {
    Value doc = json_decode(text);
    List hosts = doc.as_list();  // shares every host with the document
    doc = Value();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&hosts, t] {
        for (std::size_t i = static_cast<std::size_t>(t); i < hosts.size(); i += 4) {
          Value host = std::move(hosts[i]);
          if (host.as_map().at("n").as_int() != static_cast<int64_t>(i)) std::abort();
        }
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(arena_ns::chunks_alive(), before);
}

TEST(ValueArena, ManyDocumentsOneAfterAnotherKeepNothing) {
  const std::string text = arena_hosts_json(1000);
  const std::size_t before = arena_ns::chunks_alive();
  const Value first = json_decode(text);
  const std::size_t with_one = arena_ns::chunks_alive();
  for (int i = 0; i < 50; ++i) {
    const Value v = i % 2 ? json_decode(text) : msgpack_decode(msgpack_encode(first));
    ASSERT_EQ(v, first) << i;
  }
  EXPECT_EQ(arena_ns::chunks_alive(), with_one);
  EXPECT_GT(with_one, before);
}

// A process that decodes large documents one after another keeps the memory of the last one
// for the next: decoded again, a document of the same size maps nothing new (its chunks and
// its large blocks, here a root list of megabytes, come from what the first one left). Larger
// than what the arena kept at most before it sized what it keeps by use (64 MiB).
TEST(ValueArena, ALargeDocumentDecodedAgainMapsNothingNew) {
  // Time stands still: nothing is given back at rest between the decodes.
  vemocommon::utils::ScopedClock still(std::make_shared<vemocommon::utils::ManualClock>());
  const std::string text = arena_hosts_json(80000);
  const std::string packed = msgpack_encode(json_decode(text));
  struct Case {
    const char* name;
    Value (*decode)(const std::string&);
    const std::string& input;
  };
  const Case cases[] = {
      {"json", [](const std::string& t) { return json_decode(t); }, text},
      {"msgpack", [](const std::string& t) { return msgpack_decode(t); }, packed},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const std::size_t before = arena_ns::mappings_made();
      {
        const Value v = c.decode(c.input);
        const List& hosts = v.as_list();
        ASSERT_EQ(hosts.size(), 80000u) << c.name;
        EXPECT_EQ(hosts[79999].as_map().at("n"), Value(79999)) << c.name << " " << round;
        EXPECT_EQ(hosts[5].as_map().at("groups").as_list()[2].as_list()[0], Value(5)) << c.name;
      }
      if (round == 0) {
        EXPECT_GT(arena_ns::spare_bytes(), std::size_t{64} << 20) << c.name;
      } else {
        EXPECT_EQ(arena_ns::mappings_made(), before) << c.name << ", decoded again " << round;
      }
    }
  }
}

// Moves the clock on a period at a time until the arena has given back all it kept (the
// trimmer's wait moves on with each advance, and it gives back one period after the last use);
// waits for that event, looking at the kept memory between advances.
void rest_until_nothing_is_kept(const vemocommon::utils::ManualClock& clock) {
  const auto real_start = std::chrono::steady_clock::now();
  while (arena_ns::spare_bytes() != 0 &&
         std::chrono::steady_clock::now() - real_start < std::chrono::seconds(30)) {
    clock.advance(vemocommon::utils::kSpareMemoryRest);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What the arena keeps goes back to the system once the process leaves it unused: memory not
// used for a whole period of the clock (a busy process keeps what it uses).
TEST(ValueArena, KeptMemoryGoesBackAtRest) {
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  const std::string text = arena_hosts_json(40000);
  EXPECT_EQ(json_decode(text).as_list().size(), 40000u);
  ASSERT_GT(arena_ns::spare_bytes(), std::size_t{8} << 20);
  rest_until_nothing_is_kept(*clock);
  EXPECT_EQ(arena_ns::spare_bytes(), 0u);
  // Given back to the system: the next document maps its memory again.
  const std::size_t before = arena_ns::mappings_made();
  EXPECT_EQ(json_decode(text).as_list().size(), 40000u);
  EXPECT_GT(arena_ns::mappings_made(), before);
}

// A block of megabytes may take a kept mapping up to twice its size; all of the mapping is
// kept again when the block goes (and goes back to the system at rest), not just the block's
// share of it.
TEST(ValueArena, ABlockInALargerKeptMappingKeepsAllOfIt) {
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  vemocommon::utils::watch_spare_memory();
  rest_until_nothing_is_kept(*clock);
  ASSERT_EQ(arena_ns::spare_bytes(), 0u);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  {
    List three;
    three.reserve(3 * kMiB / sizeof(Value));
    three.push_back(Value(3));
  }
  ASSERT_EQ(arena_ns::spare_bytes(), 4 * kMiB) << "a mapping of whole huge pages, kept";
  const std::size_t mapped = arena_ns::mappings_made();
  {
    List smaller;
    smaller.reserve(3 * kMiB / 2 / sizeof(Value));
    smaller.push_back(Value(1));
    EXPECT_EQ(arena_ns::spare_bytes(), 0u) << "the kept mapping taken";
    EXPECT_EQ(smaller[0], Value(1));
  }
  EXPECT_EQ(arena_ns::mappings_made(), mapped);
  EXPECT_EQ(arena_ns::spare_bytes(), 4 * kMiB);
}

TEST(ValueArena, DeeplyNestedAndWideDocuments) {
  // Nesting close to the readers' limits, inside a document large enough for an arena.
  std::string deep(900, '[');
  deep += "1";
  deep += std::string(900, ']');
  std::string doc = "[" + deep + "," + arena_hosts_json(400).substr(1);
  Value v = json_decode(doc);
  EXPECT_EQ(json_encode(v), doc);
  EXPECT_EQ(msgpack_decode(msgpack_encode(v)), v);
  // One object of many keys (the streaming reader's root object above 8 MiB, the plain
  // reader's below), with a repeated key: the last value wins at the first position.
  for (int keys : {20000, 450000}) {
    std::string wide = "{";
    for (int i = 0; i < keys; ++i)
      wide += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    wide += ",\"key5\":\"again\"}";
    const Value w = json_decode(wide);
    ASSERT_EQ(w.as_map().size(), static_cast<std::size_t>(keys)) << keys;
    EXPECT_EQ(w.as_map().at_index(5).first, "key5");
    EXPECT_EQ(w.as_map().at("key5"), Value("again"));
    EXPECT_EQ(w.as_map().at("key" + std::to_string(keys - 1)), Value::list({keys - 1}));
    EXPECT_EQ(msgpack_decode(msgpack_encode(w)), w) << keys;
  }
}

TEST(ValueArena, AFailedDecodeLeavesNoChunk) {
  const std::string packed = msgpack_encode(json_decode(arena_hosts_json(3000)));
  const std::size_t before = arena_ns::chunks_alive();
  // Cut short: every host but the last is built before the error is found.
  EXPECT_THROW(msgpack_decode(packed.substr(0, packed.size() - 1)), vemocommon::ValueError);
  EXPECT_EQ(arena_ns::chunks_alive(), before);
}

TEST(ValueArena, BlocksOfAnArenaInUseAndOfTheHeapMix) {
  const std::size_t before = arena_ns::chunks_alive();
  List outside = {Value("heap")};
  Value made;
  {
    arena_ns::DocumentArena arena(1 << 20);
    arena_ns::ArenaUse use(arena);
    List inside = {Value(1), Value(2)};
    inside.reserve(100000);  // larger than a chunk holds: from the heap
    inside.push_back(Value(3));
    Map m;
    m.set("list", Value(std::move(inside)));
    m.set("outside", Value(outside));
    made = Value(std::move(m));
    outside.push_back(Value("grown in an arena"));
  }
  EXPECT_EQ(json_encode(made), "{\"list\":[1,2,3],\"outside\":[\"heap\"]}");
  EXPECT_EQ(json_encode(Value(outside)), "[\"heap\",\"grown in an arena\"]");
  EXPECT_GE(arena_ns::chunks_alive(), before + 1);
  made = Value();
  outside.clear();
  outside.shrink_to_fit();
  EXPECT_EQ(arena_ns::chunks_alive(), before);
}

TEST(ValueText, CheckedUtf8MarkChangesNothingElse) {
  for (const std::string& s :
       {std::string(), std::string("abc"), std::string(38, 'x'), std::string(39, 'y'),
        std::string("Geb\xc3\xa4ude ") + std::string(60, 'z')}) {
    const Value marked = Value::utf8_text(s), plain(s);
    EXPECT_TRUE(marked.is_checked_utf8()) << s;
    EXPECT_FALSE(plain.is_checked_utf8()) << s;
    EXPECT_EQ(marked.as_text(), s);
    EXPECT_EQ(marked, plain) << s;
    EXPECT_EQ(marked.hash(), plain.hash()) << s;
    EXPECT_EQ(marked.compare(plain), 0) << s;
    EXPECT_EQ(marked.truthy(), !s.empty()) << s;
    EXPECT_EQ(marked.display(), plain.display()) << s;
    const Value copy = marked;
    EXPECT_TRUE(copy.is_checked_utf8()) << s;
    EXPECT_EQ(json_encode(marked), json_encode(plain)) << s;
    EXPECT_EQ(msgpack_encode(marked), msgpack_encode(plain)) << s;
  }
  EXPECT_FALSE(Value(5).is_checked_utf8());
}

TEST(ValueText, DecodersMarkTheirTextAndUncheckedTextIsStillChecked) {
  const std::string doc = "[\"\xc3\xa4\",\"" + std::string(50, 'a') + "\",{\"k\":\"v\"}]";
  const std::string big = arena_hosts_json(2000);
  for (const Value& v : {json_decode(doc), msgpack_decode(msgpack_encode(json_decode(doc))),
                         json_decode(big).as_list()[0].as_map().at("groups")}) {
    const List& l = v.as_list();
    EXPECT_TRUE(l[0].is_checked_utf8());
    EXPECT_TRUE(l[1].is_checked_utf8());
  }
  EXPECT_TRUE(json_decode(doc).as_list()[2].as_map().at("k").is_checked_utf8());
  EXPECT_TRUE(json_decode(big).as_list()[9].as_map().at("note").is_checked_utf8());
  // Text built in code is checked on the way out, as before.
  EXPECT_THROW(json_encode(Value("\xff")), vemocommon::ValueError);
  EXPECT_THROW(msgpack_encode(Value(std::string(60, 'a') + "\xc3")), vemocommon::ValueError);
}

TEST(JsonEncodeSize, OutputIsSizedOnceNotGrown) {
  // Grown step by step, the output's room would end anywhere up to twice its size; sized
  // first, it is what the estimate says: exact for text without escapes, integers and the
  // punctuation (but one comma too many a container, and `true` counted as long as `false`).
  for (int n : {1, 7, 300, 5000, 40000}) {
    List hosts;
    for (int i = 0; i < n; ++i)
      hosts.push_back(Value::map({{"id", "host" + std::to_string(i) + ".example.org"},
                                  {"n", i - 20},
                                  {"big", uint64_t{18446744073709551615u}},
                                  {"on", i % 2 == 0},
                                  {"tags", Value::list({"a", Value(), "Ã¤"})}}));
    const std::string out = json_encode(Value(std::move(hosts)));
    const std::size_t over = 3 * static_cast<std::size_t>(n) + 1;
    EXPECT_GE(out.capacity(), out.size()) << n;
    EXPECT_LE(out.capacity(), out.size() + over) << n;
    EXPECT_EQ(json_encode(json_decode(out)), out) << n;
  }
}

}  // namespace
