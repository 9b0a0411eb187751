// The command ring between command-line processes and the running agent: 32 slots of 1024 bytes
// in named POSIX shared memory behind a header of two native-endian 32-bit indexes (write, read).
// The agent's reader owns the object; a writer attaches, fills the next slot and detaches.
//
// The object is the agent user's alone (mode 0600): whoever can write into it can stop the agent
// or change its configuration. Writers take an exclusive lock on the object so that two of them
// never fill the same slot, and refuse to write when the reader is 31 slots behind, since a
// lapped ring looks empty and silently loses every unread message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vemoagent/agent.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/record.hpp"

namespace vemoagent {

using vemocommon::Error;
VEMO_DECLARE_ERROR(IPCError, Error);
VEMO_DECLARE_ERROR(IPCConnectionError, IPCError);

// The commands the agent takes over the ring, as their wire texts.
enum class IPCCommand { RELOAD_CONFIG, DYNAMIC_CONFIG, SHUTDOWN, TEST };
std::string_view ipc_command_value(IPCCommand command);

// The runtime schema of IPCMessage: "command" (one of the four) and "data" (a map), both required.
const vemocommon::types::RecordSchema& ipc_message_schema();
// Validates a decoded slot; ValidationError names every bad key.
IPCMessage ipc_message_from_value(const Value& value);
// The wire map: "command", then "data".
Value ipc_message_to_value(const IPCMessage& message);

// The message in one slot of the ring (SLOT_SIZE bytes: a native-endian 32-bit length, then that
// many bytes of MessagePack). IPCError for a length beyond the slot; the decoder's ValueError and
// the schema's ValidationError for what is not a message.
IPCMessage decode_ipc_slot(const uint8_t* slot);

class IPCBase {
 public:
  static constexpr std::size_t SLOT_SIZE = 1024;
  static constexpr std::size_t NUM_SLOTS = 32;
  static constexpr std::size_t HEADER_SIZE = 8;
  static constexpr std::size_t SHM_SIZE = HEADER_SIZE + NUM_SLOTS * SLOT_SIZE;
  static constexpr std::size_t MAX_MESSAGE_SIZE = SLOT_SIZE - 4;
  static constexpr const char* SHM_NAME = "vemoagent_ipc";

  // `name`: the object's name (tests use their own so that they never meet a real agent).
  explicit IPCBase(std::string name = SHM_NAME);
  virtual ~IPCBase();
  IPCBase(const IPCBase&) = delete;
  IPCBase& operator=(const IPCBase&) = delete;

  const std::string& name() const { return name_; }
  // The mapped bytes; RuntimeError "Shared memory is not initialized" before attaching.
  uint8_t* buf() const;
  // Reads the write ("write") or read ("read") index; with `increment` stores it plus one
  // (0 after 31) and returns the value read. An index outside 0-31 (a tampered header) is an
  // IPCError.
  uint32_t _slot_index(std::string_view which, bool increment = false);

 protected:
  void attach_fd(int fd);
  void detach();
  std::string name_;
  int fd_ = -1;
  uint8_t* buf_ = nullptr;
};

// The agent's side: creates the object, reads it on the thread "IPCMessageReader" (which sleeps
// on the write index until a writer wakes it) and hands each valid message to the handler;
// removes the object when stopped.
class IPCMessageReader : public IPCBase, public AgentComponent {
 public:
  using Handler = std::function<void(const IPCMessage&)>;
  explicit IPCMessageReader(Handler message_handler, std::string name = SHM_NAME);
  ~IPCMessageReader() override;
  void start();
  // Lets the reader drain what is published and waits up to 3 s for it to end.
  void stop() override;
  bool has_stopped() const;

  struct State;

 private:
  // The thread's last act: unmap and remove the object.
  void detach_after_run();
  std::shared_ptr<State> state_;
};

// A command-line process's side: attaches to the agent's object (IPCConnectionError when there
// is none) and writes messages into it.
class IPCMessageWriter : public IPCBase {
 public:
  explicit IPCMessageWriter(std::string name = SHM_NAME);
  ~IPCMessageWriter() override;
  // Returns the slot written and wakes the reader. ValueError "Message too large for slot"
  // beyond 1020 bytes;
  // IPCError when 31 messages are unread (the write index stays).
  uint32_t write_message(const IPCMessage& message);
  void stop();
};

// Creates and starts the agent's reader, its messages going to the agent's command handler.
std::unique_ptr<AgentComponent> start_ipc_message_reader(VemoAgent& agent);

}  // namespace vemoagent
