// Debug dumps of the parakeet offline and batch runs. TALVO_DUMP_DIR is latched
// per process, so this runs in its own executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/model.h"
#include "dump.h"
#include "support/dump_dir.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace {

namespace fs = std::filesystem;

// Set at namespace scope so dumps are switched on during static initialisation, before any test
// body runs; the first test asserts that the switch took effect.
const auto* const g_env = talvo::test::enable_dumps("dumps");

// Counts the floats in the dump file "<name>.f32" from its byte size divided by 4, so 101 * 16
// floats means a 6464-byte file; a tap that was never written gives 0 and fails the count check
// instead of throwing.
size_t floats_in(const std::string& name) {
    const fs::path p = talvo::test::dump_path() / (name + ".f32");
    return fs::exists(p) ? static_cast<size_t>(fs::file_size(p)) / sizeof(float) : 0;
}

// Frees the session before the model, the reverse of the order load() creates them in.
struct Loaded {
    talvo_model* model = nullptr;
    talvo_session* session = nullptr;
    ~Loaded() {
        talvo_session_free(session);
        talvo_model_free(model);
    }
};

// Writes the tiny model into the dump temp directory, loads it with no load params and opens a
// single-threaded session; a failing ASSERT here returns only from this helper, not from the
// calling test.
void load(const talvo::test::TinyParakeet& m, const std::string& file, Loaded& out) {
    ASSERT_EQ(talvo_model_load_file(m.write(talvo::test::dump_temp_dir().file(file)).c_str(),
                                    nullptr, &out.model),
              TALVO_STATUS_OK);
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(out.model, &sp, &out.session), TALVO_STATUS_OK);
}

TEST(ParakeetRunDump, OfflineRunWritesEncoderAndDecoderInputs) {
    ASSERT_TRUE(talvo::dump_enabled());
    talvo::test::TinyParakeet m;
    m.n_layers = 3;
    Loaded l;
    load(m, "plain.gguf", l);
    std::vector<float> pcm(16000, 0.0f);
    // A fixed pattern with values in [0, 0.1) so the run sees nonzero audio that is the same every
    // time.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * static_cast<float>((i * 37) % 17) / 17;
    // Captures stderr so the dump log stays out of the test output; the captured text is
    // discarded.
    testing::internal::CaptureStderr();
    ASSERT_EQ(talvo_run(l.session, pcm.data(), 16000, nullptr), TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();
    // 101 mel frames of 16 bands; 13 encoder frames of 8 values.
    EXPECT_EQ(floats_in("enc.mel.in"), 101u * 16u);
    // 25 rows of 8, which equals 2 * 13 - 1 rows for the 13 encoder frames.
    EXPECT_EQ(floats_in("enc.pos_emb"), 25u * 8u);
    EXPECT_EQ(floats_in("enc.pre_encode.out"), 13u * 8u);
    // Every tap inside block 0 is checked; blocks 1 and 2 are checked only at their output.
    for (const char* tap : {"ff1", "attn", "conv", "ff2", "out"}) {
        EXPECT_EQ(floats_in(std::string("enc.block.0.") + tap), 13u * 8u) << tap;
    }
    EXPECT_EQ(floats_in("enc.block.1.out"), 13u * 8u);
    EXPECT_EQ(floats_in("enc.block.2.out"), 13u * 8u);
    EXPECT_EQ(floats_in("enc.final"), 13u * 8u);
    EXPECT_EQ(floats_in("dec.enc_out"), 13u * 8u);
}

TEST(ParakeetRunDump, PromptedBatchNamesEachItem) {
    talvo::test::TinyParakeet m;
    m.num_prompts = 2;
    Loaded l;
    load(m, "prompted.gguf", l);
    std::vector<float> a(16000, 0.01f), b(8000, 0.02f);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.1f * static_cast<float>((i * 13) % 7) / 7;
    for (size_t i = 0; i < b.size(); ++i) b[i] = 0.1f * static_cast<float>((i * 11) % 5) / 5;
    const float* pcm[2] = {a.data(), b.data()};
    const int n[2] = {16000, 8000};
    // Goes through the architecture table to reach run_batch, which takes parallel arrays of item
    // pointers and sample counts plus the item count.
    const talvo::ArchDescriptor* table = talvo::find_arch_ops("parakeet");
    testing::internal::CaptureStderr();
    ASSERT_EQ(table->run_batch(l.session, pcm, n, 2, nullptr), TALVO_STATUS_OK);
    testing::internal::GetCapturedStderr();
    // Item 1: 51 mel frames -> 7 valid encoder frames.
    EXPECT_EQ(floats_in("dec.enc_out.b0"), 13u * 8u);
    EXPECT_EQ(floats_in("dec.enc_out.b1"), 7u * 8u);
    EXPECT_EQ(floats_in("dec.enc_out_prompted.b0"), 13u * 8u);
    EXPECT_EQ(floats_in("dec.enc_out_prompted.b1"), 7u * 8u);
}

}  // namespace
