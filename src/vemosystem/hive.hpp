// An open registry hive file, edited through libhivex. Keeps hivex's header out of the headers
// of its users; node and value handles are hivex's offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct hive_h;

namespace vemosystem {

class Hive {
 public:
  using Node = std::size_t;
  using ValueHandle = std::size_t;

  // Registry value types this system reads or writes.
  static constexpr uint32_t REG_SZ = 1;
  static constexpr uint32_t REG_EXPAND_SZ = 2;
  static constexpr uint32_t REG_BINARY = 3;
  static constexpr uint32_t REG_DWORD = 4;
  static constexpr uint32_t REG_MULTI_SZ = 7;
  static constexpr uint32_t REG_QWORD = 11;

  struct RawValue {
    std::string name;
    uint32_t type = 0;
    std::string data;
  };

  // Opens the file; failures (a missing file, a file that is no hive) raise the OSError of
  // hivex's errno with the file name.
  Hive(const std::string& filename, bool write);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  Node root() const;
  // The child of that name (compared as hivex does, without regard to case), or nullopt.
  std::optional<Node> child(Node node, const std::string& name) const;
  std::vector<Node> children(Node node) const;
  std::string node_name(Node node) const;
  std::vector<ValueHandle> values(Node node) const;
  std::string value_name(ValueHandle value) const;
  uint32_t value_type(ValueHandle value) const;
  std::string value_data(ValueHandle value) const;
  // A string value (type 1 or 2) as UTF-8, up to its first zero character.
  std::string value_string(ValueHandle value) const;
  int32_t value_dword(ValueHandle value) const;

  Node add_child(Node parent, const std::string& name);
  // Sets one value, replacing a value of the same name.
  void set_value(Node node, const RawValue& value);
  // Replaces every value of the key, in the order given.
  void set_values(Node node, const std::vector<RawValue>& values);
  void delete_child(Node node);
  // Writes the hive (to its own file when `filename` is empty).
  void commit(const std::string& filename = {});

 private:
  [[noreturn]] void fail(const char* what) const;
  ::hive_h* h_ = nullptr;
  std::string filename_;
};

}  // namespace vemosystem
