// Waiting for a condition another thread or process brings about, instead of a fixed pause.
#pragma once

#include <chrono>
#include <thread>

namespace ravik::testing {

// Polls until pred() holds; false once limit has passed without it. The limit only bounds a
// wait that fails: keep it far above the normal time.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace ravik::testing
