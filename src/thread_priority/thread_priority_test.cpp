/*
 * Checks how threads get a raised priority, using a fake back end that counts calls and, in the
 * last test, the system's own. A test installs its counters with install() or set_backend(), lets
 * short-lived threads ask for priority, and joins them before reading the counts, since a
 * registration may be given back only as its thread ends. Each test that installs a fake passes
 * std::nullopt to set_backend() as its last step. The back end is shared by the whole process, so
 * these tests cannot overlap.
 */
#include "thread_priority/thread_priority.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "audio_prefs/audio_test_support.hpp"

using namespace quillamar;
using namespace quillamar::thread_priority;

namespace {
// Atomic because two device threads may call the back end at the same time.
struct Counts {
  std::atomic<int> enter{0}, leave{0}, raise{0};
};

// The back end keeps a reference to `c`, so `c` has to outlive every call made through it. `grant`
// decides the registration only; raising answers true either way.
void install(Counts& c, bool grant) {
  realtime::set_backend(realtime::Backend{
      [&c, grant]() -> std::optional<realtime::Registration> {
        ++c.enter;
        if (!grant) return std::nullopt;
        return realtime::Registration{realtime::Method::SchedFifo, 10};
      },
      [&c](const realtime::Registration&) { ++c.leave; },
      [&c] {
        ++c.raise;
        return true;
      }});
}
}  // namespace

TEST(ThreadPriority, OncePerThreadAndReleasedAtThreadEnd) {
  Counts c;
  install(c, true);
  auto device_thread = [] {
    // Two threads with 1000 calls each make 2000 calls, and only the first on each thread may
    // reach the back end.
    for (int i = 0; i < 1000; ++i) raise_audio_thread_priority();
  };
  std::thread a(device_thread), b(device_thread);
  a.join();
  b.join();
  EXPECT_EQ(c.enter.load(), 2);
  EXPECT_EQ(c.raise.load(), 2);
  EXPECT_EQ(c.leave.load(), 2);  // each registration released exactly once, at its thread's end
  realtime::set_backend(std::nullopt);
}

TEST(ThreadPriority, RefusalWarnsOncePerThreadAndIsNotRetried) {
  audio_test::LogCapture logs;
  Counts c;
  install(c, false);
  for (int t = 0; t < 2; ++t) {
    // Each round is a new thread joined at once: four calls on two threads, so two attempts and
    // two warnings.
    std::thread([] {
      raise_audio_thread_priority();
      raise_audio_thread_priority();
    }).join();
  }
  EXPECT_EQ(c.enter.load(), 2);
  EXPECT_EQ(c.raise.load(), 2);  // the priority is still raised
  // A refused thread holds no registration, so there is nothing to leave.
  EXPECT_EQ(c.leave.load(), 0);
  EXPECT_EQ(logs.count("warning quillamar_lib::thread_priority [thread_priority] MMCSS „Pro Audio“ (garso įrenginio gija) nepavyko"), 2u);
  realtime::set_backend(std::nullopt);
}

TEST(ThreadPriority, MediaThreadIsRaisedOnceAndNeverMadeRealTime) {
  audio_test::LogCapture logs;
  for (const bool granted : {true, false}) {
    Counts c;
    realtime::set_backend(realtime::Backend{[&c]() -> std::optional<realtime::Registration> {
                                              ++c.enter;
                                              // A registration would be granted here, so a media
                                              // thread that asked for one would show up in
                                              // `enter`.
                                              return realtime::Registration{};
                                            },
                                            [&c](const realtime::Registration&) { ++c.leave; },
                                            [&c, granted] {
                                              ++c.raise;
                                              return granted;
                                            }});
    for (int t = 0; t < 2; ++t)
      std::thread([] {
        raise_media_thread_priority();
        raise_media_thread_priority();
      }).join();
    EXPECT_EQ(c.raise.load(), 2) << granted;
    EXPECT_EQ(c.enter.load(), 0) << granted;
    EXPECT_EQ(c.leave.load(), 0) << granted;
  }
  // Two threads ran with raising granted and two with it refused, hence two lines of each kind.
  EXPECT_EQ(logs.count("info quillamar_lib::thread_priority [thread_priority] media thread scheduling: nice"), 2u);
  EXPECT_EQ(logs.count("info quillamar_lib::thread_priority [thread_priority] media thread scheduling: unknown"), 2u);
  realtime::set_backend(std::nullopt);
}

TEST(ThreadPriority, OwnThreadRegistrationIsUndoneOnScopeExit) {
  audio_test::LogCapture logs;
  Counts c;
  install(c, true);
  {
    // Here the registration is tied to the object, not to the thread: still held inside the
    // braces, given back at the closing one.
    OwnThreadPriority p("quillamar_lib::call_playback", "[call_playback] refused");
    EXPECT_TRUE(p.registered());
    EXPECT_EQ(c.leave.load(), 0);
  }
  EXPECT_EQ(c.leave.load(), 1);
  install(c, false);
  { OwnThreadPriority p("quillamar_lib::call_playback", "[call_playback] refused"); }
  EXPECT_EQ(logs.count("warning quillamar_lib::call_playback [call_playback] refused"), 1u);
  realtime::set_backend(std::nullopt);
}

// The system back end on this machine: whatever it grants, entering and leaving must not fail
// loudly, and leaving restores ordinary scheduling. A thread that a real-time thread starts (the
// output thread starts the watcher of the prefs file) begins with ordinary scheduling.
TEST(ThreadPriority, SystemBackendRoundTrip) {
  // On a thread of its own, so the test runner's scheduling is left alone.
  std::thread([] {
    if (auto r = realtime::enter_realtime()) {
      // Starts at a value that is no policy, so a failed query cannot pass as SCHED_OTHER.
      int child_policy = -1;
      std::thread([&child_policy] {
        sched_param csp;
        pthread_getschedparam(pthread_self(), &child_policy, &csp);
      }).join();
      EXPECT_EQ(child_policy, SCHED_OTHER);
      realtime::leave_realtime(*r);
      int policy;
      sched_param sp;
      pthread_getschedparam(pthread_self(), &policy, &sp);
      EXPECT_EQ(policy, SCHED_OTHER);
    }
  }).join();
}
