// dhcpd.conf as a tree of blocks and statements that remembers the line each item came from, so
// that a rewrite keeps untouched lines in their place, order and comments. The model stands
// alone (built and written without a file); DHCPDConfFile binds it to a locked text file and
// keeps one host declaration per managed client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/Util/File/file.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::File {

class DHCPDConf_Block;

class DHCPDConf_Component {
 public:
  DHCPDConf_Component(int64_t startLine, const std::shared_ptr<DHCPDConf_Block>& parentBlock);
  virtual ~DHCPDConf_Component() = default;
  DHCPDConf_Component(const DHCPDConf_Component&) = delete;
  DHCPDConf_Component& operator=(const DHCPDConf_Component&) = delete;

  // -1 for an item made by the program.
  int64_t startLine;
  int64_t endLine;
  // Held weakly: a block owns its items, an item only points back.
  std::weak_ptr<DHCPDConf_Block> parentBlock;

  std::shared_ptr<DHCPDConf_Block> getParentBlock() const { return parentBlock.lock(); }
  // One tab per block between the item and the global block.
  std::string getShifting() const;
  std::string asText() const;
  // Appends asText() to `out` (a block writes its whole subtree into one buffer).
  void writeText(std::string& out) const { writeShifted(out, getShifting()); }
  virtual const char* className() const { return "DHCPDConf_Component"; }
  // "<Class(start, end)>", as messages name an item.
  std::string str() const;

  // The kinds that the host look-ups walk over, told apart without a cast that asks the type
  // system (the walk passes every host for each host added).
  enum class Kind : unsigned char { Other, Parameter, Comment, Block };
  Kind kind() const { return kind_; }

 protected:
  friend class DHCPDConf_Block;
  // writeText with the item's indentation known (a block hands its own down to its items
  // rather than have each of them climb the tree for it).
  virtual void writeShifted(std::string& out, std::string_view shifting) const;
  Kind kind_ = Kind::Other;
};

class DHCPDConf_Parameter : public DHCPDConf_Component {
 public:
  // yes/true/on and no/false/off (any case) become booleans; numbers become their text; other
  // kinds raise ValueError.
  DHCPDConf_Parameter(int64_t startLine, const std::shared_ptr<DHCPDConf_Block>& parentBlock,
                      std::string key, const vemocommon::Value& value);
  std::string key;
  // Text or boolean.
  vemocommon::Value value;
  const char* className() const override { return "DHCPDConf_Parameter"; }
  vemocommon::Map asHash() const;

 protected:
  void writeShifted(std::string& out, std::string_view shifting) const override;
};

class DHCPDConf_Option : public DHCPDConf_Component {
 public:
  DHCPDConf_Option(int64_t startLine, const std::shared_ptr<DHCPDConf_Block>& parentBlock,
                   std::string key, std::vector<std::string> value);
  std::string key;
  std::vector<std::string> value;
  const char* className() const override { return "DHCPDConf_Option"; }
  vemocommon::Map asHash() const;

 protected:
  void writeShifted(std::string& out, std::string_view shifting) const override;
};

class DHCPDConf_Comment : public DHCPDConf_Component {
 public:
  DHCPDConf_Comment(int64_t startLine, const std::shared_ptr<DHCPDConf_Block>& parentBlock,
                    std::string text);
  std::string text;
  const char* className() const override { return "DHCPDConf_Comment"; }

 protected:
  void writeShifted(std::string& out, std::string_view shifting) const override;
};

class DHCPDConf_EmptyLine : public DHCPDConf_Component {
 public:
  using DHCPDConf_Component::DHCPDConf_Component;
  const char* className() const override { return "DHCPDConf_EmptyLine"; }
};

class DHCPDConf_Block : public DHCPDConf_Component {
 public:
  using ComponentPtr = std::shared_ptr<DHCPDConf_Component>;
  DHCPDConf_Block(int64_t startLine, const std::shared_ptr<DHCPDConf_Block>& parentBlock,
                  std::string type, std::vector<std::string> settings = {});

  std::string type;
  std::vector<std::string> settings;
  std::vector<ComponentPtr> components;
  std::map<int64_t, std::vector<ComponentPtr>> lineRefs;

  const std::vector<ComponentPtr>& getComponents() const { return components; }
  void addComponent(const ComponentPtr& component);
  // BackendMissingDataError "Component '<item>' not found" for an item this block does not hold.
  void removeComponent(const DHCPDConf_Component* component);
  void removeComponents();

  // `inherit` climbs through the ancestors up to and including the first one of that type.
  vemocommon::Map getOptions_hash(const std::optional<std::string>& inherit = std::nullopt) const;
  std::vector<std::shared_ptr<DHCPDConf_Option>> getOptions(
      const std::optional<std::string>& inherit = std::nullopt) const;
  vemocommon::Map getParameters_hash(
      const std::optional<std::string>& inherit = std::nullopt) const;
  std::vector<std::shared_ptr<DHCPDConf_Parameter>> getParameters(
      const std::optional<std::string>& inherit = std::nullopt) const;
  // Child blocks of that type; recursive results are in document order.
  std::vector<std::shared_ptr<DHCPDConf_Block>> getBlocks(const std::string& type,
                                                          bool recursive = false) const;

  const char* className() const override { return "DHCPDConf_Block"; }

 protected:
  void writeShifted(std::string& out, std::string_view shifting) const override;
  // The items, where `shifting` is the block's own indentation.
  void writeBody(std::string& out, std::string_view shifting) const;
};

class DHCPDConf_GlobalBlock : public DHCPDConf_Block {
 public:
  DHCPDConf_GlobalBlock();
  const char* className() const override { return "DHCPDConf_GlobalBlock"; }

 protected:
  void writeShifted(std::string& out, std::string_view shifting) const override;
};

// The tree of the given lines (each with its line end). ValueError "Parse error in line <n>:
// ..." for a "}" without an open block, a "{" without a header, "option" without a name and
// blocks nested more than 256 deep.
std::shared_ptr<DHCPDConf_GlobalBlock> parseDHCPDConf(const std::vector<std::string>& lines);
// The same over a whole text, cut into lines as the file reader does.
std::shared_ptr<DHCPDConf_GlobalBlock> parseDHCPDConfText(std::string_view text);

class DHCPDConfFile : public TextFile {
 public:
  explicit DHCPDConfFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  // The tree of the last parse (null before one).
  std::shared_ptr<DHCPDConf_GlobalBlock> getGlobalBlock() const { return globalBlock_; }
  // The file, or the given lines when there are any; replaces the whole tree.
  void parse(const std::vector<std::string>& lines = {});
  // ValueError "Got no data to write" before a parse.
  void generate();
  bool isParsed() const { return parsed_; }

  // BackendBadValueError for a clash with another host's fixed or hardware address, and for a
  // value that would end the statement or open or close a block in the written file.
  void addHost(const vemocommon::Value& hostname, const vemocommon::Value& hardwareAddress,
               const vemocommon::Value& ipAddress, const vemocommon::Value& fixedAddress,
               const vemocommon::Value& parameters = {});
  // The host's own parameters, or null when it is not declared.
  vemocommon::Value getHost(const vemocommon::Value& hostname);
  void deleteHost(const vemocommon::Value& hostname);
  void modifyHost(const vemocommon::Value& hostname, const vemocommon::Value& parameters);

 private:
  void ensureParsed();
  std::shared_ptr<DHCPDConf_GlobalBlock> globalBlock_;
  bool parsed_ = false;
  // The size of the text last read, what a rewrite will be about as long as.
  std::size_t readSize_ = 0;
};

namespace dhcpd_detail {

// The block's own parameter items, without building a map (the host look-ups pass every host).
template <typename Fn>
void dhcpd_each_parameter(const DHCPDConf_Block& block, Fn&& fn) {
  for (const auto& c : block.components)
    if (c->kind() == DHCPDConf_Component::Kind::Parameter)
      fn(static_cast<const DHCPDConf_Parameter&>(*c));
}

}  // namespace dhcpd_detail

}  // namespace VEMO::Util::File
