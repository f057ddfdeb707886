/*
 * Checks the scoring of names and the device choices built on it, with a fake host in place of the
 * machine's audio system. The scoring test calls the function directly, while the others add fake
 * devices through the fixture, set a default and compare the returned pointers or JSON. Since
 * listing order decides ties, the order in which a test adds its devices is part of its setup.
 * Captured log lines show which path was taken where the returned device alone would not.
 */
#include "audio_prefs/devices.hpp"

#include <gtest/gtest.h>

#include "audio_device/fake_host.hpp"
#include "audio_prefs/audio_test_support.hpp"

using namespace quillamar;
using namespace quillamar::audio_prefs;
namespace ad = quillamar::audio_device;

TEST(LabelMatchScore, Bands) {
  // Longer than the 64 characters compared, so the label below matches although it holds only 64
  // of the 70.
  const std::string long_name(70, 'x');
  const std::string long_prefix(64, 'x');
  // The order of the first two matters, since the bands are not symmetric: a name containing the
  // label scores far above a label containing the name.
  struct Case { std::string name, wanted; std::optional<uint32_t> score; };
  const Case cases[] = {
      {"Headset Microphone", "headset microphone", 2'000'018},
      {"Headset Microphone", "  HEADSET microphone ", 2'000'018},
      {"Headset Microphone (USB Audio)", "Headset Microphone", 1'018'030},
      {"Microphone (Webcam)", "Microphone (Webcam) 2", 500'019},
      {"Speakers", "speakers", 2'000'008},
      {"Speakers (2- USB Audio)", "speakers", 1'008'023},
      {"Mic", "Microphone Array", std::nullopt},
      {"Speakers", "s", std::nullopt},
      {"Speakers", "Headphones", std::nullopt},
      {long_name, "Device " + long_prefix + " here", 500'064},
      {"ĄŽUOLAS", "ąžuolas", 2'000'009},
  };
  // For example, "Speakers (2- USB Audio)" contains "speakers", which gives 1,000,000 + 8 * 1,000
  // + 23 = 1,008,023.
  for (const auto& c : cases) EXPECT_EQ(label_match_score(c.name, c.wanted), c.score) << c.name << " / " << c.wanted;
}

// Installs a fresh fake host for each test. The host is process-wide, so TearDown clears it to
// keep these devices out of later tests.
class DeviceChoice : public ::testing::Test {
 protected:
  std::shared_ptr<ad::FakeHost> host = std::make_shared<ad::FakeHost>();
  void SetUp() override { ad::set_host(host); }
  void TearDown() override { ad::set_host(nullptr); }
  std::shared_ptr<ad::FakeDevice> out(std::optional<std::string> name, std::string id) {
    // The spec helper is given a plain string, so a missing name is passed as blank text and then
    // put back as nullopt; that is how a test gets a device whose name cannot be read.
    auto s = ad::fake_spec(name.value_or(""), 2, 48000, ad::SampleFormat::F32);
    s.name = name;
    s.id = id;
    return host->add_output(s);
  }
  std::shared_ptr<ad::FakeDevice> in(std::optional<std::string> name, std::string id) {
    auto s = ad::fake_spec(name.value_or(""), 1, 48000, ad::SampleFormat::I16);
    s.name = name;
    s.id = id;
    return host->add_input(s);
  }
};

TEST_F(DeviceChoice, OutputPicksBestScoreThenLongerNameThenFirst) {
  audio_test::LogCapture logs;
  auto speakers = out("Speakers", "a");
  auto usb = out("Speakers (2- USB Audio)", "b");
  auto twin = out("Speakers (2- USB Audio)", "c");
  host->set_default_output(speakers);
  EXPECT_EQ(*pick_output_device("  SPEAKERS "), speakers);     // exact band
  // Both USB devices score 1,000,000 + 9 * 1,000 + 23 and have names of equal length, so neither
  // tie rule replaces the first.
  EXPECT_EQ(*pick_output_device("USB Audio"), usb);            // same score, first listed stays
  EXPECT_EQ(logs.count("[audio_prefs] Garsiakalbis (pulse, score=1009023): Speakers (2- USB Audio)"), 1u);
  EXPECT_EQ(*pick_output_device("x"), speakers);               // too short: default, no warning
  EXPECT_EQ(*pick_output_device(std::nullopt), speakers);
  // Covers the two calls above: a label too short to use is treated like none at all, without a
  // warning.
  EXPECT_EQ(logs.count("Nerastas garsiakalbis"), 0u);
  EXPECT_EQ(*pick_output_device("Headphones"), speakers);
  EXPECT_EQ(logs.count("warning quillamar_lib::audio_prefs [audio_prefs] Nerastas garsiakalbis pagal „Headphones“ – naudojamas numatytasis"), 1u);
  host->fail_listing("gone");
  // The fake still offers its default device after listing fails, so the choice falls through to
  // it.
  EXPECT_EQ(*pick_output_device("Speakers"), speakers);        // listing failed: as no match
  host->set_default_output(nullptr);
  auto none = pick_output_device("Speakers");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Nėra grojimo įrenginio");
}

TEST_F(DeviceChoice, OutputPrefixBandPrefersLongerName) {
  const std::string p(64, 'n');
  out(p + "a", "a");
  auto longer = out(p + "bb", "b");
  // Both names are cut to the same 64 characters and score 500,064, so the 66-byte name wins over
  // the 65-byte one.
  EXPECT_EQ(*pick_output_device("label " + p + " tail"), longer);
}

TEST_F(DeviceChoice, InputCandidatesDeduplicateByName) {
  audio_test::LogCapture logs;
  auto first = in("Headset Microphone", "1");
  auto second = in("Headset Microphone", "2");
  auto webcam = in("Microphone (Webcam)", "3");
  // Never a match for a label, because a device without a name is skipped before scoring.
  auto nameless = in(std::nullopt, "4");
  host->set_default_input(second);
  auto c = input_device_candidates("microphone");
  // Equal scores keep listing order; the duplicate name and the default of that name are dropped.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], webcam);  // 1,000,000 + 10,000 + 19 beats 1,000,000 + 10,000 + 18
  EXPECT_EQ(c[1], first);
  // The default was logged as a candidate although its name was already taken and it was not added
  // again.
  EXPECT_EQ(logs.count("[audio_prefs] Kandidatas (numatytasis): Headset Microphone"), 1u);
  EXPECT_EQ(logs.count("[audio_prefs] Kandidatas (pagal etiketę, score=1010019): Microphone (Webcam)"), 1u);

  logs.clear();
  auto none = input_device_candidates("Line In");
  ASSERT_EQ(none.size(), 1u);
  // With no match, the default is the whole list; it is the second headset this time, as no
  // earlier entry has taken its name.
  EXPECT_EQ(none[0], second);
  EXPECT_EQ(logs.count("[audio_prefs] Nerastas mikrofonas pagal „Line In“ – bandys numatytąjį"), 1u);

  host->set_default_input(nameless);
  auto with_nameless = input_device_candidates(std::nullopt);
  ASSERT_EQ(with_nameless.size(), 1u);
  // A nameless default is still offered, since the duplicate check applies to names only.
  EXPECT_EQ(with_nameless[0], nameless);
}

TEST_F(DeviceChoice, NoInputAtAllIsEmptyAndSilent) {
  audio_test::LogCapture logs;
  EXPECT_TRUE(input_device_candidates(std::nullopt).empty());
  // The warning about an unmatched microphone belongs to a usable label, so nothing is logged
  // without one.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DeviceChoice, NativeDeviceList) {
  in("Mic", "m1");
  in(std::nullopt, "m2");
  out("Speakers", "s1");
  out("Speakers", "s2");
  auto list = native_audio_devices();
  ASSERT_TRUE(list);
  // Both "Speakers" entries stay, told apart by id, as this list does not drop duplicates. The
  // unnamed microphone is numbered 2 because the named one before it counts.
  EXPECT_EQ(*list, Json::parse(R"([
    {"device_id": "m1", "label": "Mic", "kind": "audioinput"},
    {"device_id": "m2", "label": "Įrenginys 2", "kind": "audioinput"},
    {"device_id": "s1", "label": "Speakers", "kind": "audiooutput"},
    {"device_id": "s2", "label": "Speakers", "kind": "audiooutput"}])"));
  host->fail_listing("no server");
  auto err = native_audio_devices();
  // One failed listing fails the whole call; no partial list is returned.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "Įrenginiai: no server");
}
