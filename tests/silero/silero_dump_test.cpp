// silero_vad debug dumps: the history written at reset. Dumps are switched on
// once per process, so this runs in its own executable.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dump.h"
#include "silero_fixtures.h"
#include "support/env_guard.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using talvo::test::TempDir;

std::vector<float> read_f32(const fs::path& path) {
    const std::vector<uint8_t> bytes = talvo::test::read_file(path.string());
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

std::string read_text(const fs::path& path) {
    const std::vector<uint8_t> bytes = talvo::test::read_file(path.string());
    return std::string(bytes.begin(), bytes.end());
}

TEST(SileroDump, ResetWritesTheHistoryOfTheStream) {
    TempDir models;
    TempDir dumps;
    talvo::test::EnvGuard env("TALVO_DUMP_DIR", dumps.path().string());
    ASSERT_TRUE(talvo::dump_enabled());

    talvo_status st;
    auto model = talvo::test::load_model(talvo::test::write_energy_vad(models.file("e.gguf")), &st);
    ASSERT_EQ(st, TALVO_STATUS_OK);
    auto vad = talvo::test::new_vad_session(model.get());
    EXPECT_TRUE(fs::is_empty(dumps.path()));  // the reset at creation had no windows

    // Silence, then a loud 2 kHz tone: 300 windows in passes of 256 and 44.
    std::vector<float> audio(150 * 512, 0.0f);
    const std::vector<float> tone = talvo::test::energy_vad_tone(0.5f, 150 * 512);
    audio.insert(audio.end(), tone.begin(), tone.end());
    const std::vector<float> probs = talvo::test::feed_pieces(vad.get(), audio);
    ASSERT_EQ(probs.size(), 300u);
    talvo_vad_stream_reset(vad.get());

    const fs::path dir = dumps.path();
    const std::vector<float> mag = read_f32(dir / "fe.stft_mag.f32");
    ASSERT_EQ(mag.size(), 300u * 4 * 129);  // real bins only, not the padding
    EXPECT_NE(read_text(dir / "fe.stft_mag.json").find("\"shape\": [300, 4, 129]"),
              std::string::npos);
    EXPECT_NE(read_text(dir / "fe.stft_mag.json").find("\"stage\": \"encoder\""),
              std::string::npos);
    // Silence has zero magnitude; the tone lights bin 32 only.
    for (size_t i = 0; i < 150 * 4 * 129; ++i) ASSERT_EQ(mag[i], 0.0f) << i;
    const size_t frame = 200 * 4 + 2;
    EXPECT_GT(mag[frame * 129 + 32], 10.0f);
    EXPECT_EQ(mag[frame * 129 + 31], 0.0f);

    EXPECT_EQ(read_f32(dir / "vad.probs.f32"), probs);
    EXPECT_NE(read_text(dir / "vad.probs.json").find("\"shape\": [300]"), std::string::npos);
    EXPECT_NE(read_text(dir / "vad.probs.json").find("\"stage\": \"decoder\""), std::string::npos);

    const struct {
        const char* name;
        const char* shape;
        size_t count;
    } others[] = {
        {"enc.0.out", "[300, 4, 128]", 300 * 4 * 128}, {"enc.1.out", "[300, 2, 64]", 300 * 2 * 64},
        {"enc.2.out", "[300, 1, 64]", 300 * 64},       {"enc.3.out", "[300, 1, 128]", 300 * 128},
        {"dec.lstm_h", "[300, 128]", 300 * 128},       {"dec.lstm_c", "[300, 128]", 300 * 128},
    };
    for (const auto& o : others) {
        EXPECT_EQ(read_f32(dir / (std::string(o.name) + ".f32")).size(), o.count) << o.name;
        EXPECT_NE(read_text(dir / (std::string(o.name) + ".json")).find(o.shape), std::string::npos)
            << o.name;
    }
    // Stage 3 of the energy VAD passes the energy through channel 0.
    const std::vector<float> enc3 = read_f32(dir / "enc.3.out.f32");
    EXPECT_EQ(enc3[10 * 128], 0.0f);
    EXPECT_GT(enc3[200 * 128], 100.0f);

    // With no windows since the reset, the next reset writes nothing.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    talvo_vad_stream_reset(vad.get());
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
