#include "call_playback/mix.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "audio_device/fake_host.hpp"
#include "audio_prefs/audio_test_support.hpp"

using namespace quillamar;
using namespace quillamar::call_playback;
namespace ad = quillamar::audio_device;
using F = ad::SampleFormat;
using audio_test::eventually;

namespace {

class Mix : public ::testing::Test {
 protected:
  std::shared_ptr<ad::FakeHost> host = std::make_shared<ad::FakeHost>();
  void SetUp() override { ad::set_host(host); }
  void TearDown() override { ad::set_host(nullptr); }
  static ad::FakeStream* started_stream(const std::shared_ptr<ad::FakeDevice>& d) {
    auto s = d->open_streams();
    return s.size() == 1 && s[0]->started() ? s[0] : nullptr;
  }
};

}  // namespace

// Each source plays as its own stream would: summed sample by sample (saturated), silence and a
// missed count for whoever has nothing waiting; a removed source is no longer read.
TEST_F(Mix, SumsItsSourcesAndCountsEachOnesShortfall) {
  auto speakers = host->add_output(ad::fake_spec("Speakers (Test)", 2, 48000, F::I16));
  host->set_default_output(speakers);
  OutputMix mix(std::nullopt, std::nullopt);
  EXPECT_TRUE(speakers->open_streams().empty());  // nothing to play, no stream

  auto a = make_playback_channel(4800);
  auto b = make_playback_channel(4800);
  auto c = make_playback_channel(4800);
  const auto sa = mix.add(a.receiver);
  const auto sb = mix.add(b.receiver);
  const auto sc = mix.add(c.receiver);
  ASSERT_TRUE(sa && sb && sc);
  ASSERT_TRUE(eventually([&] { return started_stream(speakers) != nullptr; }));
  auto* out = started_stream(speakers);

  ASSERT_TRUE(a.sender->try_send(std::vector<int16_t>{100, 200, 30000, -30000}));
  ASSERT_TRUE(b.sender->try_send(std::vector<int16_t>{1, 2, 30000, -30000}));
  const uint64_t c_missed = c.sender->missed();
  const auto got = out->pull_output_as<int16_t>(4);  // 4 frames, 2 channels
  const std::vector<int16_t> want{101, 101, 202, 202, 32767, 32767, -32768, -32768};
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.sender->missed() - c_missed, 4u);  // the silent member ran dry, the others did not
  EXPECT_EQ(a.sender->missed(), b.sender->missed());

  mix.remove(*sa);
  ASSERT_TRUE(a.sender->try_send(std::vector<int16_t>{5000}));
  ASSERT_TRUE(b.sender->try_send(std::vector<int16_t>{7}));
  EXPECT_EQ(out->pull_output_as<int16_t>(1), (std::vector<int16_t>{7, 7}));
  EXPECT_EQ(a.sender->len(), 1u);  // left where it was

  // The last source gone, the stream closes; a new one opens it again.
  mix.remove(*sb);
  mix.remove(*sc);
  ASSERT_TRUE(eventually([&] { return speakers->open_streams().empty(); }));
  auto d = make_playback_channel(4800);
  ASSERT_TRUE(mix.add(d.receiver));
  ASSERT_TRUE(eventually([&] { return started_stream(speakers) != nullptr; }));
  mix.stop();
  EXPECT_TRUE(speakers->open_streams().empty());
  EXPECT_FALSE(mix.add(make_playback_channel(960).receiver));  // stopped
}

TEST_F(Mix, AfterAGapEverySourceFadesIn) {
  auto speakers = host->add_output(ad::fake_spec("Speakers (Test)", 1, 48000, F::I16));
  host->set_default_output(speakers);
  OutputMix mix(std::nullopt, std::nullopt);
  auto a = make_playback_channel(4800);
  auto b = make_playback_channel(4800);
  ASSERT_TRUE(mix.add(a.receiver) && mix.add(b.receiver));
  ASSERT_TRUE(eventually([&] { return started_stream(speakers) != nullptr; }));
  auto* out = started_stream(speakers);
  const std::vector<int16_t> loud(960, 6000);
  for (auto* ch : {&a, &b}) ASSERT_TRUE(ch->sender->try_send(loud) && ch->sender->try_send(loud) && ch->sender->try_send(loud));
  EXPECT_EQ(out->pull_output_as<int16_t>(480).back(), 12000);
  out->config().xruns->fetch_add(1);  // a gap that a late buffer already followed: nothing to fade
  EXPECT_EQ(out->pull_output_as<int16_t>(240).front(), 12000);
  out->config().xruns->fetch_add(1);
  out->config().resumes->fetch_add(1);
  const auto faded = out->pull_output_as<int16_t>(240);
  EXPECT_LT(faded.front(), 100);
  EXPECT_EQ(faded.back(), 2 * (6000 * 240 / 241));
  EXPECT_EQ(out->pull_output_as<int16_t>(1).front(), 12000);  // and once only
  mix.stop();
}

TEST_F(Mix, IsFullAtItsLimit) {
  host->set_default_output(host->add_output(ad::fake_spec("Speakers (Test)", 1, 48000, F::I16)));
  OutputMix mix(std::nullopt, std::nullopt);
  std::vector<PlaybackChannel> channels;
  for (std::size_t i = 0; i < OutputMix::kMaxSources; ++i) {
    channels.push_back(make_playback_channel(960));
    ASSERT_TRUE(mix.add(channels.back().receiver)) << i;
  }
  EXPECT_FALSE(mix.add(make_playback_channel(960).receiver));
  mix.remove(3);
  EXPECT_EQ(mix.add(make_playback_channel(960).receiver), std::optional<std::size_t>(3));
}

// Through the converter, a mix takes only the chunks the device asked for. Draining every source
// as far as it goes would play one member's waiting frame against another's silence and cut each
// member's voice into pieces.
TEST_F(Mix, ConvertsOnlyWhatTheDeviceAskedFor) {
  auto st = ResamplerState::create(44100);
  ASSERT_TRUE(st);
  OutputMix mix(std::nullopt, std::nullopt);
  auto a = make_playback_channel(48000);
  ASSERT_TRUE(mix.add(a.receiver));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.sender->try_send(std::vector<int16_t>(960, 1000)));
  std::vector<float> out(441);
  fill_output_resampled(mix, **st, nullptr, 1, F::F32, out.data(), out.size());
  const std::size_t taken = 5 * 960 - a.sender->len();
  const std::size_t chunk = (*st)->in_buf.size();
  EXPECT_GE(taken, 480u);  // 10 ms at 44.1 kHz is 480 samples at 48 kHz
  EXPECT_LE(taken, 480u + chunk);
  EXPECT_EQ(taken % chunk, 0u);
  EXPECT_EQ(a.sender->missed(), 0u);
  mix.stop();
}

// A source removed while the device thread mixes is never read after remove() returns: the
// ring goes with its last owner, the mix, and a late read would touch freed memory.
TEST_F(Mix, RemoveWaitsForACallbackUnderWay) {
  OutputMix mix(std::nullopt, std::nullopt);
  std::atomic<bool> run{true};
  std::jthread device([&] {
    int16_t buf[480];
    while (run.load()) mix.mix(buf, std::size(buf));
  });
  for (int i = 0; i < 2000; ++i) {
    auto ch = make_playback_channel(960);
    ASSERT_TRUE(ch.sender->try_send(std::vector<int16_t>(960, 1)));
    auto slot = mix.add(ch.receiver);
    ASSERT_TRUE(slot);
    std::weak_ptr<PlaybackReceiver> held = ch.receiver;
    ch = {};
    mix.remove(*slot);
    EXPECT_TRUE(held.expired());
  }
  run.store(false);
}
