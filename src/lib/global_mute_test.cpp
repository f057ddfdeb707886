#include "lib/global_mute.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillamar {
namespace {

// The hot key and the page toggle at once: every toggle counts, none overwrites another.
TEST(GlobalMute, TogglesRacingFromTwoThreadsAreNeverLost) {
  for (int odd : {0, 1}) {
    std::atomic<bool> flag{false};
    const int n = 20000 + odd;
    std::atomic<int> answered_muted{0};
    auto toggler = [&](int times) {
      for (int i = 0; i < times; ++i)
        if (toggle_mute(flag)) ++answered_muted;
    };
    std::thread hotkey(toggler, n);
    std::thread page(toggler, 20000);
    hotkey.join();
    page.join();
    const int total = n + 20000;
    EXPECT_EQ(flag.load(), total % 2 == 1) << "the final state is the parity of all toggles";
    // Each toggle answers the state it made: from false, muted and unmuted alternate exactly.
    EXPECT_EQ(answered_muted.load(), (total + 1) / 2);
  }
}

}  // namespace
}  // namespace quillamar
