// Runs a callable on a SysThread, for the tests of this folder.
#pragma once
#include <functional>
#include <memory>
#include <utility>

#include "sys/thread.h"

namespace test {

// Owns the callable for the thread's whole life; destroy it only after the
// thread has ended.
class Runner {
 public:
  explicit Runner(std::function<unsigned()> body) : body_(std::move(body)) {
    thread_ = SysThreadCreateSuspended(&Runner::Entry, this);
  }
  ~Runner() {
    if (thread_ != nullptr) {
      SysThreadWaitEnded(thread_, -1);
      SysThreadClose(thread_);
    }
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Creates and resumes in one step.
  static std::unique_ptr<Runner> Start(std::function<unsigned()> body) {
    std::unique_ptr<Runner> r(new Runner(std::move(body)));
    SysThreadResume(r->thread_);
    return r;
  }
  SysThread* thread() const { return thread_; }

 private:
  static unsigned Entry(void* self) { return static_cast<Runner*>(self)->body_(); }
  std::function<unsigned()> body_;
  SysThread* thread_;
};

}  // namespace test
