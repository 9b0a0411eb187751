// The command ring in-process, each test under its own object name: message validation, the
// slot limit, the full ring, the wrap, the reader's skips and drain, and what it does with an
// object that is already there. The running program is checked from outside by
// tests/peers/agent_ipc_ns.sh (program_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support.hpp"
#include "vemoagent/ipc.hpp"
#include "vemocommon/logging/handler.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/record.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace {

using namespace vemoagent;
using vemocommon::Value;
using vemocommon::utils::json_decode;

IPCMessage test_message(const std::string& json_data) {
  return IPCMessage{"test", json_decode(json_data)};
}

// A unique object name per test, removed at the end whatever happened.
class IPCTest : public ::testing::Test {
 protected:
  void TearDown() override { ::shm_unlink(("/" + name_).c_str()); }
  // The object as an outside process sees it.
  struct stat stat_object() const {
    struct stat st {};
    EXPECT_EQ(::stat(("/dev/shm/" + name_).c_str(), &st), 0);
    return st;
  }
  // Writes raw bytes into the next slot and publishes it, as a foreign writer could.
  void write_raw(IPCBase& ring, const std::string& payload, std::optional<uint32_t> length = {}) {
    const uint32_t w = ring._slot_index("write");
    uint8_t* at = ring.buf() + IPCBase::HEADER_SIZE + w * IPCBase::SLOT_SIZE;
    const uint32_t n = length.value_or(static_cast<uint32_t>(payload.size()));
    std::memcpy(at, &n, 4);
    std::memcpy(at + 4, payload.data(), payload.size());
    ring._slot_index("write", true);
  }
  void make_object(mode_t mode, off_t size) {
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    if (size >= 8) {
      const uint32_t header[2] = {5, 3};
      ASSERT_EQ(::pwrite(fd, header, 8, 0), 8);
    }
    ::close(fd);
  }

  std::string name_ = "vemoagent_ipc_test_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST(IPCMessageSchema, RefusesUnknownCommandsAndDataThatIsNoMap) {
  struct Case {
    const char* json;
    bool valid;
  };
  const Case cases[] = {
      {R"({"command":"test","data":{"x":1}})", true},
      {R"({"command":"reload_config","data":{}})", true},
      {R"({"command":"dynamic_config","data":{"logging":{"database_level":null}}})", true},
      {R"({"command":"shutdown","data":{"a":null}})", true},
      {R"({"command":"restart","data":{}})", false},
      {R"({"command":"test","data":[1]})", false},
      {R"({"command":"test","data":null})", false},
      {R"({"command":"test"})", false},
      {R"({"data":{}})", false},
      {R"(["test",{}])", false},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      const auto v = json_decode(c.json);
      const IPCMessage m = ipc_message_from_value(v);
      EXPECT_EQ(ipc_message_to_value(m), v) << c.json;
    } else {
      EXPECT_THROW(ipc_message_from_value(json_decode(c.json)), vemocommon::ValueError) << c.json;
    }
  }
  // The wire map keeps "command" before "data".
  EXPECT_EQ(vemocommon::utils::msgpack_encode(ipc_message_to_value(test_message("{}"))),
            std::string("\x82\xa7"
                        "command\xa4test\xa4"
                        "data\x80"));
}

TEST_F(IPCTest, BufferBeforeAttachingIsAnError) {
  IPCBase base(name_);
  try {
    base.buf();
    FAIL();
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Shared memory is not initialized");
  }
}

TEST_F(IPCTest, WriterWithoutReaderNamesTheObject) {
  try {
    IPCMessageWriter writer(name_);
    FAIL();
  } catch (const IPCConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Shared memory '" + name_ + "' not found");
  }
}

TEST_F(IPCTest, SlotLimitFullRingAndWrap) {
  IPCMessageReader reader(nullptr, name_);  // not started: nothing is read
  const auto st = stat_object();
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), IPCBase::SHM_SIZE);
  IPCMessageWriter writer(name_);
  // {"command":"test","data":{"s":<n characters>}} encodes to 25 + n bytes for n >= 256.
  EXPECT_EQ(writer.write_message(test_message(R"({"s":")" + std::string(995, 'a') + "\"}")), 0u);
  try {
    writer.write_message(test_message(R"({"s":")" + std::string(996, 'a') + "\"}"));
    FAIL();
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "Message too large for slot");
  }
  EXPECT_EQ(writer._slot_index("write"), 1u);
  for (uint32_t i = 1; i < 31; ++i) EXPECT_EQ(writer.write_message(test_message("{}")), i);
  // 31 unread: the next one would make the ring look empty.
  EXPECT_THROW(writer.write_message(test_message("{}")), IPCError);
  EXPECT_EQ(writer._slot_index("write"), 31u);
  // Once the reader took one, the 32nd lands in slot 31 and the index wraps.
  EXPECT_EQ(reader._slot_index("read", true), 0u);
  EXPECT_EQ(writer.write_message(test_message("{}")), 31u);
  EXPECT_EQ(writer._slot_index("write"), 0u);
}

TEST_F(IPCTest, ReaderSkipsBadSlotsSurvivesHandlerErrorsAndDrainsOnStop) {
  agenttest::LogCapture log("vemoagent.ipc");
  agenttest::LogCapture root;
  std::mutex mutex;
  std::vector<Value> seen;
  IPCMessageReader reader(
      [&](const IPCMessage& m) {
        std::lock_guard lock(mutex);
        seen.push_back(m.data);
        if (m.data.as_map().contains("boom")) throw vemocommon::RuntimeError("boom");
      },
      name_);
  IPCMessageWriter writer(name_);
  write_raw(writer, "", 1021);
  write_raw(writer, "\xc1");
  write_raw(writer,
            vemocommon::utils::msgpack_encode(json_decode(R"({"command":"restart","data":{}})")));
  writer.write_message(test_message(R"({"boom":1})"));
  for (int i = 0; i < 20; ++i)
    writer.write_message(test_message(R"({"n":)" + std::to_string(i) + "}"));
  reader.start();
  // stop() gives up after its own bounded wait: whether the reader saw the flag in that time is
  // what has_stopped() tells.
  reader.stop();
  EXPECT_TRUE(reader.has_stopped());
  // Whoever stopped it (the agent's shutdown) no longer finds the thread running.
  for (const auto& t : running_threads()) EXPECT_NE(t.name, "IPCMessageReader");
  ASSERT_EQ(seen.size(), 21u);
  EXPECT_EQ(seen.back(), json_decode(R"({"n":19})"));
  EXPECT_EQ(log.capture->count("Invalid message length: 1021", vemocommon::logging::ERROR), 1);
  EXPECT_EQ(log.capture->count("Invalid MessagePack", vemocommon::logging::ERROR), 1);
  EXPECT_EQ(log.capture->count("1 validation error for IPCMessage", vemocommon::logging::ERROR), 1);
  EXPECT_EQ(log.capture->count("Error handling message: boom", vemocommon::logging::ERROR), 1);
  EXPECT_EQ(log.capture->count("Read message in slot 23: command=<IPCCommand.TEST: 'test'> "
                               "data={'n': 19}",
                               vemocommon::logging::INFO),
            1);
  // Stopped: the object is gone.
  EXPECT_THROW(IPCMessageWriter{name_}, IPCConnectionError);
}

// A handler that outlasts stop's wait: the reader goes, its thread finishes that message on
// its own, hands nothing more to the handler and removes the object.
TEST_F(IPCTest, ReaderGoneWhileAHandlerStillRunsLeavesTheThreadToCleanUp) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> handled{0};
  {
    IPCMessageReader reader(
        [&](const IPCMessage&) {
          ++handled;
          std::unique_lock lock(mutex);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        },
        name_);
    IPCMessageWriter writer(name_);
    writer.write_message(test_message(R"({"n":1})"));
    writer.write_message(test_message(R"({"n":2})"));
    reader.start();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    lock.unlock();
    // Leaving the scope stops (waiting its 3 s in vain) and destroys the reader.
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  const double deadline = vemocommon::utils::monotonic_seconds() + 30;
  struct stat st {};
  while (::stat(("/dev/shm/" + name_).c_str(), &st) == 0) {
    ASSERT_LT(vemocommon::utils::monotonic_seconds(), deadline) << "object left behind";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(IPCTest, TamperedHeaderIsReportedAndTheRingStartsOver) {
  agenttest::LogCapture log("vemoagent.ipc");
  std::atomic<int> handled{0};
  IPCMessageReader reader([&](const IPCMessage&) { ++handled; }, name_);
  const uint32_t bad = 77;
  std::memcpy(reader.buf(), &bad, 4);
  EXPECT_THROW(IPCMessageWriter{name_}.write_message(test_message("{}")), IPCError);
  reader.start();
  const double deadline = vemocommon::utils::monotonic_seconds() + 30;
  while (log.capture->count("Invalid write index: 77") == 0) {
    ASSERT_LT(vemocommon::utils::monotonic_seconds(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  IPCMessageWriter(name_).write_message(test_message("{}"));
  reader.stop();
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(IPCTest, ExistingObjectIsTakenOnlyWhenItIsTheAgentsOwn) {
  struct Case {
    mode_t mode;
    off_t size;
    const char* log;
  };
  const Case cases[] = {
      {0600, static_cast<off_t>(IPCBase::SHM_SIZE), "Attached to shared memory"},
      {0666, static_cast<off_t>(IPCBase::SHM_SIZE), "Created shared memory"},
      {0600, 100, "Created shared memory"},
      {0600, static_cast<off_t>(IPCBase::SHM_SIZE) + 4096, "Created shared memory"},
  };
  for (const auto& c : cases) {
    make_object(c.mode, c.size);
    // A writer maps nothing that is not exactly the agent's.
    if (c.mode != 0600 || c.size != static_cast<off_t>(IPCBase::SHM_SIZE)) {
      EXPECT_THROW(IPCMessageWriter{name_}, IPCError);
    }
    agenttest::LogCapture log("vemoagent.ipc");
    {
      IPCMessageReader reader(nullptr, name_);
      EXPECT_EQ(log.capture->count(c.log, vemocommon::logging::INFO), 1) << c.log;
      const auto st = stat_object();
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), IPCBase::SHM_SIZE);
      // Unread messages of an earlier agent are dropped.
      EXPECT_EQ(reader._slot_index("write"), 0u);
      EXPECT_EQ(reader._slot_index("read"), 0u);
    }
    ::shm_unlink(("/" + name_).c_str());
  }
}

// Whoever starts writing the moment the reader announces the ring (as the program's tests and
// the command line's callers do) must find its message read: the announcement comes after the
// reader has dropped what an earlier agent left, never before.
TEST_F(IPCTest, AWriteRightAtTheAnnouncementIsKept) {
  // Writes one message the way a foreign writer does, straight from the log call that announces
  // the ring: the reader's constructor is still running.
  class WriteOnAnnouncement : public vemocommon::logging::Handler {
   public:
    explicit WriteOnAnnouncement(std::string name)
        : Handler(vemocommon::logging::SECRET), name_(std::move(name)) {}
    void emit(vemocommon::logging::LogRecord& record) override {
      const std::string text = record.get_message();
      if (text != "Created shared memory" && text != "Attached to shared memory") return;
      const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
      ASSERT_GE(fd, 0);
      void* p = ::mmap(nullptr, IPCBase::SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(p, MAP_FAILED);
      auto* buf = static_cast<uint8_t*>(p);
      ::flock(fd, LOCK_EX);
      uint32_t w = 0;
      std::memcpy(&w, buf, 4);
      const std::string payload = vemocommon::utils::msgpack_encode(
          json_decode(R"({"command":"test","data":{"answer":1}})"));
      const uint32_t n = static_cast<uint32_t>(payload.size());
      uint8_t* at = buf + IPCBase::HEADER_SIZE + (w % IPCBase::NUM_SLOTS) * IPCBase::SLOT_SIZE;
      std::memcpy(at, &n, 4);
      std::memcpy(at + 4, payload.data(), n);
      const uint32_t next = (w + 1) % IPCBase::NUM_SLOTS;
      std::memcpy(buf, &next, 4);
      ::flock(fd, LOCK_UN);
      ::munmap(p, IPCBase::SHM_SIZE);
      ::close(fd);
      ++written;
    }
    std::string type_name() const override { return "WriteOnAnnouncement"; }
    std::atomic<int> written{0};

   private:
    std::string name_;
  };

  // A fresh object, and one an earlier agent left with unread messages in it.
  for (const bool left_behind : {false, true}) {
    SCOPED_TRACE(left_behind ? "left behind" : "fresh");
    if (left_behind) make_object(0600, static_cast<off_t>(IPCBase::SHM_SIZE));
    auto& logger = vemocommon::logging::get_logger("vemoagent.ipc");
    const int previous_level = logger.level();
    logger.set_level(vemocommon::logging::SECRET);
    auto writer = std::make_shared<WriteOnAnnouncement>(name_);
    logger.add_handler(writer);
    std::mutex mutex;
    std::vector<std::string> seen;
    {
      IPCMessageReader reader(
          [&](const IPCMessage& m) {
            std::lock_guard lock(mutex);
            seen.push_back(m.data.display());
          },
          name_);
      logger.remove_handler(writer);
      logger.set_level(previous_level);
      EXPECT_EQ(writer->written.load(), 1);
      EXPECT_EQ(reader._slot_index("read"), 0u);
      EXPECT_EQ(reader._slot_index("write"), 1u);
      reader.start();
      reader.stop();  // drains what is published first
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, std::vector<std::string>{"{'answer': 1}"});
    ::shm_unlink(("/" + name_).c_str());
  }
}

}  // namespace
