#include "vemosystem/regf_writer.hpp"

#include <cstdint>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemosystem {

namespace {

constexpr std::size_t REGF_BASE_BLOCK = 0x1000;
constexpr std::size_t REGF_HBIN_SIZE = 0x1000;
constexpr std::size_t REGF_HBIN_HEADER = 0x20;

void regf_put16(std::string& b, std::size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xff);
  b[off + 1] = static_cast<char>(v >> 8);
}
void regf_put32(std::string& b, std::size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A self-relative security descriptor: owner and group Administrators, a DACL granting
// KEY_ALL_ACCESS to Administrators and SYSTEM and KEY_READ to Everyone.
std::string regf_security_descriptor() {
  auto sid = [](uint8_t authority, std::initializer_list<uint32_t> subs) {
    std::string s(8 + 4 * subs.size(), '\0');
    s[0] = 1;
    s[1] = static_cast<char>(subs.size());
    s[7] = static_cast<char>(authority);
    std::size_t off = 8;
    for (uint32_t sub : subs) {
      regf_put32(s, off, sub);
      off += 4;
    }
    return s;
  };
  const std::string admins = sid(5, {32, 544});
  const std::string system = sid(5, {18});
  const std::string everyone = sid(1, {0});
  auto ace = [](uint32_t mask, const std::string& who) {
    std::string a(8, '\0');
    a[0] = 0;     // access allowed
    a[1] = 0x02;  // inherited by subkeys
    regf_put16(a, 2, static_cast<uint16_t>(8 + who.size()));
    regf_put32(a, 4, mask);
    return a + who;
  };
  const std::string aces = ace(0xF003F, admins) + ace(0xF003F, system) + ace(0x20019, everyone);
  std::string acl(8, '\0');
  acl[0] = 2;
  regf_put16(acl, 2, static_cast<uint16_t>(8 + aces.size()));
  regf_put16(acl, 4, 3);
  acl += aces;

  std::string sd(20, '\0');
  sd[0] = 1;
  regf_put16(sd, 2, 0x8004);  // self-relative, DACL present
  const uint32_t owner = 20;
  const uint32_t group = owner + static_cast<uint32_t>(admins.size());
  const uint32_t dacl = group + static_cast<uint32_t>(admins.size());
  regf_put32(sd, 4, owner);
  regf_put32(sd, 8, group);
  regf_put32(sd, 16, dacl);
  return sd + admins + admins + acl;
}

std::size_t regf_cell_size(std::size_t payload) { return (payload + 4 + 7) & ~std::size_t{7}; }

}  // namespace

uint32_t regf_header_checksum(std::string_view base_block) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < 0x1fc; i += 4) {
    sum ^= static_cast<uint32_t>(static_cast<uint8_t>(base_block[i])) |
           static_cast<uint32_t>(static_cast<uint8_t>(base_block[i + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(base_block[i + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(base_block[i + 3])) << 24;
  }
  if (sum == 0xffffffff) return 0xfffffffe;
  if (sum == 0) return 1;
  return sum;
}

std::string make_seed_hive(std::string_view root_name, std::string_view file_name) {
  if (root_name.empty() || root_name.size() > 255)
    throw vemocommon::ValueError("Invalid root key name");
  for (char c : root_name)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '\\')
      throw vemocommon::ValueError("Invalid root key name");

  std::string hive(REGF_BASE_BLOCK + REGF_HBIN_SIZE, '\0');
  // Offsets of cells are counted from the first hive bin.
  const std::size_t nk_off = REGF_HBIN_HEADER;
  const std::size_t nk_size = regf_cell_size(0x4c + root_name.size());
  const std::size_t sk_off = nk_off + nk_size;
  const std::string sd = regf_security_descriptor();
  const std::size_t sk_size = regf_cell_size(0x14 + sd.size());
  const std::size_t free_off = sk_off + sk_size;

  // Base block.
  hive.replace(0, 4, "regf");
  regf_put32(hive, 0x04, 1);  // both sequence numbers equal: the hive is consistent
  regf_put32(hive, 0x08, 1);
  regf_put32(hive, 0x14, 1);  // format 1.3
  regf_put32(hive, 0x18, 3);
  regf_put32(hive, 0x1c, 0);  // primary file
  regf_put32(hive, 0x20, 1);
  regf_put32(hive, 0x24, static_cast<uint32_t>(nk_off));
  regf_put32(hive, 0x28, static_cast<uint32_t>(REGF_HBIN_SIZE));
  regf_put32(hive, 0x2c, 1);
  for (std::size_t i = 0; i < file_name.size() && i < 31; ++i) hive[0x30 + 2 * i] = file_name[i];
  regf_put32(hive, 0x1fc, regf_header_checksum(std::string_view(hive).substr(0, REGF_BASE_BLOCK)));

  // The one hive bin.
  const std::size_t bin = REGF_BASE_BLOCK;
  hive.replace(bin, 4, "hbin");
  regf_put32(hive, bin + 0x04, 0);
  regf_put32(hive, bin + 0x08, static_cast<uint32_t>(REGF_HBIN_SIZE));

  // Root key (nk): an allocated cell has a negative size.
  std::size_t c = bin + nk_off;
  regf_put32(hive, c, static_cast<uint32_t>(-static_cast<int32_t>(nk_size)));
  hive.replace(c + 4, 2, "nk");
  regf_put16(hive, c + 6, 0x2c);               // hive entry, not deletable, ASCII name
  regf_put32(hive, c + 4 + 0x10, 0xffffffff);  // no parent
  regf_put32(hive, c + 4 + 0x1c, 0xffffffff);  // no subkey lists
  regf_put32(hive, c + 4 + 0x20, 0xffffffff);
  regf_put32(hive, c + 4 + 0x28, 0xffffffff);  // no value list
  regf_put32(hive, c + 4 + 0x2c, static_cast<uint32_t>(sk_off));
  regf_put32(hive, c + 4 + 0x30, 0xffffffff);  // no class name
  regf_put16(hive, c + 4 + 0x48, static_cast<uint16_t>(root_name.size()));
  hive.replace(c + 4 + 0x4c, root_name.size(), root_name);

  // Security cell: the only one, so its list links point to itself.
  c = bin + sk_off;
  regf_put32(hive, c, static_cast<uint32_t>(-static_cast<int32_t>(sk_size)));
  hive.replace(c + 4, 2, "sk");
  regf_put32(hive, c + 4 + 0x04, static_cast<uint32_t>(sk_off));
  regf_put32(hive, c + 4 + 0x08, static_cast<uint32_t>(sk_off));
  regf_put32(hive, c + 4 + 0x0c, 1);
  regf_put32(hive, c + 4 + 0x10, static_cast<uint32_t>(sd.size()));
  hive.replace(c + 4 + 0x14, sd.size(), sd);

  // The rest of the bin is one free cell.
  regf_put32(hive, bin + free_off, static_cast<uint32_t>(REGF_HBIN_SIZE - free_off));
  return hive;
}

}  // namespace vemosystem
