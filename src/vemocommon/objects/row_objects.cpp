#include "vemocommon/objects/row_objects.hpp"

#include <climits>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/objects/construction.hpp"
#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/spare_memory.hpp"

namespace vemocommon::objects {

namespace {
// A column no class of the family takes.
constexpr int kSkipColumn = INT_MIN;
// Rows made on the heap before a read counts as large and takes an arena: a short read's objects
// (kept perhaps for long, a few at a time) hold no chunk.
constexpr std::size_t kArenaFrom = 1024;
}  // namespace

struct RowObjects::Plan {
  const ClassInfo* cls = nullptr;
  // Per column: the constructor argument it binds, -1 for a name of the family this class does
  // not take (an error, as in fromHash), kSkipColumn for the rest.
  std::vector<int> slots;
  detail::CoercionMemo memo;
};

RowObjects::RowObjects(const ClassInfo& cls, std::vector<std::string> columns)
    : cls_(&cls), columns_(std::move(columns)), type_column_(Map::npos) {
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!seen.insert(columns_[i]).second || columns_[i] == "ident") through_map_ = true;
    if (columns_[i] == "type") type_column_ = i;
  }
  if (cls.hardware != HardwareKind::None) through_map_ = true;
}

RowObjects::~RowObjects() = default;

RowObjects::Plan& RowObjects::plan_of(const ClassInfo& cls) {
  for (auto& p : plans_)
    if (p->cls == &cls) return *p;
  auto plan = std::make_unique<Plan>();
  plan->cls = &cls;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const int* slot = i == type_column_ ? nullptr : cls.find_bind_slot(columns_[i]);
    plan->slots.push_back(slot ? *slot : kSkipColumn);
  }
  plan->memo.entries.resize(cls.steps.size() * detail::CoercionMemo::kWays);
  plans_.push_back(std::move(plan));
  return *plans_.back();
}

BaseObject RowObjects::make_from_map(std::span<Value> row) {
  Map map;
  map.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) map.set(columns_[i], std::move(row[i]));
  return BaseObject::fromHash(*cls_, map);
}

BaseObject RowObjects::make(std::span<Value> row) {
  if (row.size() != columns_.size())
    throw ValueError("Row of " + std::to_string(row.size()) + " values for " +
                     std::to_string(columns_.size()) + " columns");
  if (through_map_) return make_from_map(row);
  const ClassInfo* r = cls_;
  if (type_column_ != Map::npos) {
    const Value& type = row[type_column_];
    if (type.is_text() && type.as_text() != cls_->name)
      if (const ClassInfo* named = find_object_type(type.as_text())) r = named;
    if (r->hardware != HardwareKind::None) return make_from_map(row);
  }
  Plan& plan = plan_of(*r);
  detail::BoundArgs args(r->args.size());
  const std::span<const Value*> bound = args.view();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int slot = plan.slots[i];
    if (slot == kSkipColumn) continue;
    if (slot < 0) detail::bind_named(*r, bound, columns_[i], row[i]);  // raises
    bound[static_cast<std::size_t>(slot)] = &row[i];
  }
  return detail::construct_bound(*r, bound, &plan.memo);
}

ObjectPtr RowObjects::make_shared(std::span<Value> row) {
  if (!arena_) {
    if (++made_ <= kArenaFrom) return std::make_shared<BaseObject>(make(row));
    // Of unknown size but large: full chunks, cut from regions faulted in a chunk at a time.
    arena_ =
        std::make_unique<value_internal::DocumentArena>(std::numeric_limits<std::size_t>::max());
    utils::watch_spare_memory();
  }
  value_internal::ArenaUse use(*arena_);
  return std::allocate_shared<BaseObject>(value_internal::BlockAllocator<BaseObject>{}, make(row));
}

}  // namespace vemocommon::objects
