#include "vemoagent/python/model_schema.hpp"

#include <cmath>
#include <deque>
#include <string>

#include "vemocommon/types/python/convert.hpp"
#include "vemocommon/types/value.hpp"

namespace vemoagent::python {

namespace py = pybind11;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::python::from_python;
using vemocommon::types::Field;
using vemocommon::types::FieldType;
using vemocommon::types::RecordSchema;

namespace {

struct SchemaHolder {
  RecordSchema root;
  std::deque<RecordSchema> nested;  // stable addresses for the fields that point at them
};

std::string text_of(py::handle d, const char* key) {
  py::object v = py::reinterpret_borrow<py::dict>(d).attr("get")(key);
  return v.is_none() ? std::string() : py::str(v).cast<std::string>();
}

std::optional<double> number_of(py::handle d, const char* key) {
  py::object v = py::reinterpret_borrow<py::dict>(d).attr("get")(key);
  if (v.is_none()) return std::nullopt;
  return v.cast<double>();
}

std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return py::str(py::float_(v)).cast<std::string>();
}

// Strict bounds and bounds the integer range of the record layer cannot hold are checked here.
FieldType with_limits(FieldType t, py::handle d) {
  const auto ge = number_of(d, "ge"), le = number_of(d, "le");
  const auto gt = number_of(d, "gt"), lt = number_of(d, "lt");
  auto integral = [](std::optional<double> v) { return v && std::floor(*v) == *v; };
  std::optional<int64_t> min, max;
  if (integral(ge)) min = static_cast<int64_t>(*ge);
  if (integral(le)) max = static_cast<int64_t>(*le);
  if (t.kind == FieldType::Kind::Int) {
    if (integral(gt)) min = static_cast<int64_t>(*gt) + 1;
    if (integral(lt)) max = static_cast<int64_t>(*lt) - 1;
  }
  if (min || max) t = t.with_range(min, max);
  const bool rest = (ge && !integral(ge)) || (le && !integral(le)) ||
                    (t.kind != FieldType::Kind::Int && (gt || lt));
  if (rest)
    t = t.with_normalize([ge, le, gt, lt](const Value& v) {
      if (!v.is_number()) return v;
      const double x = v.as_float();
      if (gt && !(x > *gt)) throw ValueError("Input should be greater than " + number_text(*gt));
      if (lt && !(x < *lt)) throw ValueError("Input should be less than " + number_text(*lt));
      if (ge && !(x >= *ge))
        throw ValueError("Input should be greater than or equal to " + number_text(*ge));
      if (le && !(x <= *le))
        throw ValueError("Input should be less than or equal to " + number_text(*le));
      return v;
    });
  return t;
}

RecordSchema build(py::handle description, SchemaHolder& holder);

FieldType type_of(py::handle d, SchemaHolder& holder) {
  const std::string kind = text_of(d, "kind");
  FieldType t;
  if (kind == "bool") {
    t = FieldType::boolean();
  } else if (kind == "int") {
    t = FieldType::integer();
  } else if (kind == "float") {
    t = FieldType::number();
  } else if (kind == "text") {
    t = FieldType::text();
  } else if (kind == "list") {
    t = FieldType::list_of(type_of(d["item"], holder));
  } else if (kind == "map") {
    t = FieldType::map_of(type_of(d["item"], holder));
  } else if (kind == "record") {
    holder.nested.push_back(build(d["record"], holder));
    t = FieldType::record_of(holder.nested.back());
  } else if (kind == "choice") {
    t = FieldType::choice(text_of(d, "choice_name"), d["choices"].cast<std::vector<std::string>>());
  } else {
    t = FieldType::any();
  }
  if (const auto format = text_of(d, "format"); !format.empty()) t = t.with_format(format);
  if (py::bool_(d["secret"])) t = t.as_secret();
  t = with_limits(t, d);
  if (py::bool_(d["nullable"])) t = t.or_null();
  return t;
}

RecordSchema build(py::handle description, SchemaHolder& holder) {
  RecordSchema r;
  r.name = text_of(description, "name");
  r.description = text_of(description, "description");
  for (auto f : description["fields"]) {
    Field field;
    field.name = text_of(f, "name");
    field.type = type_of(f["type"], holder);
    field.description = text_of(f, "description");
    if (const auto alias = text_of(f, "alias"); !alias.empty()) field.aliases.push_back(alias);
    if (py::bool_(f["has_default"]))
      field.make_default = vemocommon::types::constant(from_python(f["default"]));
    r.fields.push_back(std::move(field));
  }
  return r;
}

}  // namespace

std::shared_ptr<const RecordSchema> schema_from_model(py::handle description) {
  auto holder = std::make_shared<SchemaHolder>();
  holder->root = build(description, *holder);
  return std::shared_ptr<const RecordSchema>(holder, &holder->root);
}

}  // namespace vemoagent::python
