/*
 * Runs CallMedia on a fake audio host with tracks that carry no sound, and checks that threads,
 * device streams and track references are gone when a call returns. Starting is asynchronous, so
 * the tests poll with eventually(); after end() or remove_remote_track() they assert at once,
 * because those calls promise that the work is already finished. Decode tasks run on the fixture's
 * own pool.
 */
#include "call_media/call_media.hpp"

#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "audio_device/fake_host.hpp"
#include "audio_prefs/audio_test_support.hpp"

using namespace quillamar;
using namespace quillamar::call_media;
namespace ad = quillamar::audio_device;
using audio_test::eventually;

namespace {

// Linux lists one entry per thread here. The count covers the whole process, pool threads
// included, so only the difference between two readings means something.
std::size_t threads_of_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class NullTrack final : public call_audio::LocalSampleTrack {
 public:
  boost::asio::awaitable<Result<void>> write_sample(call_audio::MediaSample) override { co_return Result<void>{}; }
};

// A remote peer that never sends.
class SilentTrack final : public call_playback::RemoteTrack {
 public:
  // The long wait keeps the decode loop suspended inside read_rtp(), so a test can finish promptly
  // only if CallMedia cancels the read. A cancelled wait throws, so the error below is returned
  // only if the hour runs out.
  boost::asio::awaitable<Result<call_playback::RtpPacket>> read_rtp() override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return std::unexpected(std::string("closed"));
  }
};

struct CallMediaFixture : ::testing::Test {
  std::shared_ptr<ad::FakeHost> host = std::make_shared<ad::FakeHost>();
  std::shared_ptr<ad::FakeDevice> mic, speakers;
  boost::asio::thread_pool pool{2};
  // CallMedia gets a copy of this struct, but the copy shares the atomics, so a test can still
  // read the status here after end().
  call_audio::CaptureControl capture{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<std::atomic<uint32_t>>(0), std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<std::atomic<call_audio::CaptureStatus>>()};
  call_playback::PlaybackControl playback() {
    return {std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false), nullptr, nullptr,
            nullptr, nullptr};
  }
  void SetUp() override {
    ad::set_host(host);
    mic = host->add_input(ad::fake_spec("Mic (Test)", 1, 48000, ad::SampleFormat::F32));
    speakers = host->add_output(ad::fake_spec("Speakers (Test)", 2, 48000, ad::SampleFormat::I16));
    host->set_default_input(mic);
    host->set_default_output(speakers);
  }
  void TearDown() override {
    // The join waits for outstanding work, so a decode task left behind would hang here. The
    // test's CallMedia is a local and is destroyed before this runs. The fake host goes last, once
    // no pool task can still use it.
    pool.join();
    ad::set_host(nullptr);
  }
  std::size_t started(const std::shared_ptr<ad::FakeDevice>& d) {
    std::size_t n = 0;
    for (auto* s : d->open_streams()) n += s->started();
    return n;
  }
};

}  // namespace

TEST_F(CallMediaFixture, EndReturnsWithEveryThreadGoneAndEveryStreamClosed) {
  testing::internal::CaptureStdout();  // the capture's device lines
  // The pool's two threads already exist at this point, so they are in the baseline and cancel out
  // below.
  const std::size_t threads_before = threads_of_process();
  std::weak_ptr<SilentTrack> remote_a, remote_b;
  CallMedia media(pool.get_executor());
  media.start_capture(std::make_shared<NullTrack>(), capture, {});
  {
    // The inner scope drops the test's own strong references; after it only the media side can
    // keep the tracks alive, which is what the weak pointers check.
    auto a = std::make_shared<SilentTrack>(), b = std::make_shared<SilentTrack>();
    remote_a = a;
    remote_b = b;
    EXPECT_NE(media.add_remote_track(a, playback(), std::nullopt, std::nullopt), 0u);
    EXPECT_NE(media.add_remote_track(b, playback(), std::nullopt, std::nullopt), 0u);
  }
  // No mix was asked for, so two tracks mean two speaker streams. The thread count below is only
  // meaningful once all three streams run.
  ASSERT_TRUE(eventually([&] { return started(mic) == 1 && started(speakers) == 2; }));
  // Capturing is reported just after the microphone's stream has started.
  EXPECT_TRUE(eventually([&] { return capture.status->load() == call_audio::CaptureStatus::Capturing; }));
  EXPECT_EQ(threads_of_process(), threads_before + 3);  // one capture thread, two output threads

  media.end();
  EXPECT_TRUE(media.ended());
  EXPECT_EQ(threads_of_process(), threads_before);
  EXPECT_TRUE(mic->open_streams().empty());
  EXPECT_TRUE(speakers->open_streams().empty());
  EXPECT_EQ(capture.status->load(), call_audio::CaptureStatus::Ended);
  EXPECT_TRUE(remote_a.expired() && remote_b.expired());  // the decode tasks let go of them
  EXPECT_EQ(media.remote_tracks(), 0u);
  // Nothing starts on an ended session.
  EXPECT_EQ(media.add_remote_track(std::make_shared<SilentTrack>(), playback(), std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(threads_of_process(), threads_before);
  testing::internal::GetCapturedStdout();
}

TEST_F(CallMediaFixture, RemovingOneTrackLeavesTheOthersPlaying) {
  CallMedia media(pool.get_executor());
  const auto first = media.add_remote_track(std::make_shared<SilentTrack>(), playback(), std::nullopt, std::nullopt);
  media.add_remote_track(std::make_shared<SilentTrack>(), playback(), std::nullopt, std::nullopt);
  // Both streams must be running first; otherwise a count of one after the removal could just mean
  // that the second had not opened yet.
  ASSERT_TRUE(eventually([&] { return started(speakers) == 2; }));
  EXPECT_TRUE(media.remove_remote_track(first));
  EXPECT_EQ(speakers->open_streams().size(), 1u);  // closed by the time remove returns
  EXPECT_FALSE(media.remove_remote_track(first));
  EXPECT_EQ(media.remote_tracks(), 1u);
}  // the destructor ends the rest
