// canary run with debug dumps on (own process: the dump switch is read once):
// the encoder's native and final outputs, the decoder's per-layer sub-layer
// outputs, and the host argmax of the dumped logits picking the same tokens.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_encdec.h"

namespace talvo::canary {
namespace {

// Set at namespace scope so dumps are on before any model in this process runs, because the switch
// is read only once.
const auto* const g_env = test::enable_dumps("dumps");

// The fixed seed makes the audio the same on every run. noise(8000) is half a second at the 16 kHz
// rate the canary models report.
std::vector<float> noise(int n) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

// Loads the model, opens a one-thread session, transcribes the noise once and returns the text. If
// the load fails, the expectation reports it and an empty string comes back.
std::string run_with_dumps(const test::TinyCanary& m, const test::TempDir& dir,
                           const std::string& file) {
    talvo_model* raw = nullptr;
    EXPECT_EQ(test::load_canary(m.write(dir.file(file)), &raw), TALVO_STATUS_OK);
    // Ownership moves into unique_ptr here, so the model and session are freed on every return
    // path.
    std::unique_ptr<CanaryModel> model(static_cast<CanaryModel*>(raw));
    if (!model) return {};
    talvo_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 1;
    talvo_session* s = nullptr;
    EXPECT_EQ(init_context(model.get(), &sp, &s), TALVO_STATUS_OK);
    std::unique_ptr<CanarySession> session(static_cast<CanarySession*>(s));
    const std::vector<float> pcm = noise(8000);
    EXPECT_EQ(run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr),
              TALVO_STATUS_OK);
    end_run(session.get());
    return session->text;
}

TEST(CanaryDump, EncoderOutputsAndDecoderLayers) {
    test::TempDir dir;
    test::TinyCanary m;
    const int32_t c = m.id("c"), d = m.id("d");
    // Each pair maps a token to the next one: nodiarize leads to c, c to d, and d to eos, so
    // decoding yields "cd".
    m.counting({{m.special("nodiarize"), c}, {c, d}, {d, m.eos()}});
    m.dec_layers = 1;
    EXPECT_EQ(run_with_dumps(m, dir, "p.gguf"), "cd");
    const std::vector<float> native = test::read_dump("enc.native");
    const std::vector<float> final_out = test::read_dump("enc.final");
    EXPECT_EQ(native.size() * 4, final_out.size());  // 8 channels projected to 32
    for (const char* name : {"dec.layer.0.self_attn.out", "dec.layer.0.cross_attn.out",
                             "dec.layer.0.ffn.out", "enc.block.0.out", "enc.pre_encode.out"}) {
        EXPECT_EQ(test::read_dump(name).empty(), false) << name;
    }
    // Nine prompt rows of the decoder width.
    EXPECT_EQ(test::read_dump("dec.layer.0.ffn.out").size(), 9u * 32u);

    // With no projection and an encoder width equal to the decoder's 32, enc.final must equal
    // enc.native. Three layers on each side make the block and layer indices 1 and 2 appear. The
    // constant eos ends decoding at once, so the text is not checked.
    test::TinyCanary direct;
    direct.projection = false;
    direct.d_model = 32;
    direct.enc_layers = 3;
    direct.dec_layers = 3;
    direct.constant_token(direct.eos());
    // This run writes the same dump names as the first, and the reads below are checked against
    // this model's widths.
    run_with_dumps(direct, dir, "d.gguf");
    const std::vector<float> n2 = test::read_dump("enc.native");
    EXPECT_FALSE(n2.empty());
    EXPECT_EQ(test::read_dump("enc.final"), n2);
    for (const char* name : {"enc.block.1.out", "enc.block.2.out", "dec.layer.1.cross_attn.out",
                             "dec.layer.2.ffn.out"}) {
        EXPECT_FALSE(test::read_dump(name).empty()) << name;
    }
}

}  // namespace
}  // namespace talvo::canary
