// A host resolver a test holds back: it answers (loopback) only when the
// test releases it, so a test decides when a slow lookup ends instead of
// sleeping through it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/eventloop.h"
#include "platform/hostlookup.h"

namespace sktest {

// How long, on the manual clock, a test waits for a worker thread (a host
// lookup) to answer: the thread runs in real time, and a loop on a manual
// clock lets some thirty times as much clock time pass.
constexpr int kThreadWaitMs = 120000;

class HeldResolver {
 public:
  platform::HostResolver Resolver() {
    auto state = state_;
    return [state](const std::string&, std::vector<uint32_t>& out) {
      std::unique_lock<std::mutex> lock(state->m);
      state->asked = true;
      state->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state->released; });
      out.push_back(htonl(INADDR_LOOPBACK));
      state->answered = true;
      return 0;
    };
  }
  bool Asked() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->asked;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(state_->m);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  // Turns the loop until the answer has been given and its hand-over to the
  // loop (a post that wakes it) has had its turn. The worker thread answers
  // in real time, which a manual clock outruns: the budget is generous.
  void AwaitLateAnswer(platform::EventLoop& loop) {
    ASSERT_TRUE(loop.RunUntil(
        [&] {
          std::lock_guard<std::mutex> lock(state_->m);
          return state_->answered;
        },
        kThreadWaitMs));
    loop.RunOnce(200);
  }

 private:
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    bool asked = false, released = false, answered = false;
  };
  // Shared with the worker thread, which may outlive a failed test.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sktest
