/*
 * Drives the emitter through its public calls: listeners append to captured vectors or counters,
 * and the checks compare these with the calls expected. The first three tests build their own
 * emitter, so listeners, limits and warnings cannot carry over between them. The last one reads
 * the process-wide emitter, so it holds only while nothing earlier in the same process has added
 * listeners to it or changed its limit.
 */
#include "pkg/events/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace zelkctl::events {
namespace {

TEST(EventEmitter, listeners_run_in_the_order_they_were_added_with_the_emitted_arguments) {
  EventEmitter emitter;
  std::vector<std::string> calls;
  emitter.on("report", [&](const Arguments& args) { calls.push_back("a:" + std::any_cast<std::string>(args.at(0))); });
  const ListenerId b = emitter.on(
      "report", [&](const Arguments& args) { calls.push_back("b:" + std::to_string(std::any_cast<int>(args.at(1)))); });
  emitter.on("other", [&](const Arguments&) { calls.emplace_back("other"); });

  EXPECT_TRUE(emitter.emit("report", {std::string("r1"), 7}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a:r1", "b:7"}));

  EXPECT_TRUE(emitter.off("report", b));
  // The id is spent by the first removal; a second one must fail and leave the other listener in
  // place, as the count of 1 below confirms.
  EXPECT_FALSE(emitter.off("report", b));
  EXPECT_FALSE(emitter.emit("nobody-listens"));
  EXPECT_EQ(emitter.listenerCount("report"), 1u);
  // "other" was added last but comes first, since names are sorted.
  EXPECT_EQ(emitter.eventNames(), (std::vector<std::string>{"other", "report"}));
  emitter.removeAllListeners("report");
  EXPECT_FALSE(emitter.emit("report"));
}

TEST(EventEmitter, a_one_shot_listener_runs_once_even_when_a_listener_emits_again) {
  EventEmitter emitter;
  int onceCalls = 0;
  int everyCalls = 0;
  emitter.once("tick", [&](const Arguments&) { ++onceCalls; });
  emitter.on("tick", [&](const Arguments&) {
    // Only the first call emits again, or the recursion would never end. The outer emit brings
    // both counters to 1; the nested one finds the one-shot listener already gone and brings
    // everyCalls to 2.
    if (++everyCalls == 1) emitter.emit("tick");
  });
  EXPECT_TRUE(emitter.emit("tick"));
  EXPECT_EQ(onceCalls, 1);
  EXPECT_EQ(everyCalls, 2);
  EXPECT_EQ(emitter.listenerCount("tick"), 1u);

  // A one-shot listener that was taken off never runs.
  const ListenerId id = emitter.once("tock", [&](const Arguments&) { ++onceCalls; });
  EXPECT_TRUE(emitter.off("tock", id));
  EXPECT_FALSE(emitter.emit("tock"));
  EXPECT_EQ(onceCalls, 1);
}

TEST(EventEmitter, passing_the_listener_limit_still_adds_the_listener_and_warns_once_per_event) {
  testsupport::LogCapture logged;
  EventEmitter emitter;
  EXPECT_EQ(emitter.maxListeners(), 10u);
  int calls = 0;
  // Ten listeners reach the limit without passing it, so nothing is logged yet.
  for (int i = 0; i < 10; ++i) emitter.on("busy", [&](const Arguments&) { ++calls; });
  EXPECT_EQ(logged.text(), "");

  emitter.on("busy", [&](const Arguments&) { ++calls; });
  // The twelfth listener is over the limit too, yet the log keeps the single line written at 11.
  emitter.once("busy", [&](const Arguments&) { ++calls; });
  EXPECT_EQ(logged.text(),
            "error possible listener leak: event \"busy\" has 11 listeners, more than its limit of 10\n");
  emitter.emit("busy");
  EXPECT_EQ(calls, 12);

  emitter.setMaxListeners(0);  // no limit
  for (int i = 0; i < 20; ++i) emitter.on("crowd", [](const Arguments&) {});
  EXPECT_EQ(emitter.listenerCount("crowd"), 20u);
  // Searches for the event's name because the log still holds the line about "busy".
  EXPECT_EQ(logged.text().find("crowd"), std::string::npos);
}

TEST(EventEmitter, the_process_wide_emitter_starts_empty_with_a_limit_of_ten) {
  init();
  EXPECT_EQ(eventEmitter().eventNames(), std::vector<std::string>{});
  EXPECT_EQ(eventEmitter().maxListeners(), 10u);
}

}  // namespace
}  // namespace zelkctl::events
