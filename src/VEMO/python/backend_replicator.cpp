// The backend replicator and the backend cleanup for Python (`_vemo.vemo_backend`, under
// VEMO.Backend.Replicator and VEMO.Util.Task.CleanupBackend).
#include <pybind11/stl.h>

#include "VEMO/Backend/Replicator/replicator.hpp"
#include "VEMO/Util/Task/cleanup_backend.hpp"
#include "VEMO/python/backend_object.hpp"
#include "VEMO/python/subject_face.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace B = VEMO::Backend;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

// A replicator with what it points at: both backends stay alive as long as it does.
struct ReplicatorHandle {
  std::vector<py::object> keep;
  std::shared_ptr<B::Backend> read, write;
  std::unique_ptr<B::BackendReplicator> replicator;
};

}  // namespace

void init_backend_replicator(py::module_& m) {
  py::class_<ReplicatorHandle>(
      m, "BackendReplicator",
      "Copies the management data of one backend into another, class by class.")
      .def(py::init([](py::object readBackend, py::object writeBackend, py::handle newServerId,
                       py::handle oldServerId, bool cleanupFirst) {
             auto h = std::make_unique<ReplicatorHandle>();
             h->read = backend_from_python(readBackend);
             h->write = backend_from_python(writeBackend);
             h->keep = {readBackend, writeBackend};
             h->replicator = std::make_unique<B::BackendReplicator>(
                 *h->read, *h->write, from_python(newServerId), from_python(oldServerId),
                 cleanupFirst);
             return h;
           }),
           py::arg("readBackend"), py::arg("writeBackend"), py::arg("newServerId") = py::none(),
           py::arg("oldServerId") = py::none(), py::arg("cleanupFirst") = true,
           "A replicator from the read backend into the write backend, optionally renaming the "
           "config server.")
      .def(
          "getCurrentProgressSubject",
          [](ReplicatorHandle& h) {
            return subject_to_python(&h.replicator->getCurrentProgressSubject());
          },
          "The progress of the class being copied.")
      .def(
          "getOverallProgressSubject",
          [](ReplicatorHandle& h) {
            return subject_to_python(&h.replicator->getOverallProgressSubject());
          },
          "The progress over all classes of a run.")
      .def(
          "replicate",
          [](ReplicatorHandle& h, py::handle serverIds, py::handle depotIds, py::handle clientIds,
             py::handle groupIds, py::handle productIds, py::handle productTypes, py::handle audit,
             py::handle licenses) {
            const auto list = [](py::handle v) {
              return v.is_none() ? Value(vemocommon::List{}) : from_python(v);
            };
            B::ReplicateArgs args{list(serverIds),    list(depotIds),       list(clientIds),
                                  list(groupIds),     list(productIds),     list(productTypes),
                                  from_python(audit), from_python(licenses)};
            B::ReplicationResult result;
            {
              py::gil_scoped_release release;
              result = h.replicator->replicate(args);
            }
            py::dict failures;
            for (const auto& [cls, count] : result.failures) failures[py::str(cls)] = count;
            return failures;
          },
          py::arg("serverIds") = py::list(), py::arg("depotIds") = py::list(),
          py::arg("clientIds") = py::list(), py::arg("groupIds") = py::list(),
          py::arg("productIds") = py::list(), py::arg("productTypes") = py::list(),
          py::arg("audit") = true, py::arg("licenses") = true,
          "Copies the data (empty id lists: all); returns the writes the target refused, as "
          "counts per class.")
      .def_static("_getNumberOfObjectClassesToProcess",
                  &B::BackendReplicator::_getNumberOfObjectClassesToProcess,
                  py::arg("audit") = true, py::arg("licenses") = true,
                  "How many classes a run copies.")
      .def_property_readonly_static(
          "OBJECT_CLASSES", [](py::handle) { return B::BackendReplicator::OBJECT_CLASSES(); },
          "The classes in the order they are copied.");

  m.def(
      "cleanupBackend",
      [](py::handle backend) {
        const auto b = backend.is_none() ? nullptr : backend_from_python(backend);
        py::gil_scoped_release release;
        Util::Task::cleanupBackend(b.get());
      },
      py::arg("backend") = py::none(),
      "Removes obsolete and inconsistent data through the API layer of the backend.");
  m.def(
      "cleanUpMySQL",
      [](const std::string& backendConfigFile) {
        py::gil_scoped_release release;
        Util::Task::cleanUpMySQL(backendConfigFile);
      },
      py::arg("backendConfigFile") = "/etc/vemo/backends/mysql.conf",
      "Deletes repeated default rows of boolean property values straight in MySQL.");
  m.def("_dispatchUsesMySQL", &Util::Task::_dispatchUsesMySQL, py::arg("dispatchConfigFile"),
        "Whether the dispatch rules send backend_createBase to the MySQL backend.");
  using Step = void (*)(B::Backend&);
  for (const auto& [name, step] : std::vector<std::pair<const char*, Step>>{
           {"cleanUpGroups", &Util::Task::cleanUpGroups},
           {"cleanUpProducts", &Util::Task::cleanUpProducts},
           {"cleanUpProductOnClients", &Util::Task::cleanUpProductOnClients},
           {"cleanUpConfigStates", &Util::Task::cleanUpConfigStates},
           {"cleanUpAuditSoftwares", &Util::Task::cleanUpAuditSoftwares},
           {"cleanUpAuditSoftwareOnClients", &Util::Task::cleanUpAuditSoftwareOnClients}}) {
    m.def(
        name,
        [step](py::handle backend) {
          const auto b = backend_from_python(backend);
          py::gil_scoped_release release;
          step(*b);
        },
        py::arg("backend"), "One step of the backend cleanup.");
  }
  m.def(
      "cleanUpProductOnDepots",
      [](py::handle backend, const std::set<std::string>& depotIds,
         const std::set<std::string>& existingProductIdents) {
        const auto b = backend_from_python(backend);
        py::gil_scoped_release release;
        Util::Task::cleanUpProductOnDepots(*b, depotIds, existingProductIdents);
      },
      py::arg("backend"), py::arg("depotIds"), py::arg("existingProductIdents"),
      "One step of the backend cleanup: products on depots of vanished depots or products.");
  m.attr("_CHUNK_SIZE") = Util::Task::_CHUNK_SIZE;
}

}  // namespace VEMO::python
