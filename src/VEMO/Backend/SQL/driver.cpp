#include "VEMO/Backend/SQL/driver.hpp"

#include <algorithm>

namespace VEMO::Backend {

Engine::Engine(ConnectionFactory factory, PoolSettings settings)
    : factory_(std::move(factory)), settings_(settings) {}

Engine::~Engine() { dispose(); }

Engine::Lease::~Lease() {
  if (conn_) engine_->giveBack(std::move(conn_), born_, generation_);
}

std::shared_ptr<Engine::Lease> Engine::checkout() {
  const auto me = std::this_thread::get_id();
  std::unique_lock guard(lock_);
  std::erase_if(held_, [](const auto& h) { return h.second.expired(); });
  for (const auto& [thread, lease] : held_)
    if (thread == me)
      if (auto l = lease.lock()) return l;
  const auto limit = settings_.size + settings_.overflow;
  if (!returned_.wait_for(guard, settings_.checkout_timeout,
                          [&] { return !idle_.empty() || out_ < limit; }))
    throw vemocommon::BackendTemporaryError("Timed out waiting for a database connection");
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<Connection> conn;
  std::chrono::steady_clock::time_point born = now;
  while (!idle_.empty() && !conn) {
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    if (now - idle.born > settings_.recycle) continue;  // closed here, a new one below
    conn = std::move(idle.conn);
    born = idle.born;
  }
  ++out_;
  const uint64_t generation = generation_;
  guard.unlock();
  try {
    if (conn && settings_.pre_ping && !conn->ping()) conn.reset();
    if (!conn) {
      conn = factory_();
      born = now;
    }
  } catch (...) {
    std::lock_guard again(lock_);
    --out_;
    returned_.notify_one();
    throw;
  }
  auto lease = std::make_shared<Lease>(this, std::move(conn), born);
  lease->generation_ = generation;
  std::lock_guard again(lock_);
  held_.emplace_back(me, lease);
  return lease;
}

void Engine::giveBack(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point born,
                      uint64_t generation) {
  try {
    if (conn->inTransaction()) conn->rollback();
  } catch (...) {
    conn.reset();
  }
  if (conn && !conn->usable()) conn.reset();
  std::lock_guard guard(lock_);
  --out_;
  if (conn && generation == generation_ && idle_.size() < settings_.size)
    idle_.push_back({std::move(conn), born});
  returned_.notify_one();
}

void Engine::dispose() {
  std::vector<Idle> closing;
  {
    std::lock_guard guard(lock_);
    closing.swap(idle_);
    ++generation_;
  }
}

std::size_t Engine::openConnections() const {
  std::lock_guard guard(lock_);
  return idle_.size() + out_;
}

Session::~Session() {
  try {
    close();
  } catch (...) {
  }
}

Connection& Session::connection() {
  if (!lease_) lease_ = engine_->checkout();
  Connection& c = lease_->connection();
  if (!c.inTransaction()) {
    if (writing_)
      c.beginWrite();
    else
      c.begin();
  } else if (writing_ && !c.writeBegun()) {
    // Begun by a scope that only read: it holds nothing to keep, and taking the write lock
    // from within it could only meet another writer in a deadlock.
    c.commit();
    c.beginWrite();
  }
  return c;
}

void Session::commit() {
  if (lease_ && lease_->connection().inTransaction()) lease_->connection().commit();
}

void Session::rollback() {
  if (lease_ && lease_->connection().inTransaction()) lease_->connection().rollback();
}

void Session::close() {
  if (!lease_) return;
  // A connection another session of this thread still works in keeps its transaction.
  if (lease_.use_count() == 1) rollback();
  lease_.reset();
}

}  // namespace VEMO::Backend
