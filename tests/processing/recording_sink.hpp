// An event sink that keeps every event, for assertions on what the page would have heard.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/event_sink.hpp"

namespace talvenix::test {

struct Event {
  std::string name;
  std::string payload;
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), std::string(payload_json)});
    if (on_emit) on_emit(events_.back());
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Runs inside emit, in the emitting thread.
  std::function<void(const Event&)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace talvenix::test
