#include "vemocommon/package/repo_meta_msgpack.hpp"

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/repo_meta.hpp"
#include "vemocommon/utils/msgpack.hpp"
#include "vemocommon/utils/msgpack_wire.hpp"

namespace vemocommon::package {

namespace {

// What a package entry's field holds in a file this code wrote, each a kind the record keeps
// as it is read (so the entry needs no check beyond its bytes).
enum class RepoShape : uint8_t {
  Text,
  TextOrNull,
  Int,
  TextOrTextList,
  ZsyncUrl,       // null, text, or list of text or null
  Compatibility,  // null or a non-empty list (an empty one reads as null)
  ProductDependencies,
  PackageDependencies,
  Timestamp,  // null or the timestamp extension
};

struct RepoNestedField {
  std::string_view name;
  bool nullable;
};

struct RepoLayout {
  bool usable = false;
  std::vector<std::pair<std::string_view, RepoShape>> package;
  std::vector<RepoNestedField> product_dependency, package_dependency;
  const std::vector<std::string>* os_choices = nullptr;
  const std::vector<std::string>* arch_choices = nullptr;
};

// Text fields alone, each plain text (or null where it may be): a nested record whose fields
// are all such is read field by field.
bool plain_text_fields(const types::RecordSchema& schema, std::vector<RepoNestedField>& out) {
  using Kind = types::FieldType::Kind;
  for (const auto& f : schema.fields) {
    const auto& t = f.type;
    if (t.kind != Kind::Text || t.prepare || t.normalize || t.min_length || t.max_length ||
        t.pattern_check || f.wire_key() != f.name)
      return false;
    out.push_back({f.name, t.nullable});
  }
  return true;
}

// The layout is checked against the schemas once: a field added, renamed or moved there turns
// this reader off rather than letting it read an entry the generic way would read otherwise.
const RepoLayout& repo_layout() {
  static const RepoLayout layout = [] {
    using S = RepoShape;
    static constexpr std::pair<const char*, RepoShape> kExpected[] = {
        {"url", S::TextOrTextList},
        {"size", S::Int},
        {"md5_hash", S::Text},
        {"sha256_hash", S::Text},
        {"blake3_hash", S::Text},
        {"product_id", S::Text},
        {"product_version", S::Text},
        {"package_version", S::Text},
        {"name", S::TextOrNull},
        {"priority", S::Int},
        {"product_dependencies", S::ProductDependencies},
        {"package_dependencies", S::PackageDependencies},
        {"description", S::TextOrNull},
        {"compatibility", S::Compatibility},
        {"changelog_url", S::TextOrNull},
        {"release_notes_url", S::TextOrNull},
        {"icon_url", S::TextOrNull},
        {"zsync_url", S::ZsyncUrl},
        {"release_date", S::Timestamp},
    };
    RepoLayout l;
    const auto& fields = RepoMetaPackage::schema().fields;
    if (fields.size() != std::size(kExpected)) return l;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != kExpected[i].first || fields[i].wire_key() != fields[i].name) return l;
      l.package.emplace_back(fields[i].name, kExpected[i].second);
    }
    if (!plain_text_fields(RepoMetaProductDependency::schema(), l.product_dependency) ||
        !plain_text_fields(RepoMetaPackageDependency::schema(), l.package_dependency))
      return l;
    const auto& compat = RepoMetaPackageCompatibility::schema().fields;
    if (compat.size() != 2 || compat[0].name != "os" || compat[1].name != "arch") return l;
    l.os_choices = &compat[0].type.choices;
    l.arch_choices = &compat[1].type.choices;
    l.usable = true;
    return l;
  }();
  return layout;
}

// Every read returns false at the first byte that strays from the layout; the position is then
// of no further use (the whole read is abandoned).
class RepoMsgpackReader {
 public:
  explicit RepoMsgpackReader(std::string_view data, const RepoLayout& layout)
      : in_(data), l_(layout) {}

  bool collection(RepoMetaPackageCollection& c) {
    uint64_t n = 0;
    std::string_view s;
    if (!map(n) || n != 4 || !key("schema_version") || !text(s)) return false;
    c.schema_version = std::string(s);

    int64_t allowed = 0;
    if (!key("repository") || !map(n) || n != 2 || !key("name") || !text(s) ||
        !key("num_allowed_versions") || !integer(allowed))
      return false;
    c.repository =
        RepoMetaRepository(Map{{"name", Value(s)}, {"num_allowed_versions", Value(allowed)}});

    if (!key("metadata_files") || !array(n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t m = 0;
      Value type, urls;
      if (!map(m) || m != 2 || !key("type") || !text_value(type) || !key("urls") ||
          !text_list(urls, false))
        return false;
      c.metadata_files.emplace_back(Map{{"type", std::move(type)}, {"urls", std::move(urls)}});
    }

    if (!key("packages") || !map(n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view product;
      uint64_t versions = 0;
      if (!text(product) || !map(versions)) return false;
      RepoMetaVersions entries;
      for (uint64_t j = 0; j < versions; ++j) {
        std::string_view version;
        Map values;
        if (!text(version) || !package(values)) return false;
        entries.set(std::string(version), RepoMetaMsgpack::checked_package(std::move(values)));
      }
      c.packages.set(std::string(product), std::move(entries));
    }
    return in_.at_end();
  }

 private:
  bool nil() { return in_.nil(); }
  bool next_is_array() const { return in_.next_is_list(); }
  bool text(std::string_view& s) { return in_.text(s); }
  bool key(std::string_view expected) {
    std::string_view s;
    return in_.raw_text(s) && s == expected;
  }
  bool text_value(Value& v) {
    std::string_view s;
    if (!text(s)) return false;
    v = Value(s);
    return true;
  }
  bool map(uint64_t& n) { return in_.map_header(n); }
  bool array(uint64_t& n) { return in_.list_header(n); }
  // Beyond int64 the value stays unsigned, which the record refuses.
  bool integer(int64_t& i) { return in_.integer(i); }
  bool timestamp(Value& out) {
    int64_t us = 0;
    if (!in_.timestamp(us)) return false;
    out = Value(DateTime::from_epoch_microseconds(us, 0));
    return true;
  }

  bool text_list(Value& out, bool null_items) {
    uint64_t n = 0;
    if (!array(n)) return false;
    List items;
    items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      Value item;
      if (!(null_items && nil()) && !text_value(item)) return false;
      items.push_back(std::move(item));
    }
    out = Value(std::move(items));
    return true;
  }

  bool choice(const std::vector<std::string>& choices, Value& out) {
    std::string_view s;
    if (!text(s)) return false;
    for (const auto& c : choices)
      if (c == s) {
        out = Value(s);
        return true;
      }
    return false;
  }

  bool compatibility(Value& out) {
    uint64_t n = 0;
    if (!array(n) || n == 0) return false;
    List items;
    items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t m = 0;
      Value os, arch;
      if (!map(m) || m != 2 || !key("os") || !choice(*l_.os_choices, os) || !key("arch") ||
          !choice(*l_.arch_choices, arch))
        return false;
      items.push_back(Value(Map::from_entries({{"os", std::move(os)}, {"arch", std::move(arch)}})));
    }
    out = Value(std::move(items));
    return true;
  }

  bool dependencies(const std::vector<RepoNestedField>& fields, Value& out) {
    uint64_t n = 0;
    if (!array(n)) return false;
    List items;
    items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t m = 0;
      if (!map(m) || m != fields.size()) return false;
      std::vector<Map::Entry> entries;
      entries.reserve(m);
      for (const auto& f : fields) {
        Value v;
        if (!key(f.name) || (!(f.nullable && nil()) && !text_value(v))) return false;
        entries.emplace_back(std::string(f.name), std::move(v));
      }
      items.push_back(Value(Map::from_entries(std::move(entries))));
    }
    out = Value(std::move(items));
    return true;
  }

  bool field(RepoShape shape, Value& v) {
    switch (shape) {
      case RepoShape::Text:
        return text_value(v);
      case RepoShape::TextOrNull:
        return nil() || text_value(v);
      case RepoShape::Int: {
        int64_t i = 0;
        if (!integer(i)) return false;
        v = Value(i);
        return true;
      }
      case RepoShape::TextOrTextList:
        return next_is_array() ? text_list(v, false) : text_value(v);
      case RepoShape::ZsyncUrl:
        return nil() || (next_is_array() ? text_list(v, true) : text_value(v));
      case RepoShape::Compatibility:
        return nil() || compatibility(v);
      case RepoShape::ProductDependencies:
        return dependencies(l_.product_dependency, v);
      case RepoShape::PackageDependencies:
        return dependencies(l_.package_dependency, v);
      case RepoShape::Timestamp:
        return nil() || timestamp(v);
    }
    return false;
  }

  bool package(Map& out) {
    uint64_t n = 0;
    if (!map(n) || n != l_.package.size()) return false;
    std::vector<Map::Entry> entries;
    entries.reserve(n);
    for (const auto& [name, shape] : l_.package) {
      Value v;
      if (!key(name) || !field(shape, v)) return false;
      entries.emplace_back(std::string(name), std::move(v));
    }
    out = Map::from_entries(std::move(entries));
    return true;
  }

  utils::MsgpackCursor in_;
  const RepoLayout& l_;
};

// ---- writing ----

void put_repo_map(std::string& out, const Map& map);

// Containers here, scalars by the codec itself; date-times as the timestamp extension.
void put_repo_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::DateTime:
      out += utils::msgpack_encode(v, utils::MsgpackEncodeOptions{.datetime_as_timestamp = true});
      break;
    case Value::Kind::List:
      utils::msgpack_put_list_header(out, v.as_list().size());
      for (const auto& item : v.as_list()) put_repo_value(out, item);
      break;
    case Value::Kind::Map:
      put_repo_map(out, v.as_map());
      break;
    default:
      utils::msgpack_encode_to(out, v);
  }
}

void put_repo_map(std::string& out, const Map& map) {
  utils::msgpack_put_map_header(out, map.size());
  for (const auto& [key, item] : map) {
    utils::msgpack_put_text(out, key);
    put_repo_value(out, item);
  }
}

}  // namespace

RepoMetaPackage RepoMetaMsgpack::checked_package(Map&& values) {
  return RepoMetaPackage(RepoMetaPackage::schema(), std::move(values), RepoMetaPackage::Trusted{});
}

bool RepoMetaMsgpack::read(std::string_view data, RepoMetaPackageCollection& into) {
  const RepoLayout& layout = repo_layout();
  if (!layout.usable) return false;
  RepoMetaPackageCollection read;
  try {
    if (!RepoMsgpackReader(data, layout).collection(read)) return false;
  } catch (const Error&) {
    // (a record refusing what the layout let through: the generic way names it)
    return false;
  }
  into.schema_version = std::move(read.schema_version);
  into.repository = std::move(read.repository);
  into.metadata_files = std::move(read.metadata_files);
  into.packages = std::move(read.packages);
  return true;
}

void RepoMetaMsgpack::write(const RepoMetaPackageCollection& c, std::string& out,
                            const std::function<void(std::string_view)>& flush) {
  // Room up front spares the copies of a growing string; what is reserved and never written is
  // never touched either.
  constexpr std::size_t kPiece = std::size_t(1) << 18;
  out.reserve(out.size() + (flush ? 2 * kPiece : 4096 + 1024 * c.packages.size()));
  out += '\x84';
  utils::msgpack_put_text(out, "schema_version");
  utils::msgpack_put_text(out, c.schema_version);
  utils::msgpack_put_text(out, "repository");
  put_repo_map(out, c.repository.to_value(true));
  utils::msgpack_put_text(out, "metadata_files");
  utils::msgpack_put_list_header(out, c.metadata_files.size());
  for (const auto& f : c.metadata_files) put_repo_map(out, f.to_value(true));
  utils::msgpack_put_text(out, "packages");
  utils::msgpack_put_map_header(out, c.packages.size());
  for (const auto& [name, versions] : c.packages) {
    utils::msgpack_put_text(out, name);
    utils::msgpack_put_map_header(out, versions.size());
    for (const auto& [key, package] : versions) {
      utils::msgpack_put_text(out, key);
      // A package's values are its map form already (every field in order, nulls kept).
      put_repo_map(out, package.values());
    }
    if (flush && out.size() >= kPiece) {
      flush(out);
      out.clear();
    }
  }
  if (flush && !out.empty()) {
    flush(out);
    out.clear();
  }
}

}  // namespace vemocommon::package
