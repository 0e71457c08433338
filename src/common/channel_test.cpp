/*
 * Pairs the test's thread with a second one, since a send blocks until its value is taken or the
 * channel closes.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace zelkctl {
namespace {

TEST(Channel, a_send_waits_for_a_receiver_and_hands_over_its_value) {
  Channel<std::string> channel;
  // Without `std::launch::async` the send could be deferred until `get()`, and `receive()` would
  // wait forever.
  auto sent = std::async(std::launch::async, [&] { return channel.send("report"); });
  EXPECT_EQ(channel.receive(), "report");
  EXPECT_TRUE(sent.get());
}

TEST(Channel, closing_wakes_receivers_and_refuses_senders) {
  Channel<Unit> stop;
  auto received = std::async(std::launch::async, [&] { return stop.receive(); });
  EXPECT_TRUE(stop.close());
  EXPECT_EQ(received.get(), std::nullopt);
  EXPECT_TRUE(stop.closed());
  EXPECT_FALSE(stop.close());  // closing twice is harmless
  EXPECT_FALSE(stop.send(Unit{}));
  EXPECT_EQ(stop.receive(), std::nullopt);
}

TEST(Channel, a_sender_waiting_when_the_channel_closes_is_refused) {
  Channel<int> channel;
  auto sent = std::async(std::launch::async, [&] { return channel.send(7); });
  // The sender is waiting (or about to): closing drops its value either way.
  std::this_thread::yield();
  channel.close();
  EXPECT_FALSE(sent.get());
  // Checked after `sent.get()`: until the sender clears the slot, even a closed channel would
  // still hand out the 7.
  EXPECT_EQ(channel.receive(), std::nullopt);
}

}  // namespace
}  // namespace zelkctl
