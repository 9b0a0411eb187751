// Builds the template boot store: our seed hive with the root "NewStoreRoot", then every key and
// value through hivex. Writes the hive to OUT_HIVE and the include file that the library
// carries (base64 of the gzip stream, one literal per line) to OUT_INC.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vemocommon/system/compression.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/build_info.hpp"
#include "vemosystem/hive.hpp"
#include "vemosystem/regf_writer.hpp"

namespace {

using vemosystem::Hive;

std::string le(uint64_t v, int width) {
  std::string out(width, '\0');
  for (int i = 0; i < width; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

Hive::RawValue sz(const std::string& name, const std::string& text) {
  return {name, Hive::REG_SZ, vemocommon::codecs::utf16le_encode(text) + std::string(2, '\0')};
}
Hive::RawValue dword(const std::string& name, uint32_t v) {
  return {name, Hive::REG_DWORD, le(v, 4)};
}
Hive::RawValue element_sz(const std::string& text) { return sz("Element", text); }
Hive::RawValue element_bool(bool v) {
  return {"Element", Hive::REG_BINARY, std::string(1, v ? '\x01' : '\0')};
}
Hive::RawValue element_int(uint64_t v) { return {"Element", Hive::REG_BINARY, le(v, 8)}; }
Hive::RawValue element_ints(const std::vector<uint64_t>& vs) {
  std::string data;
  for (uint64_t v : vs) data += le(v, 8);
  return {"Element", Hive::REG_BINARY, data};
}
Hive::RawValue element_objects(const std::vector<std::string>& ids) {
  std::string data;
  for (const auto& id : ids) data += vemocommon::codecs::utf16le_encode(id) + std::string(2, '\0');
  data += std::string(2, '\0');
  return {"Element", Hive::REG_MULTI_SZ, data};
}
// A partition device on an MBR disk, without options identifier (88 bytes).
Hive::RawValue element_mbr_partition(uint32_t signature, uint64_t offset) {
  std::string d(88, '\0');
  d[16] = 6;     // partition
  d[24] = 0x48;  // length of the device information
  d.replace(32, 8, le(offset, 8));
  d[52] = 0x01;  // MBR style
  d.replace(56, 4, le(signature, 4));
  return {"Element", Hive::REG_BINARY, d};
}

struct Element {
  uint32_t id;
  Hive::RawValue value;
};

void add_object(Hive& hive, Hive::Node objects, const std::string& id, uint32_t type,
                const std::vector<Element>& elements) {
  const Hive::Node object = hive.add_child(objects, id);
  const Hive::Node description = hive.add_child(object, "Description");
  hive.set_values(description, {dword("Type", type)});
  const Hive::Node keys = hive.add_child(object, "Elements");
  for (const auto& e : elements) {
    char name[16];
    std::snprintf(name, sizeof name, "%x", e.id);
    hive.set_values(hive.add_child(keys, name), {e.value});
  }
}

const char* const BOOTMGR = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
const char* const LOADER = "{3e8099ed-0999-11ec-9af5-2651b2ea4a87}";
const char* const RESUME = "{3e8099ec-0999-11ec-9af5-2651b2ea4a87}";
const char* const RECOVERY = "{3e8099eb-0999-11ec-9af5-2651b2ea4a87}";
const char* const GLOBAL = "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}";
const char* const BOOTLOADER = "{6efb52bf-1766-41db-a6b3-0ee5eff72bd7}";
const char* const RESUMELOADER = "{1afa9c49-16ab-4a5c-901b-212802da9460}";
const char* const DEBUGGER = "{4636856e-540f-4170-a130-a84776f4c654}";
const char* const EMS = "{0ce4991b-e6b3-4b16-b23c-5e0d9250e5d9}";
const char* const BADMEMORY = "{5189b25c-5558-4bf2-bca4-289b11bd29e2}";
const char* const HYPERVISOR = "{7ff607e0-4395-11db-b0de-0800200c9a66}";
const char* const MEMDIAG = "{b2721d73-1db4-4c62-bf78-c548a880142d}";

void fill(Hive& hive) {
  const Hive::Node root = hive.root();
  const Hive::Node description = hive.add_child(root, "Description");
  std::string guid_cache(24, '\0');
  for (int i = 0; i < 24; ++i) guid_cache[i] = static_cast<char>(0x10 + i);
  hive.set_values(description, {sz("KeyName", "BCD00000000"),
                                dword("System", 1),
                                dword("TreatAsSystem", 1),
                                {"GuidCache", Hive::REG_BINARY, guid_cache}});
  const Hive::Node objects = hive.add_child(root, "Objects");
  add_object(hive, objects, BOOTMGR, 0x10100002,
             {{0x11000001, element_mbr_partition(0, 0)},
              {0x12000004, element_sz("Windows Boot Manager")},
              {0x12000005, element_sz("de-DE")},
              {0x14000006, element_objects({GLOBAL})},
              {0x23000003, element_sz(LOADER)},
              {0x23000006, element_sz(RESUME)},
              {0x24000001, element_objects({LOADER})},
              {0x24000010, element_objects({MEMDIAG})},
              {0x25000004, element_int(30)},
              {0x26000005, element_bool(true)},
              {0x26000025, element_bool(true)}});
  add_object(hive, objects, LOADER, 0x10200003,
             {{0x11000001, element_mbr_partition(0, 0)},
              {0x12000002, element_sz("\\windows\\system32\\winload.exe")},
              {0x12000004, element_sz("Windows")},
              {0x12000005, element_sz("en-US")},
              {0x14000006, element_objects({BOOTLOADER})},
              {0x17000077, element_ints({0x15000075})},
              {0x21000001, element_mbr_partition(0, 0)},
              {0x22000002, element_sz("\\windows")},
              {0x23000003, element_sz(RESUME)},
              {0x25000020, element_int(0)},
              {0x250000c2, element_int(1)}});
  add_object(hive, objects, RECOVERY, 0x30000000,
             {{0x12000004, element_sz("Windows Recovery")},
              {0x31000003, element_mbr_partition(0xe82386dd, 525336576)},
              {0x32000004, element_sz("\\Recovery\\WindowsRE\\boot.sdi")}});
  add_object(hive, objects, RESUMELOADER, 0x20200004, {{0x14000006, element_objects({GLOBAL})}});
  add_object(hive, objects, BOOTLOADER, 0x20200003,
             {{0x14000006, element_objects({GLOBAL, HYPERVISOR})}});
  add_object(hive, objects, GLOBAL, 0x20100000,
             {{0x14000006, element_objects({DEBUGGER, EMS, BADMEMORY})}});
  add_object(hive, objects, DEBUGGER, 0x20100000, {{0x15000011, element_int(4)}});
  add_object(hive, objects, EMS, 0x20100000, {{0x16000020, element_bool(false)}});
  add_object(hive, objects, BADMEMORY, 0x20100000, {});
  add_object(hive, objects, HYPERVISOR, 0x20200003,
             {{0x250000f3, element_int(0)},
              {0x250000f4, element_int(1)},
              {0x250000f5, element_int(115200)}});
}

constexpr const char* PROG = "vemo-bcd-template";
constexpr const char* USAGE = "usage: vemo-bcd-template [-h] [--version] OUT_HIVE OUT_INC\n";

// The help starts with the one usage that a mistake shows too, so CLI11's own is left out.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override { return ""; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string hive_file, include_file;
  CLI::App app{
      "Builds the template boot store from scratch: the hive goes to OUT_HIVE, and to OUT_INC\n"
      "the include file that the library carries (base64 of the gzip stream, one literal per "
      "line).",
      PROG};
  app.formatter(std::make_shared<HelpFormatter>());
  app.add_option("OUT_HIVE", hive_file, "The hive file to write.")->required()->type_name("");
  app.add_option("OUT_INC", include_file, "The include file to write.")->required()->type_name("");
  app.set_version_flag("--version", vemocommon::utils::vemo_version(),
                       "Show the version and exit.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << USAGE << "\n" << app.help("", CLI::AppFormatMode::Normal);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // CLI11 finds an operand missing before it looks at what it could not place, yet an unknown
    // option is the mistake to name: the operand is often missing only because of it. Its
    // message joins the words back to front, so they are handed over reversed to read as typed.
    const std::vector<std::string> unexpected = app.remaining(false);
    const std::string what =
        unexpected.empty() ? e.what()
                           : CLI::ExtrasError({unexpected.rbegin(), unexpected.rend()}).what();
    std::cerr << USAGE << PROG << ": error: " << what << "\n";
    return 2;
  }
  try {
    {
      std::ofstream seed(hive_file, std::ios::binary | std::ios::trunc);
      seed << vemosystem::make_seed_hive("NewStoreRoot", "BCD");
    }
    {
      Hive hive(hive_file, true);
      fill(hive);
      hive.commit();
    }
    std::ifstream in(hive_file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text =
        vemocommon::utils::base64_encode(vemocommon::system::compress_data(bytes.str(), "gzip"));
    std::ofstream inc(include_file, std::ios::trunc);
    for (std::size_t i = 0; i < text.size(); i += 76)
      inc << "    \"" << text.substr(i, 76) << "\"\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
