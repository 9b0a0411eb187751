// The writes of one call that takes a list of records (`<type>_createObjects`,
// `_updateObjects`, `_deleteObjects`, an update under a grant of attributes): opened where the
// list is known, joined by the stores that the call's records reach on the same thread, ended
// by the opener. A call either runs whole or leaves the store as it found it, where the store
// can keep that promise: a SQL store holds the call's writes in one transaction that the end
// commits, a file store checks every record of the list before it writes the first.
//
// Scopes nest: an inner one (a cascade through the stack, a single-record method inside a list
// method) joins the outermost, whose end alone finishes what the stores joined.
//
// A service that writes what follows from stored records (a DHCP entry or a boot file of a
// stored host) follows the call instead of joining it: it finishes after every store has
// finished, so that where the call is taken back it reads what the stores kept.
#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "vemocommon/objects/base_object.hpp"

namespace VEMO::Backend {

class CallWrites {
 public:
  // What the call does with the records of its list: a store that checks a list before its
  // first write checks each record as the write it will get.
  enum class Kind { Unknown, Makes, Updates, Deletes };
  struct Options {
    // An update of a record that is not stored makes none (an update under a grant of
    // attributes); without it a store may insert what an update does not find, where its own
    // rules say so.
    bool storedRecordsOnly = false;
    Kind kind = Kind::Unknown;
  };
  // `prefix`: the family of the records (`host`, `configState`...); `objects`: what the call
  // writes, in the order it writes them.
  CallWrites(std::string prefix, std::vector<vemocommon::objects::ObjectPtr> objects,
             Options options);
  CallWrites(std::string prefix, std::vector<vemocommon::objects::ObjectPtr> objects)
      : CallWrites(std::move(prefix), std::move(objects), Options{}) {}
  // Not ended by `commit`: every joined store undoes what it can (a failure on the way).
  ~CallWrites();
  CallWrites(const CallWrites&) = delete;
  CallWrites& operator=(const CallWrites&) = delete;

  // Ends the call's writes: each joined store keeps them (a failure to keep them is raised, and
  // the stores not yet finished undo theirs). An inner scope's commit does nothing.
  void commit();

  // Runs `body` as one call's writes and keeps them at its normal end. Where the database ended
  // a store's transaction to break a deadlock (`restart`) and every store the call reached took
  // its writes back, the call runs again from its start, as a writer that lost a deadlock is
  // told to, a few times at most.
  template <class F>
  static auto run(const std::string& prefix,
                  const std::vector<vemocommon::objects::ObjectPtr>& objects, Options options,
                  F&& body) -> decltype(body());

  // The outermost scope open on this thread, or null.
  static CallWrites* current();
  // Whether an open scope on this thread forbids an update to insert.
  static bool storedRecordsOnly();

  const std::string& prefix() const { return prefix_; }
  const std::vector<vemocommon::objects::ObjectPtr>& objects() const { return objects_; }
  Kind kind() const { return options_.kind; }

  // A store joins a scope once (`key` names it: its own address): `finish(true)` keeps its
  // writes, `finish(false)` undoes them, where `undoes` says it can. Whether `key` has joined.
  bool joined(const void* key) const;
  void join(const void* key, std::function<void(bool keep)> finish, bool undoes = true);
  // Told by a store whose transaction the database ended to break a deadlock: everything the
  // call wrote there is gone.
  void restart();

  // A service follows a scope once (`key` names it): `finish` runs after every joined store has
  // kept or undone its writes. A follower's failure changes nothing of the call's outcome (the
  // stores have finished), and a follower never keeps the call from running again. Whether
  // `key` follows.
  bool following(const void* key) const;
  void follow(const void* key, std::function<void(bool keep)> finish);

  // How often a call whose stores took back all its writes to break a deadlock runs in all:
  // as often as a store tries one statement again.
  static constexpr int RUNS = 10;
  // The bounds of the pause before the next run (seconds): drawn at random between them, so
  // that two calls that broke each other's locks do not meet again in step, with a ceiling
  // that grows with the runs made.
  static constexpr double PAUSE_MIN = 0.01;
  static constexpr double PAUSE_STEP = 0.05;
  static constexpr double PAUSE_MAX = 0.25;

 private:
  std::string prefix_;
  std::vector<vemocommon::objects::ObjectPtr> objects_;
  Options options_;
  bool outermost_;
  bool ended_ = false;
  bool restart_ = false;
  bool allUndo_ = true;
  // A short wait before a call runs again, on the process's clock.
  static void pauseBeforeRun(int run);
  void finishFollowers(bool keep) noexcept;
  std::vector<std::pair<const void*, std::function<void(bool)>>> joined_;
  std::vector<std::pair<const void*, std::function<void(bool)>>> followers_;
};

// A turn that writers of one kind take one after another on the stores they reach, across
// every process that shares a database: from `start` to its end each store the thread reaches
// takes it where it can (a lock of the database, a write transaction that holds the turn's
// reads and writes) and gives it back at the end, keeping the writes unless an error ends it.
class StoreTurn {
 public:
  StoreTurn() = default;
  ~StoreTurn() noexcept(false) {
    if (!started_) return;
    slot() = nullptr;
    const bool keep = std::uncaught_exceptions() <= uncaught_;
    std::exception_ptr failed;
    for (auto& [key, finish] : joined_) try {
        finish(keep && !failed);
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    if (failed && keep) std::rethrow_exception(failed);
  }
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;
  // `name` tells turns of different kinds apart. A thread takes one turn at a time.
  void start(std::string name) {
    if (started_ || slot()) return;
    name_ = std::move(name);
    started_ = true;
    uncaught_ = std::uncaught_exceptions();
    slot() = this;
  }
  static StoreTurn* current() { return slot(); }
  const std::string& name() const { return name_; }
  bool joined(const void* key) const {
    return std::any_of(joined_.begin(), joined_.end(),
                       [&](const auto& j) { return j.first == key; });
  }
  // Whether a store took the turn on the database `key` names (an empty key names none).
  bool holdsDatabase(const std::string& key) const {
    return !key.empty() && std::find(databases_.begin(), databases_.end(), key) != databases_.end();
  }
  void holdDatabase(const std::string& key) {
    if (!key.empty()) databases_.push_back(key);
  }
  // A store that took the turn: `finish(keep)` gives it back.
  void join(const void* key, std::function<void(bool keep)> finish) {
    joined_.emplace_back(key, std::move(finish));
  }

 private:
  static StoreTurn*& slot() {
    static thread_local StoreTurn* turn = nullptr;
    return turn;
  }
  std::string name_;
  bool started_ = false;
  int uncaught_ = 0;
  std::vector<std::pair<const void*, std::function<void(bool)>>> joined_;
  std::vector<std::string> databases_;
};

template <class F>
auto CallWrites::run(const std::string& prefix,
                     const std::vector<vemocommon::objects::ObjectPtr>& objects, Options options,
                     F&& body) -> decltype(body()) {
  for (int attempt = 1;; ++attempt) {
    {
      CallWrites writes(prefix, objects, options);
      try {
        if constexpr (std::is_void_v<decltype(body())>) {
          body();
          writes.commit();
          return;
        } else {
          auto result = body();
          writes.commit();
          return result;
        }
      } catch (...) {
        if (!writes.outermost_ || !writes.restart_ || !writes.allUndo_ || attempt >= RUNS) throw;
      }
    }
    pauseBeforeRun(attempt);
  }
}

}  // namespace VEMO::Backend
