#include "vemocommon/types/python/convert.hpp"

#include <Python.h>

#include <string>

namespace vemocommon::python {

namespace py = pybind11;

namespace {

struct DateTimeTypes {
  py::object datetime, timezone, timedelta;
};

const DateTimeTypes& datetime_types() {
  // Held for the life of the interpreter, which outlives every caller.
  static const auto* types = [] {
    auto m = py::module_::import("datetime");
    return new DateTimeTypes{m.attr("datetime"), m.attr("timezone"), m.attr("timedelta")};
  }();
  return *types;
}

[[noreturn]] void type_error(py::handle object) {
  throw py::type_error("Object of type " +
                       py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>() +
                       " cannot be converted to a value");
}

}  // namespace

py::object to_python(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return py::none();
    case Value::Kind::Bool:
      return py::bool_(value.as_bool());
    case Value::Kind::Int:
      if (value.is_unsigned_int())
        return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(value.as_uint()));
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.as_int()));
    case Value::Kind::Float:
      return py::float_(value.as_float());
    case Value::Kind::Text:
      return py::str(value.as_text());
    case Value::Kind::Bytes:
      return py::bytes(value.as_bytes().data);
    case Value::Kind::List: {
      const auto& list = value.as_list();
      py::list out(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) out[i] = to_python(list[i]);
      return out;
    }
    case Value::Kind::Map: {
      py::dict out;
      for (const auto& [k, v] : value.as_map()) out[py::str(k.data(), k.size())] = to_python(v);
      return out;
    }
    case Value::Kind::DateTime: {
      const auto& dt = value.as_datetime();
      const auto& t = datetime_types();
      py::object tz = py::none();
      if (dt.utc_offset_seconds)
        tz = t.timezone(t.timedelta(py::arg("seconds") = *dt.utc_offset_seconds));
      return t.datetime(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond,
                        tz);
    }
  }
  return py::none();
}

Value from_python(py::handle object) {
  if (object.is_none()) return Value();
  if (PyBool_Check(object.ptr())) return Value(object.ptr() == Py_True);
  if (PyLong_Check(object.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    if (overflow == 0) return Value(static_cast<int64_t>(v));
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(object.ptr());
      if (!PyErr_Occurred()) return Value(static_cast<uint64_t>(u));
      PyErr_Clear();
    }
    PyErr_SetString(PyExc_OverflowError, "int too large to convert to a value");
    throw py::error_already_set();
  }
  if (PyFloat_Check(object.ptr())) return Value(PyFloat_AsDouble(object.ptr()));
  if (PyUnicode_Check(object.ptr())) return Value(object.cast<std::string>());
  if (PyBytes_Check(object.ptr())) return Value(Bytes(object.cast<std::string>()));
  if (PyByteArray_Check(object.ptr()))
    return Value(Bytes(PyByteArray_AsString(object.ptr()),
                       static_cast<std::size_t>(PyByteArray_Size(object.ptr()))));
  if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr())) {
    List out;
    for (auto item : object) out.push_back(from_python(item));
    return Value(std::move(out));
  }
  if (PyDict_Check(object.ptr())) {
    Map out;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(object)) {
      if (!PyUnicode_Check(k.ptr())) type_error(k);
      out.set(k.cast<std::string>(), from_python(v));
    }
    return Value(std::move(out));
  }
  const auto& t = datetime_types();
  if (py::isinstance(object, t.datetime)) {
    DateTime dt;
    dt.year = object.attr("year").cast<int32_t>();
    dt.month = object.attr("month").cast<uint8_t>();
    dt.day = object.attr("day").cast<uint8_t>();
    dt.hour = object.attr("hour").cast<uint8_t>();
    dt.minute = object.attr("minute").cast<uint8_t>();
    dt.second = object.attr("second").cast<uint8_t>();
    dt.microsecond = object.attr("microsecond").cast<int32_t>();
    py::object offset = object.attr("utcoffset")();
    if (!offset.is_none())
      dt.utc_offset_seconds = static_cast<int32_t>(offset.attr("total_seconds")().cast<double>());
    return Value(dt);
  }
  type_error(object);
}

}  // namespace vemocommon::python
