// Waiting for what another thread or process makes true, within a bound.
#pragma once

#include <chrono>
#include <thread>

namespace fq::test {

// Polls the condition every 10 ms; false once the bound has passed without it.
template <class F>
bool eventually(F condition,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace fq::test
