// Logging for Python callers: records with the Python caller's file, line and function reach
// the C++ core (with the calling thread's context), and the context and the secret filter are
// the C++ ones. The facade vemocommon/logging.py builds the loggers and the bridge of the
// standard logging module on this.
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <typeinfo>

#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/logging/observable_handler.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace vemocommon::python {

namespace {

namespace lg = vemocommon::logging;

void init_logging(py::module_& m) {
  m.attr("SECRET") = lg::SECRET;
  m.attr("TRACE") = lg::TRACE;
  m.attr("DEBUG") = lg::DEBUG;
  m.attr("INFO") = lg::INFO;
  m.attr("NOTICE") = lg::NOTICE;
  m.attr("WARNING") = lg::WARNING;
  m.attr("ERROR") = lg::ERROR;
  m.attr("CRITICAL") = lg::CRITICAL;
  m.attr("ESSENTIAL") = lg::ESSENTIAL;
  m.def("is_enabled_for", [](const std::string& name, int level) {
    return lg::get_logger(name).is_enabled_for(level);
  });
  // The message arrives formatted: Python applies its own arguments, whatever their types.
  m.def(
      "log",
      [](const std::string& name, int level, const std::string& message,
         const std::string& pathname, int lineno, const std::string& function,
         const std::string& exc_text) {
        auto& logger = lg::get_logger(name);
        if (!logger.is_enabled_for(level)) return;
        py::gil_scoped_release unlocked;
        logger.log_list(level, {pathname, static_cast<unsigned>(lineno < 0 ? 0 : lineno), function},
                        message, {}, exc_text);
      },
      py::arg("name"), py::arg("level"), py::arg("message"), py::arg("pathname"), py::arg("lineno"),
      py::arg("function"), py::arg("exc_text") = "");
  m.def("set_context_name", [](const std::string& logger_name, const std::string& context_name) {
    lg::set_context_name(logger_name, context_name);
  });
  py::class_<lg::ContextToken>(m, "ContextToken");
  m.def(
      "set_context",
      [](py::handle context, bool replace) {
        return lg::set_context(from_python(context), replace);
      },
      py::arg("new_context"), py::arg("replace") = true);
  m.def("reset_context", &lg::reset_context);
  m.def("get_context", [] { return to_python(Value(lg::current_context())); });
  m.def("add_secrets",
        [](const std::vector<std::string>& secrets) { lg::secret_filter().add_secrets(secrets); });
  m.def("remove_secrets", [](const std::vector<std::string>& secrets) {
    lg::secret_filter().remove_secrets(secrets);
  });
  m.def("clear_secrets", [] { lg::secret_filter().clear_secrets(); });

  // What the legacy logger facade changes of the configuration.
  m.attr("DEFAULT_FORMAT") = std::string(lg::DEFAULT_FORMAT);
  m.attr("DEFAULT_COLORED_FORMAT") = std::string(lg::DEFAULT_COLORED_FORMAT);
  m.attr("VEMO_LEVEL_TO_LEVEL") = lg::VEMO_LEVEL_TO_LEVEL;
  m.def(
      "logging_config",
      [](std::optional<int> stderr_level, std::optional<std::string> stderr_format,
         std::optional<std::string> log_file, std::optional<int> file_level) {
        lg::LoggingConfig config;
        config.stderr_level = stderr_level;
        config.stderr_format = std::move(stderr_format);
        config.log_file = std::move(log_file);
        config.file_level = file_level;
        lg::logging_config(config);
      },
      py::arg("stderr_level") = py::none(), py::arg("stderr_format") = py::none(),
      py::arg("log_file") = py::none(), py::arg("file_level") = py::none());
  // The one observable handler, attached or not, and any other one a logger holds.
  m.def("set_observable_level", [](int level) {
    lg::observable_handler()->set_level(level);
    for (const auto& handler :
         lg::get_all_handlers(lg::HandlerTypes{typeid(lg::ObservableHandler)}))
      handler->set_level(level);
  });
  py::class_<lg::ObservableHandler, std::shared_ptr<lg::ObservableHandler>>(m, "ObservableHandler")
      .def_property_readonly("level", &lg::ObservableHandler::level)
      .def("setLevel", [](lg::ObservableHandler& h, int level) { h.set_level(level); })
      .def("__repr__", &lg::ObservableHandler::describe);
  m.def("observable_handler", [] { return lg::observable_handler(); });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(logging, 1, &init_logging);

}  // namespace vemocommon::python
