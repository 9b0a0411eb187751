// The storage backends that the tables of API-layer cases run over: each maker builds a fresh
// store with its base created, and parks what the store needs for its life (its folder) in
// `keep`. Header-only.
#pragma once

#include <stdlib.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/file_backend_tree.hpp"
#include "support/memory_backend.hpp"
#ifdef VEMO_TEST_MYSQL_STORE
#include "support/mysql_backend.hpp"
#endif
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"

namespace support {

struct Store {
  std::string name;
  std::function<std::unique_ptr<VEMO::Backend::Backend>(std::shared_ptr<void>& keep)> make;
};
inline void PrintTo(const Store& store, std::ostream* os) { *os << store.name; }

// `extra`: options every store gets besides its own.
inline std::vector<Store> apiStores(const vemocommon::Map& extra = {}) {
#ifdef VEMO_TEST_MYSQL_STORE
  // The MySQL test program runs the tables against its own MariaDB server (tests/mysql).
  return {{"MySQL", [extra](auto&) -> std::unique_ptr<VEMO::Backend::Backend> {
             return support::mysql_storage("", extra);
           }}};
#endif
  return {
      {"Memory",
       [extra](auto&) {
         auto args = support::MemoryBackend::memoryArgs();
         args.options.update(extra);
         return std::make_unique<support::MemoryBackend>(args);
       }},
      {"File",
       [extra](std::shared_ptr<void>& keep) -> std::unique_ptr<VEMO::Backend::Backend> {
         ::setenv("VEMO_HOST_ID", "srv.test.local", 1);
         auto dir = std::make_shared<support::TempDir>("api_file");
         keep = dir;
         return support::fileBackendTree(dir->path(), extra);
       }},
      {"SQLite", [extra](std::shared_ptr<void>& keep) -> std::unique_ptr<VEMO::Backend::Backend> {
         auto dir = std::make_shared<support::TempDir>("api_sqlite");
         keep = dir;
         return support::sqlite_storage(dir->path() / "vemo.sqlite", extra);
       }}};
}

// What the tables of API cases build their records and named arguments with.
inline vemocommon::Value obj(
    std::initializer_list<std::pair<const char*, vemocommon::Value>> items) {
  vemocommon::Map m;
  for (const auto& [k, v] : items) m.set(k, v);
  return vemocommon::Value(std::move(m));
}
inline vemocommon::Value texts(std::initializer_list<const char*> items) {
  vemocommon::List l;
  for (const char* i : items) l.push_back(vemocommon::Value(i));
  return vemocommon::Value(std::move(l));
}
inline VEMO::Backend::CallKwargs kw(
    std::initializer_list<std::pair<const char*, vemocommon::Value>> items) {
  VEMO::Backend::CallKwargs out;
  for (const auto& [k, v] : items) out.emplace_back(k, VEMO::Backend::Node(v));
  return out;
}

// A computer of the fixture's hardware configuration seen on `host`: its ident as a client or a
// script sends it (no state, no time stamps), or, `seen`, as an inventory stores it.
inline vemocommon::Value computer_sighting(const char* host, bool seen = false) {
  using vemocommon::Value;
  vemocommon::Map m{{"type", Value("AuditHardwareOnHost")},
                    {"hostId", Value(host)},
                    {"hardwareClass", Value("COMPUTER_SYSTEM")},
                    {"name", Value("pc")},
                    {"description", Value("a computer")},
                    {"vendor", Value("acme")},
                    {"model", Value("m1")},
                    {"serialNumber", Value("S1")},
                    {"systemType", Value("desktop")}};
  if (seen) {
    m.set("state", Value(int64_t{1}));
    m.set("firstseen", Value("2020-01-01 00:00:00"));
    m.set("lastseen", Value("2020-01-02 00:00:00"));
  }
  return Value(std::move(m));
}

// The hardware audit configuration of the tests' fixture, as store options.
inline vemocommon::Map hwauditOptions() {
  return vemocommon::Map{
      {"auditHardwareConfigFile", vemocommon::Value(hwaudit_fixture() + "/vemohwaudit.conf")},
      {"auditHardwareConfigLocalesDir", vemocommon::Value(hwaudit_fixture() + "/locales")}};
}

}  // namespace support
