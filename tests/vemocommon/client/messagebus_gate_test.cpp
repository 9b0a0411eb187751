// The gate between a Messagebus and the threads that may outlive it, on its own: passes taken
// from its own places and, once those are all held, from the queue behind its lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "vemocommon/client/messagebus_gate_internal.hpp"

namespace {

using vemocommon::client::MessagebusListener;
using vemocommon::client::MessagebusOwnerGate;

class GateNamedListener : public MessagebusListener {};

// Passes held by another thread are named when the owner gives up waiting, however many there
// are (past the gate's own places too); the owner's own passes are not; once shut, the gate
// lets nobody in.
TEST(MessagebusGate, ShutNamesEveryPassOfOtherThreadsStillHeld) {
  for (const int held : {1, 63, 64, 65, 150}) {
    MessagebusOwnerGate gate;
    const auto listener = std::make_shared<GateNamedListener>();
    std::promise<void> entered, release;
    std::thread holder([&] {
      std::vector<MessagebusOwnerGate::Pass> passes;
      for (int i = 0; i < held; ++i) {
        passes.push_back(gate.enter("message_received", listener.get()));
        EXPECT_TRUE(passes.back());
      }
      entered.set_value();
      release.get_future().wait();
    });
    entered.get_future().wait();
    const auto own = gate.enter("messagebus thread");
    ASSERT_TRUE(own);
    const auto left = gate.shut(0.05);
    EXPECT_EQ(left.size(), static_cast<std::size_t>(held)) << held << " passes held";
    EXPECT_THAT(left, testing::Each(testing::StartsWith("message_received on listener ")));
    EXPECT_THAT(left, testing::Each(testing::HasSubstr("GateNamedListener")));
    EXPECT_FALSE(gate.enter("callback"));
    release.set_value();
    holder.join();
    EXPECT_THAT(gate.shut(0.05), testing::IsEmpty()) << held << " passes held";
  }
}

// The owner waits for a pass of another thread that ends while it waits, whether the pass has a
// place of its own or queued for the lock.
TEST(MessagebusGate, ShutReturnsOnceThePassesOfOtherThreadsEnd) {
  for (const int filler : {0, 64}) {
    MessagebusOwnerGate gate;
    std::vector<MessagebusOwnerGate::Pass> fill;  // the owner's own: never waited for
    for (int i = 0; i < filler; ++i) fill.push_back(gate.enter("messagebus thread"));
    std::promise<void> entered;
    std::thread holder([&] {
      const auto pass = gate.enter("callback");
      EXPECT_TRUE(pass);
      entered.set_value();
      // Holds the pass until the owner has shut the gate (and so waits for this pass).
      while (gate.enter("callback")) std::this_thread::yield();
    });
    entered.get_future().wait();
    EXPECT_THAT(gate.shut(60), testing::IsEmpty()) << filler << " places taken first";
    holder.join();
  }
}

}  // namespace
