#include "base/tasks.hpp"

namespace talvenix::tasks {

void spawn(std::function<void()> f) {
  std::thread(std::move(f)).detach();
}

}  // namespace talvenix::tasks
