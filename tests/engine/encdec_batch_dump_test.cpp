// Batch runs of cohere_asr and canary with debug dumps on for the whole
// process (the dump switch is read once): a GPU-class device would decode
// together, but dumps send the batch through serial single runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "backend.h"
#include "support/dump_dir.h"
#include "support/encdec_batch_rig.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

const auto* const g_env = test::enable_dumps("dumps");

TEST(EncDecBatchDump, DumpsRunTheBatchSerially) {
    test::TempDir dir;
    for (const bool canary : {false, true}) {
        SCOPED_TRACE(canary ? "canary" : "cohere");
        const test::TinyCanary c = test::random_canary();
        const test::TinyCohere h = test::random_cohere();
        const test::TinyCohere& tiny = canary ? static_cast<const test::TinyCohere&>(c) : h;
        test::LoadedEncDec cpu = test::open_encdec(tiny, dir, "cpu.gguf", DEVICE_KIND_CPU);
        test::LoadedEncDec dev = test::open_encdec(tiny, dir, "dev.gguf", DEVICE_KIND_CUDA);
        const auto pcm = test::three_utterances();
        std::vector<test::BatchItem> want;
        for (const auto& p : pcm) want.push_back(test::run_single_item(cpu, p, nullptr));
        std::filesystem::remove(test::dump_path() / "dec.logits_raw.f32");
        talvo_status st = TALVO_STATUS_INVALID_ARGUMENT;
        EXPECT_EQ(test::run_batch_items(dev, pcm, nullptr, &st), want);
        EXPECT_EQ(st, TALVO_STATUS_OK);
        // Single runs: their one-sequence cache (the batched path leaves one of
        // three) and their dumps.
        EXPECT_EQ(dev.s().kv.n_seq, 1);
        EXPECT_FALSE(test::read_dump("dec.logits_raw").empty());
    }
}

}  // namespace
}  // namespace talvo
