// The system's half of the task layer's named threads: POSIX threads with a name and a stack size.
#include <pthread.h>

#include <memory>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "base/tasks.hpp"

namespace talvenix::tasks {

struct SystemThread::Native {
  pthread_t id;
  bool joinable = true;
};

namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* run(void* data) {
  std::unique_ptr<Start> start(static_cast<Start*>(data));
  // The kernel keeps 15 bytes of a thread's name and refuses a longer one.
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  // Nothing may leave a thread's start function: a throwing body ends its thread only.
  try {
    start->body();
  } catch (...) {
    report_current_failure();
  }
  return nullptr;
}

}  // namespace

Result<SystemThread> SystemThread::start(const ThreadOptions& options,
                                         std::move_only_function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(files::os_error_text(rc));
  int rc = options.stack_size ? ::pthread_attr_setstacksize(&attr, options.stack_size) : 0;
  auto start = std::make_unique<Start>(Start{options.name, std::move(body)});
  pthread_t id{};
  if (rc == 0) rc = ::pthread_create(&id, &attr, &run, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail(files::os_error_text(rc));
  start.release();  // the thread owns it now
  return SystemThread(std::make_unique<Native>(Native{.id = id}));
}

SystemThread::SystemThread(std::unique_ptr<Native> native) : native_(std::move(native)) {}

SystemThread::SystemThread(SystemThread&& other) noexcept = default;

SystemThread& SystemThread::operator=(SystemThread&& other) noexcept {
  if (this != &other) {
    let_go();
    native_ = std::move(other.native_);
  }
  return *this;
}

SystemThread::~SystemThread() {
  let_go();
}

void SystemThread::join() {
  if (!native_ || !native_->joinable) return;
  ::pthread_join(native_->id, nullptr);
  native_->joinable = false;
}

void SystemThread::let_go() {
  if (!native_ || !native_->joinable) return;
  ::pthread_detach(native_->id);
  native_->joinable = false;
}

}  // namespace talvenix::tasks
