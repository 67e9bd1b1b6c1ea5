// The one way the core tells the page something: an event by name with a JSON payload.
#pragma once

#include <string>
#include <string_view>

namespace talvenix {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload_json is complete JSON text. Emission never fails from the caller's point of view.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

// A sink that drops everything (the self-test run, start-up repair).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

}  // namespace talvenix
