// Removes obsolete and inconsistent records from the management data: references to vanished
// groups, depots, products, clients, properties and configs, property values that a property
// does not allow, and inventory software that nothing refers to. Every step goes through the
// API layer, so it runs on any storage backend; it deletes what it finds obsolete without asking.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace VEMO::Backend {
class Backend;
}

namespace VEMO::Util::Task {

// Bulk deletes and updates go in calls of at most this many objects, so that no single backend
// call (one request, one transaction) grows with the data.
inline constexpr std::size_t _CHUNK_SIZE = 500;

// The whole cleanup. Without a backend it builds a manager over the server's standard files.
void cleanupBackend(Backend::Backend* backend = nullptr);

// Whether the dispatch rules of that file send `backend_createBase` to the MySQL backend.
bool _dispatchUsesMySQL(const std::string& dispatchConfigFile);

// Deletes the repeated default rows of boolean property values straight in the MySQL database
// that the backend configuration file names.
void cleanUpMySQL(const std::string& backendConfigFile = "/etc/vemo/backends/mysql.conf");
// The MySQL step of the whole cleanup: run when the dispatch rules use MySQL; its failure (an
// unreadable configuration, a server out of reach) is a warning and the cleanup goes on.
void _cleanUpMySQLWhenDispatched(const std::string& dispatchConfigFile,
                                 const std::string& backendConfigFile);

// The single steps; `backend` has the API layer.
void cleanUpGroups(Backend::Backend& backend);
void cleanUpProducts(Backend::Backend& backend);
void cleanUpProductOnDepots(Backend::Backend& backend, const std::set<std::string>& depotIds,
                            const std::set<std::string>& existingProductIdents);
void cleanUpProductOnClients(Backend::Backend& backend);
void cleanUpConfigStates(Backend::Backend& backend);
void cleanUpAuditSoftwares(Backend::Backend& backend);
void cleanUpAuditSoftwareOnClients(Backend::Backend& backend);

}  // namespace VEMO::Util::Task
