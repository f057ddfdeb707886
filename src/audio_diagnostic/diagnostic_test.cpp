/*
 * Checks the diagnostics functions against exact numbers, log lines and JSON values. The counters
 * are shared by the whole process, so tests that compare them start with a reset. The switch is
 * set by a static object before any test runs, because its first reading is kept. Preference files
 * are written to a temporary folder and passed by path, so the tests do not depend on the user's
 * own settings.
 */
#include "audio_diagnostic/diagnostic.hpp"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "audio_prefs/audio_test_support.hpp"

using namespace quillamar;
using namespace quillamar::audio_diagnostic;
using quillamar::audio_test::ScopedEnv;

// The diagnostics switch is read once per process: this test binary runs with it on.
static ScopedEnv g_diag("QUILLAMAR_CALL_AUDIO_DIAG", "TrUe");

// The largest magnitude counts whatever its sign: one sample of -0.5 among 0.1s gives 5000.
// Samples of 1.2 stop at the cap, and an empty span gives 0.
TEST(Diagnostics, ScaledPeak) {
  std::vector<float> half(960, 0.1f);
  half[17] = -0.5f;
  EXPECT_EQ(scaled_peak(half), 5000u);
  std::vector<float> clipped(960, 1.2f);
  EXPECT_EQ(scaled_peak(clipped), 10000u);
  EXPECT_EQ(scaled_peak({}), 0u);
}

TEST(Diagnostics, EnvFlagAndValue) {
  struct Case { std::optional<std::string> value; bool on; };
  // The padded "1" values show that nothing is trimmed, and the lone 0xFF byte, malformed as
  // UTF-8, counts as unset.
  const Case cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"tRuE", true}, {"yes", false}, {"on", false},
                        {" 1", false}, {"1 ", false}, {"", false}, {std::nullopt, false}, {"\xff", false}};
  for (const auto& c : cases) {
    ScopedEnv e("QUILLAMAR_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag("QUILLAMAR_TEST_FLAG"), c.on) << c.value.value_or("(unset)");
  }
  // A variable that is set but empty must stay distinct from an unset one, which gives the
  // placeholder.
  ScopedEnv empty("QUILLAMAR_TEST_FLAG", "");
  EXPECT_EQ(env_value_or_unset("QUILLAMAR_TEST_FLAG"), "");
  ScopedEnv unset("QUILLAMAR_TEST_FLAG2", std::nullopt);
  EXPECT_EQ(env_value_or_unset("QUILLAMAR_TEST_FLAG2"), "(nenurodyta)");
}

TEST(Diagnostics, AudioProfileFrames) {
  struct Case { std::optional<std::string> value; uint32_t frames; };
  // Whole words are compared after trimming: "turbo" shares its start with "turn" and still gets
  // 20.
  const Case cases[] = {{" Stable ", 28}, {"turn", 28}, {"MOBILE", 28}, {"relay", 20}, {"turbo", 20}, {std::nullopt, 20}};
  for (const auto& c : cases) {
    ScopedEnv e("QUILLAMAR_AUDIO_PROFILE", c.value);
    EXPECT_EQ(audio_profile_frames(), c.frames) << c.value.value_or("(unset)");
  }
}

TEST(Diagnostics, CountersAndRateLimitedLines) {
  audio_test::LogCapture logs;
  reset_call_audio_counters();
  std::vector<float> frame(960, 0.25f);
  // 200 frames reach the 100-frame interval twice, so exactly two encode lines are due; 0.25
  // scales to 2500, printed as 25%.
  for (int i = 0; i < 200; ++i) note_encoded_frame(frame);
  EXPECT_EQ(logs.count("[CALL_DIAG] encode: frames=100 peak_max_scaled=2500 (≈25% pilno diapazono)"), 1u);
  EXPECT_EQ(logs.count("[CALL_DIAG] encode: frames=200 "), 1u);
  std::vector<float> dec(960, 0.0f);
  dec[3] = 0.9f;
  // 149 is one short of the second 75-frame line, so a single decode line is expected.
  for (int i = 0; i < 149; ++i) note_decoded_frame(dec, i == 74 ? 3 : 960);  // 75th frame: peak outside n
  // On frame 75 only samples 0 to 2 count and the 0.9 sits at index 3, so the last peak is 0%
  // while the maximum from earlier frames stays 9000.
  EXPECT_EQ(logs.count("[CALL_DIAG] decode: frames=75 peak_max_scaled=9000 last_payload_peak≈0%"), 1u);
  EXPECT_EQ(logs.count("[CALL_DIAG] decode: "), 1u);
  note_decode_error();
  note_playback_stall();
  note_queue_depth(960);
  // A smaller depth must not lower the maximum.
  note_queue_depth(100);
  // 2^40 has only zeros in its low 32 bits, so a plain cast would leave 960 in place; the expected
  // result is the 32-bit maximum.
  note_queue_depth(uint64_t(1) << 40);
  // A zero wait must leave both totals alone; the waits of 7 and 5 that follow make 12 ms over 2
  // frames.
  note_playback_backpressure(0);
  EXPECT_EQ(call_audio_counters().backpressureFrames.load(), 0u);
  note_playback_backpressure(7);
  note_playback_backpressure(5);
  note_relay_expand();
  auto& c = call_audio_counters();
  EXPECT_EQ(c.encodeFrames.load(), 200u);
  EXPECT_EQ(c.decodeFrames.load(), 149u);
  EXPECT_EQ(c.decodeErrors.load(), 1u);
  EXPECT_EQ(c.playbackStallEvents.load(), 1u);
  EXPECT_EQ(c.queueLenMaxMonoSamples.load(), 4'294'967'295u);
  EXPECT_EQ(c.backpressureWaitMsTotal.load(), 12u);
  EXPECT_EQ(c.backpressureFrames.load(), 2u);
  EXPECT_EQ(logs.count("[CALL_DIAG] Opus decode klaida (iš viso 1)"), 1u);
  EXPECT_EQ(logs.count("[CALL_DIAG] Grojimo eilės stagnacija (įvykis #1) – galimas trakšėjimas"), 1u);
  EXPECT_EQ(logs.count("[CALL_DIAG] DM playback backpressure: +5 ms (iš viso 12 ms, 2 rėmeliai)"), 1u);
  EXPECT_EQ(logs.count("[CALL_DIAG] DM playback relay expand (įvykis #1)"), 1u);
}

// Runs the snapshot four times: with a good file, after a counter reset, with a malformed file and
// without a path.
TEST(Diagnostics, SnapshotDocument) {
  audio_test::TempDir dir;
  const auto path = dir.path() / "audio_prefs.json";
  std::ofstream(path) << R"({"inputVolume": 0.8, "outputDeviceLabel": "Speakers"})";
  ScopedEnv profile("QUILLAMAR_AUDIO_PROFILE", " Stable ");
  ScopedEnv rms("QUILLAMAR_VAD_RMS", "");
  ScopedEnv unset("QUILLAMAR_MIC_DEBUG", std::nullopt);
  reset_call_audio_counters();
  note_queue_depth(960);
  note_encoded_frame(std::vector<float>(960, 0.5f));

  auto doc = diagnostic_snapshot(path);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["audioPipeline"], Json::parse(R"({"channelCapMonoSamples":26880,"lowLatencyFramesDefault":28,"stableFramesCap":28})"));
  EXPECT_EQ((*doc)["counters"]["encodeFrames"], 1);
  EXPECT_EQ((*doc)["counters"]["encodePeakMaxScaled"], 5000);
  // 960 samples / 48 = 20 ms.
  EXPECT_EQ((*doc)["dmPlayback"]["queueLenMaxApproxMs"], 20.0);
  EXPECT_EQ((*doc)["env"]["QUILLAMAR_VAD_RMS"], "");
  EXPECT_EQ((*doc)["env"]["QUILLAMAR_MIC_DEBUG"], "(nenurodyta)");
  EXPECT_EQ((*doc)["env"].size(), 8u);
  EXPECT_EQ((*doc)["hints"].size(), 12u);
  // The expected text names the audio layer, so this check holds only where kLayerName is "pulse".
  EXPECT_EQ((*doc)["hints"][5], "playbackStallEvents > 0 – pulse grojimas nepaveldi tempo; girdimas trakšėjimas.");
  // The volume is held as a float and widened for the document, so 0.8 shows as the nearest
  // single-precision value.
  EXPECT_EQ((*doc)["inputVolumeEffective"].get<double>(), 0.800000011920929);
  EXPECT_EQ((*doc)["prefs"]["outputDeviceLabel"], "Speakers");
  EXPECT_EQ((*doc)["prefsPath"], path.string());
  // The file has no input label, which must appear as null, not as a missing key.
  EXPECT_EQ((*doc)["resolvedLabels"], Json::parse(R"({"input":null,"output":"Speakers"})"));
  // Keys of every object come out in ascending byte order.
  const std::string text = doc->dump();
  EXPECT_LT(text.find("\"audioPipeline\""), text.find("\"counters\""));
  EXPECT_LT(text.find("\"prefsPath\""), text.find("\"resolvedLabels\""));

  reset_call_audio_counters();
  auto after = diagnostic_snapshot(path);
  for (auto& [k, v] : (*after)["counters"].items()) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ((*after)["dmPlayback"]["queueLenMaxApproxMs"], 0.0);
  // The hints are advice that does not vary with the counters.
  EXPECT_EQ((*after)["hints"], (*doc)["hints"]);

  // A malformed file does not fail the snapshot: the preferences become an empty object and the
  // volume falls back to 1.
  std::ofstream(path) << "not json";
  auto broken = diagnostic_snapshot(path);
  EXPECT_EQ((*broken)["prefs"], Json::object());
  EXPECT_EQ((*broken)["inputVolumeEffective"], 1.0);

  // Without a path there is no document at all, only the error.
  auto none = diagnostic_snapshot(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "app_data_dir");
}
