#include "vemosystem/hive.hpp"

#include <hivex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemosystem {

namespace {

// A value's type is whatever number the file holds, most of them outside hivex's enumeration:
// it crosses the C interface as bytes and is never held in (or loaded from) the enum type.
static_assert(sizeof(hive_type) == sizeof(uint32_t));
uint32_t hive_type_number(const hive_type& t) {
  uint32_t n = 0;
  std::memcpy(&n, &t, sizeof n);
  return n;
}
void hive_set_type(hive_type& t, uint32_t n) { std::memcpy(&t, &n, sizeof n); }

struct HiveFree {
  void operator()(void* p) const { std::free(p); }
};

std::vector<hive_set_value> hive_set_values(const std::vector<Hive::RawValue>& values) {
  std::vector<hive_set_value> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    hive_set_value sv;
    sv.key = const_cast<char*>(v.name.c_str());
    hive_set_type(sv.t, v.type);
    sv.len = v.data.size();
    sv.value = const_cast<char*>(v.data.data());
    out.push_back(sv);
  }
  return out;
}

}  // namespace

Hive::Hive(const std::string& filename, bool write) : filename_(filename) {
  h_ = hivex_open(filename.c_str(), write ? HIVEX_OPEN_WRITE : 0);
  if (!h_) vemocommon::OSError::raise_from_errno(errno ? errno : EINVAL, filename);
}

Hive::~Hive() {
  if (h_) hivex_close(h_);
}

void Hive::fail(const char* what) const {
  const int err = errno ? errno : EINVAL;
  vemocommon::OSError::raise_from_errno(err, std::string(what) + " in " + filename_);
}

Hive::Node Hive::root() const {
  errno = 0;
  const hive_node_h r = hivex_root(h_);
  if (!r) fail("no root key");
  return r;
}

std::optional<Hive::Node> Hive::child(Node node, const std::string& name) const {
  errno = 0;
  const hive_node_h c = hivex_node_get_child(h_, node, name.c_str());
  if (c) return c;
  if (errno) fail("cannot read subkeys");
  return std::nullopt;
}

std::vector<Hive::Node> Hive::children(Node node) const {
  errno = 0;
  std::unique_ptr<hive_node_h, HiveFree> list(hivex_node_children(h_, node));
  if (!list) fail("cannot read subkeys");
  std::vector<Node> out;
  for (hive_node_h* p = list.get(); *p; ++p) out.push_back(*p);
  return out;
}

std::string Hive::node_name(Node node) const {
  errno = 0;
  std::unique_ptr<char, HiveFree> name(hivex_node_name(h_, node));
  if (!name) fail("cannot read key name");
  return name.get();
}

std::vector<Hive::ValueHandle> Hive::values(Node node) const {
  errno = 0;
  std::unique_ptr<hive_value_h, HiveFree> list(hivex_node_values(h_, node));
  if (!list) fail("cannot read values");
  std::vector<ValueHandle> out;
  for (hive_value_h* p = list.get(); *p; ++p) out.push_back(*p);
  return out;
}

std::string Hive::value_name(ValueHandle value) const {
  errno = 0;
  std::unique_ptr<char, HiveFree> key(hivex_value_key(h_, value));
  if (!key) fail("cannot read value name");
  return key.get();
}

uint32_t Hive::value_type(ValueHandle value) const {
  hive_type t;
  hive_set_type(t, 0);
  size_t len = 0;
  errno = 0;
  if (hivex_value_type(h_, value, &t, &len) != 0) fail("cannot read value type");
  return hive_type_number(t);
}

std::string Hive::value_data(ValueHandle value) const {
  hive_type t;
  size_t len = 0;
  errno = 0;
  std::unique_ptr<char, HiveFree> data(hivex_value_value(h_, value, &t, &len));
  if (!data) fail("cannot read value data");
  return std::string(data.get(), len);
}

std::string Hive::value_string(ValueHandle value) const {
  errno = 0;
  std::unique_ptr<char, HiveFree> text(hivex_value_string(h_, value));
  if (!text) fail("cannot read string value");
  return text.get();
}

int32_t Hive::value_dword(ValueHandle value) const {
  errno = 0;
  const int32_t v = hivex_value_dword(h_, value);
  if (v == -1 && errno) fail("cannot read DWORD value");
  return v;
}

Hive::Node Hive::add_child(Node parent, const std::string& name) {
  errno = 0;
  const hive_node_h c = hivex_node_add_child(h_, parent, name.c_str());
  if (!c) fail("cannot add key");
  return c;
}

void Hive::set_value(Node node, const RawValue& value) {
  hive_set_value sv;
  sv.key = const_cast<char*>(value.name.c_str());
  hive_set_type(sv.t, value.type);
  sv.len = value.data.size();
  sv.value = const_cast<char*>(value.data.data());
  errno = 0;
  if (hivex_node_set_value(h_, node, &sv, 0) != 0) fail("cannot set value");
}

void Hive::set_values(Node node, const std::vector<RawValue>& values) {
  auto sv = hive_set_values(values);
  errno = 0;
  if (hivex_node_set_values(h_, node, sv.size(), sv.data(), 0) != 0) fail("cannot set values");
}

void Hive::delete_child(Node node) {
  errno = 0;
  if (hivex_node_delete_child(h_, node) != 0) fail("cannot delete key");
}

void Hive::commit(const std::string& filename) {
  errno = 0;
  if (hivex_commit(h_, filename.empty() ? nullptr : filename.c_str(), 0) != 0)
    fail("cannot write hive");
}

}  // namespace vemosystem
