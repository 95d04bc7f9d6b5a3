// A call that must end by itself: run on a thread of its own and waited for at most so long.
// A call still running then fails the test and ends the process, since the hung thread could
// neither be stopped nor joined: the test run reports the fault instead of waiting for ever.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace kivrel::testing {

template <class Call>
void FinishesWithin(std::chrono::seconds limit, const std::string& what, Call&& call) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, call = std::forward<Call>(call)]() mutable {
    call();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not end within " << limit.count() << " s";
  std::fprintf(stderr, "%s did not end within %lld s\n", what.c_str(), (long long)limit.count());
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kivrel::testing
