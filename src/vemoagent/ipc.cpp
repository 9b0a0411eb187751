#include "vemoagent/ipc.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "vemoagent/threads.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace vemoagent {

using namespace vemocommon;
namespace types = vemocommon::types;

namespace {

constexpr const char* COMMAND_VALUES[] = {"reload_config", "dynamic_config", "shutdown", "test"};
constexpr const char* COMMAND_NAMES[] = {"RELOAD_CONFIG", "DYNAMIC_CONFIG", "SHUTDOWN", "TEST"};

logging::VEMOLogger& ipc_logger() {
  // The logging configuration forgets context names when it is applied again; naming ours
  // each time keeps the "ipc" context across reloads.
  auto& l = logging::get_logger("vemoagent.ipc");
  l.set_context_name("ipc");
  return l;
}

// "command=<IPCCommand.TEST: 'test'> data={'x': 1}", as the message shows itself in log lines.
std::string describe_message(const IPCMessage& message) {
  std::string command = Value(message.command).display();
  for (std::size_t i = 0; i < std::size(COMMAND_VALUES); ++i)
    if (message.command == COMMAND_VALUES[i])
      command = std::string("<IPCCommand.") + COMMAND_NAMES[i] + ": " + command + ">";
  return "command=" + command + " data=" + message.data.display();
}

std::string shm_path(const std::string& name) { return "/" + name; }

uint32_t& index_at(uint8_t* buf, std::size_t offset) {
  return *reinterpret_cast<uint32_t*>(buf + offset);
}

// The reader sleeps on the write index itself (a futex word of the shared object, so not a
// process-private one): a writer that publishes a slot wakes it, and the kernel's compare of the
// word closes the gap between the reader's look and its sleep. A writer that does not wake it
// (an older one, an outside tool) is still read within the time-out.
constexpr std::chrono::seconds READER_REST{5};

void futex_wake(uint8_t* buf) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(buf), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void futex_wait(uint8_t* buf, uint32_t seen, std::chrono::nanoseconds timeout) {
  timespec ts{static_cast<time_t>(timeout.count() / 1000000000),
              static_cast<long>(timeout.count() % 1000000000)};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(buf), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

// Owner, mode and size that an object of the agent must have; anything else is not ours.
bool trusted_object(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
         static_cast<std::size_t>(st.st_size) == IPCBase::SHM_SIZE;
}

}  // namespace

std::string_view ipc_command_value(IPCCommand command) {
  return COMMAND_VALUES[static_cast<int>(command)];
}

const types::RecordSchema& ipc_message_schema() {
  using types::Field;
  using types::FieldType;
  static const types::RecordSchema schema{
      "IPCMessage",
      "A command for the running agent.",
      {
          Field{.name = "command",
                .type = FieldType::choice("IPCCommand", {COMMAND_VALUES[0], COMMAND_VALUES[1],
                                                         COMMAND_VALUES[2], COMMAND_VALUES[3]})},
          Field{.name = "data", .type = FieldType::map_of(FieldType::any())},
      }};
  return schema;
}

IPCMessage ipc_message_from_value(const Value& value) {
  if (!value.is_map())
    throw types::ValidationError("IPCMessage", {{"__root__", "value is not a valid dict"}});
  const Map values = types::record_from_value(ipc_message_schema(), value.as_map());
  return IPCMessage{std::string(values.at("command").as_text()), values.at("data")};
}

Value ipc_message_to_value(const IPCMessage& message) {
  return Value::map({{"command", Value(message.command)}, {"data", message.data}});
}

IPCMessage decode_ipc_slot(const uint8_t* slot) {
  uint32_t length = 0;
  std::memcpy(&length, slot, sizeof length);
  if (length > IPCBase::MAX_MESSAGE_SIZE)
    throw IPCError("Invalid message length: " + std::to_string(length));
  const std::string payload(reinterpret_cast<const char*>(slot + 4), length);
  return ipc_message_from_value(utils::msgpack_decode(payload));
}

// ---- IPCBase ----

IPCBase::IPCBase(std::string name) : name_(std::move(name)) {}

IPCBase::~IPCBase() { detach(); }

uint8_t* IPCBase::buf() const {
  if (!buf_) throw RuntimeError("Shared memory is not initialized");
  return buf_;
}

namespace {

uint32_t ring_slot_index(uint8_t* buf, std::string_view which, bool increment) {
  const std::size_t offset = which == "write" ? 0 : 4;
  std::atomic_ref<uint32_t> index(index_at(buf, offset));
  // Acquire: a published write index makes the slot's bytes visible before they are read.
  const uint32_t value = index.load(std::memory_order_acquire);
  if (value >= IPCBase::NUM_SLOTS)
    throw IPCError("Invalid " + std::string(which) + " index: " + std::to_string(value));
  if (increment) index.store((value + 1) % IPCBase::NUM_SLOTS, std::memory_order_release);
  return value;
}

}  // namespace

uint32_t IPCBase::_slot_index(std::string_view which, bool increment) {
  return ring_slot_index(buf(), which, increment);
}

void IPCBase::attach_fd(int fd) {
  void* p = ::mmap(nullptr, SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    OSError::raise_from_errno(e, "/dev/shm/" + name_);
  }
  fd_ = fd;
  buf_ = static_cast<uint8_t*>(p);
}

void IPCBase::detach() {
  if (buf_) ::munmap(buf_, SHM_SIZE);
  if (fd_ >= 0) ::close(fd_);
  buf_ = nullptr;
  fd_ = -1;
}

// ---- reader ----

// Shared by the reader and its thread, so that a thread still busy when the reader goes (a
// handler that outlasted stop's wait) never touches the reader: it then owns the mapping, calls
// no further handler and removes the object itself.
struct IPCMessageReader::State {
  std::string name;
  uint8_t* buf = nullptr;  // mapped until the thread's end
  Handler handler;
  std::atomic<bool> should_stop{false};
  Event stopped;
  std::unique_ptr<AgentThread> thread;
  std::thread::id thread_id;
  std::mutex owner_mutex;
  IPCMessageReader* owner = nullptr;  // null once the reader has gone
  int orphan_fd = -1;

  bool abandoned() {
    std::lock_guard lock(owner_mutex);
    return owner == nullptr;
  }
};

namespace {

void read_loop(IPCMessageReader::State& state) {
  uint8_t* const buf = state.buf;
  logging::log_context context(Value::map({{"instance", "ipc_reader"}}), false);
  for (;;) {
    uint32_t slot = 0;
    try {
      const uint32_t write_index = ring_slot_index(buf, "write", false);
      const uint32_t read_index = ring_slot_index(buf, "read", false);
      if (write_index == read_index) {
        if (state.should_stop.load()) break;
        futex_wait(buf, write_index, READER_REST);
        continue;
      }
      slot = ring_slot_index(buf, "read", true);
    } catch (const IPCError& e) {
      // A header that someone else wrote: start over with an empty ring.
      std::atomic_ref<uint32_t>(index_at(buf, 4)).store(0, std::memory_order_release);
      std::atomic_ref<uint32_t>(index_at(buf, 0)).store(0, std::memory_order_release);
      ipc_logger().error("%s", std::string(e.what()));
      continue;
    }
    const uint8_t* at = buf + IPCBase::HEADER_SIZE + slot * IPCBase::SLOT_SIZE;
    IPCMessage message;
    try {
      message = decode_ipc_slot(at);
    } catch (const std::exception& e) {
      ipc_logger().error("%s", std::string(e.what()));
      continue;
    }
    ipc_logger().info("Read message in slot %d: %s", static_cast<int64_t>(slot),
                      describe_message(message));
    if (!state.handler) continue;
    // The handler belongs to whoever made the reader, which is gone.
    if (state.abandoned()) break;
    try {
      state.handler(message);
    } catch (const std::exception& e) {
      ipc_logger().error("Error handling message: %s", std::string(e.what()), logging::ExcInfo{});
    }
  }
}

}  // namespace

IPCMessageReader::IPCMessageReader(Handler message_handler, std::string name)
    : IPCBase(std::move(name)), state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->handler = std::move(message_handler);
  const std::string path = shm_path(name_);
  int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    // Left by an agent that did not stop: ours only when owner, mode and size are right.
    fd = ::shm_open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0 && !trusted_object(fd)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      ::shm_unlink(path.c_str());
      fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      created = true;
    }
  }
  if (fd < 0) OSError::raise_from_errno(errno, "/dev/shm/" + name_);
  if (created) {
    // The creation mask may have narrowed the mode; the size must be exact.
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, SHM_SIZE) != 0) {
      const int e = errno;
      ::close(fd);
      ::shm_unlink(path.c_str());
      OSError::raise_from_errno(e, "/dev/shm/" + name_);
    }
  }
  attach_fd(fd);
  if (!created) {
    // Whatever an earlier agent left unread is dropped, under the writers' lock: a writer
    // between its look at the indexes and its store would otherwise publish the old slots
    // before its own as new messages.
    ::flock(fd_, LOCK_EX);
    std::atomic_ref<uint32_t>(index_at(buf_, 0)).store(0, std::memory_order_release);
    std::atomic_ref<uint32_t>(index_at(buf_, 4)).store(0, std::memory_order_release);
    ::flock(fd_, LOCK_UN);
  }
  // Only now: a writer that takes this line as the sign that the ring is ready must not see its
  // message dropped by the reset.
  ipc_logger().info(created ? "Created shared memory" : "Attached to shared memory");
}

IPCMessageReader::~IPCMessageReader() {
  if (!state_->thread) {
    ::shm_unlink(shm_path(name_).c_str());
    return;
  }
  stop();
  std::unique_lock lock(state_->owner_mutex);
  if (has_stopped()) {  // and joined by stop()
    state_->owner = nullptr;
    return;
  }
  // The thread is still at work: it keeps the mapping and cleans up when it ends.
  state_->orphan_fd = fd_;
  buf_ = nullptr;
  fd_ = -1;
  state_->owner = nullptr;
}

void IPCMessageReader::start() {
  if (state_->thread) return;
  auto state = state_;
  state_->name = name_;
  state_->buf = buf();
  state_->thread = std::make_unique<AgentThread>("IPCMessageReader", [state] {
    state->thread_id = std::this_thread::get_id();
    read_loop(*state);
    std::lock_guard lock(state->owner_mutex);
    if (state->owner) {
      state->owner->detach_after_run();
    } else {
      ::munmap(state->buf, SHM_SIZE);
      if (state->orphan_fd >= 0) ::close(state->orphan_fd);
      ::shm_unlink(shm_path(state->name).c_str());
    }
    state->stopped.set();
  });
}

void IPCMessageReader::stop() {
  state_->should_stop.store(true);
  if (!state_->thread) return;
  // The reader may have looked at the flag just before it went to sleep: wake it until it has
  // seen the flag, within the usual bound.
  bool ended = false;
  for (int i = 0; i < 60 && !ended; ++i) {
    futex_wake(state_->buf);
    ended = state_->stopped.wait(0.05);
  }
  if (!ended) return;
  // Past its loop the thread only unwinds: wait for that too, so that whoever stopped the
  // reader no longer finds it among the running threads.
  if (std::this_thread::get_id() != state_->thread_id) state_->thread->join();
}

bool IPCMessageReader::has_stopped() const { return state_->stopped.is_set(); }

void IPCMessageReader::detach_after_run() {
  detach();
  ::shm_unlink(shm_path(name_).c_str());
}

// ---- writer ----

IPCMessageWriter::IPCMessageWriter(std::string name) : IPCBase(std::move(name)) {
  const int fd = ::shm_open(shm_path(name_).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) throw IPCConnectionError("Shared memory '" + name_ + "' not found");
    OSError::raise_from_errno(errno, "/dev/shm/" + name_);
  }
  // Mapping an object of the wrong size would fault past its end; one of another owner could
  // be a trap that collects our commands.
  if (!trusted_object(fd)) {
    ::close(fd);
    throw IPCError("Shared memory '" + name_ + "' has an unexpected owner, mode or size");
  }
  attach_fd(fd);
  ipc_logger().info("Attached to shared memory for writing");
}

IPCMessageWriter::~IPCMessageWriter() = default;

void IPCMessageWriter::stop() { detach(); }

uint32_t IPCMessageWriter::write_message(const IPCMessage& message) {
  const std::string encoded = utils::msgpack_encode(ipc_message_to_value(message));
  if (encoded.size() > MAX_MESSAGE_SIZE) throw ValueError("Message too large for slot");
  uint8_t* b = buf();
  // One writer at a time; the lock goes with the descriptor when the process ends.
  if (::flock(fd_, LOCK_EX) != 0) OSError::raise_from_errno(errno, "/dev/shm/" + name_);
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{fd_};
  const uint32_t write_index = _slot_index("write");
  const uint32_t read_index = _slot_index("read");
  if ((write_index + 1) % NUM_SLOTS == read_index)
    throw IPCError("IPC ring is full: " + std::to_string(NUM_SLOTS - 1) + " messages unread");
  ipc_logger().debug("Writing message in slot %d: %s", static_cast<int64_t>(write_index),
                     describe_message(message));
  uint8_t* at = b + HEADER_SIZE + write_index * SLOT_SIZE;
  const uint32_t length = static_cast<uint32_t>(encoded.size());
  std::memcpy(at, &length, sizeof length);
  std::memcpy(at + 4, encoded.data(), encoded.size());
  _slot_index("write", true);
  futex_wake(b);
  return write_index;
}

std::unique_ptr<AgentComponent> start_ipc_message_reader(VemoAgent& agent) {
  auto reader = std::make_unique<IPCMessageReader>(
      [&agent](const IPCMessage& message) { agent._handle_ipc_message(message); });
  reader->start();
  return reader;
}

}  // namespace vemoagent
