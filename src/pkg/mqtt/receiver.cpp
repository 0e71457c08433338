/*
 * Turns log records into MQTT publishes: AfterParse settles the topic, and ReceiveMessage sends
 * error and critical records to it through KLPublish, waiting for the result, while other levels
 * just get a printed warning.
 */
#include "pkg/mqtt/receiver.hpp"

#include <fmt/format.h>

#include "pkg/mqtt/mqtt.hpp"
#include "pkg/mqtt/system_identifier.hpp"

namespace zelkctl::mqtt {

Status MQTTReceiver::AfterParse(const receiverlog::ReceiverInitArgs& args) {
  if (const auto topic = args.customAttributes.find("topic"); topic != args.customAttributes.end()) {
    Topic = topic->second;
  } else {
    Topic = mqttTopicBuilder("u", "logs", GetSystemUniqueID());
  }
  return {};
}

Status MQTTReceiver::ReceiveMessage(const std::string& message, receiverlog::Level level,
                                    const receiverlog::LogContext& /*context*/) {
  // Compared by value, not by order, so a level outside the known ones, such as 42, falls to the
  // warning with an empty name.
  if (level == receiverlog::Level::error || level == receiverlog::Level::critical) {
    const TracedStatus published = KLPublish(Topic, 1, false, message, publishWait_);
    if (published) return {};
    const std::string text = fmt::format("error sending log via MQTT: {}", published.error().text());
    out_ << text << "\n";
    out_.flush();
    return fail(text);
  }
  out_ << fmt::format("WARN: logging via MQTT with level \"{}\" not supported\n", receiverlog::levelName(level));
  out_.flush();
  return {};
}

}  // namespace zelkctl::mqtt
