#pragma once

// MQTTReceiver: the log receiver that forwards the most severe records (error and critical) to the
// platform broker through KLPublish. The receiver-based logging framework makes one for every
// configuration element named "mqtt-receiver".

#include <chrono>
#include <iostream>
#include <ostream>
#include <string>

#include "pkg/mqtt/mqtt.hpp"
#include "pkg/receiverlog/receiverlog.hpp"

namespace zelkctl::mqtt {

class MQTTReceiver final : public receiverlog::CustomReceiver {
 public:
  // Lines about records it cannot send go to `out` (standard output by default); each publish waits up to
  // `publishWait` for the broker.
  explicit MQTTReceiver(std::ostream& out = std::cout, std::chrono::milliseconds publishWait = kPublishWait)
      : out_(out), publishWait_(publishWait) {}

  // Topic becomes the custom attribute "topic" when present (also when empty), else the logs topic of this
  // system: mqttTopicBuilder("u", "logs", GetSystemUniqueID()), as the identity stands now. No error.
  Status AfterParse(const receiverlog::ReceiverInitArgs& args) override;
  // Error and critical records: published on Topic with quality of service 1, not retained; a failure
  // prints "error sending log via MQTT: <error>" and returns an error of that text. Any other level prints
  // "WARN: logging via MQTT with level "<level name>" not supported" and is not published.
  Status ReceiveMessage(const std::string& message, receiverlog::Level level,
                        const receiverlog::LogContext& context) override;
  void Flush() override {}
  Status Close() override { return {}; }

  std::string Topic;

 private:
  std::ostream& out_;
  std::chrono::milliseconds publishWait_;
};

}  // namespace zelkctl::mqtt
