/*
 * Checks the whisper session's storage pieces on a CPU backend: the key/value cache in its single
 * and batched forms, the encoder output tensor, the choice of cache element type, session
 * creation, and the flash-attention switches read from the environment. Small guards free the
 * backend, cache and model when each test ends, and read_all pulls a tensor back into host floats
 * so its contents can be checked. The cache tests also pin the release rules: a failed init leaves
 * no context behind, and freeing resets the counts and tensors but keeps the decoder context size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/whisper/context.h"
#include "arch/whisper/model.h"
#include "ggml-cpu.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_whisper.h"
#include "talvo.h"

namespace {

using talvo::test::EnvGuard;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyWhisper;
namespace wh = talvo::whisper;

// Owns a CPU backend for one test.
struct Cpu {
    ggml_backend_t b = ggml_backend_cpu_init();
    ~Cpu() { ggml_backend_free(b); }
};

// Frees the cache on scope exit, including after a failed init.
struct Cache {
    wh::KvCache kv;
    ~Cache() { wh::kv_cache_free(kv); }
};

struct ModelGuard {
    talvo_model* m = nullptr;
    ~ModelGuard() { talvo_model_free(m); }
    // Views the loaded model as a whisper model.
    const wh::WhisperModel& w() const { return *static_cast<const wh::WhisperModel*>(m); }
};

// Copies a tensor into host floats; any type other than F32 is read as F16 rows.
std::vector<float> read_all(const ggml_tensor* t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), raw.data(), raw.size());
    } else {
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), out.data(),
                              ggml_nelements(t));
    }
    return out;
}

TEST(WhisperSession, CacheSizes) {
    Cpu cpu;
    const int D = 8, L = 2, n_ctx = 32;
    // Cross capacity: with one sequence, n_audio is rounded up to a multiple of 256 (1500 becomes
    // 1536, 1 becomes 256); batched caches keep n_audio as is (1500 x 3 gives 1500).
    const struct {
        int n_audio, n_seq, cap;
    } cases[] = {{1500, 1, 1536}, {256, 1, 256}, {1, 1, 256}, {1500, 3, 1500}, {100, 2, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_audio) + " x " + std::to_string(c.n_seq));
        Cache cache;
        ASSERT_TRUE(wh::kv_cache_init_batched(cache.kv, cpu.b, n_ctx, c.n_audio, D, L, c.n_seq,
                                              GGML_TYPE_F16));
        const wh::KvCache& kv = cache.kv;
        EXPECT_EQ(kv.n_audio_cap, c.cap);
        EXPECT_EQ(kv.n_audio_ctx, c.n_audio);
        EXPECT_EQ(kv.n_seq, c.n_seq);
        EXPECT_EQ(kv.n_ctx, n_ctx);
        EXPECT_EQ(kv.n_past, 0);
        EXPECT_FALSE(kv.cross_valid);
        // The self cache holds n_ctx positions and the cross cache its capacity, each times width,
        // layers and sequences: 32 * 8 * 2 * 1 = 512 self elements for one sequence.
        const int64_t self = int64_t{n_ctx} * D * L * c.n_seq,
                      cross = int64_t{c.cap} * D * L * c.n_seq;
        EXPECT_EQ(ggml_nelements(kv.k_self), self);
        EXPECT_EQ(ggml_nelements(kv.v_self), self);
        EXPECT_EQ(ggml_nelements(kv.k_cross), cross);
        EXPECT_EQ(ggml_nelements(kv.v_cross), cross);
        // Batched tensors carry a _b suffix.
        const std::string suffix = c.n_seq > 1 ? "_b" : "";
        EXPECT_EQ(std::string(ggml_get_name(kv.k_self)), "kv_self_k" + suffix);
        EXPECT_EQ(std::string(ggml_get_name(kv.v_cross)), "kv_cross_v" + suffix);
        // The cross keys start zeroed.
        for (float v : read_all(kv.k_cross)) ASSERT_EQ(v, 0.0f);
    }
}

TEST(WhisperSession, TypeRefusalsAndRelease) {
    Cpu cpu;
    // kv_type 2 is refused; a count of 0 or 1 sequences gets the single-cache message, and 2 gets
    // the batched one.
    const struct {
        int n_seq;
        const char* message;
    } cases[] = {{1, "whisper kv_cache: unsupported kv_type=2 (only F16/F32)"},
                 {0, "whisper kv_cache: unsupported kv_type=2 (only F16/F32)"},
                 {2, "whisper kv_cache(batched): unsupported kv_type=2"}};
    for (const auto& c : cases) {
        Cache cache;
        LogCapture log;
        EXPECT_FALSE(wh::kv_cache_init_batched(cache.kv, cpu.b, 8, 10, 8, 1, c.n_seq, 2));
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
        // A refusal leaves no context behind.
        EXPECT_EQ(cache.kv.ctx, nullptr);
    }
    Cache cache;
    LogCapture log;
    EXPECT_FALSE(wh::kv_cache_init(cache.kv, cpu.b, 8, 10, 8, 1, 30));
    EXPECT_TRUE(log.contains("whisper kv_cache: unsupported kv_type=30 (only F16/F32)"));

    ASSERT_TRUE(wh::kv_cache_init(cache.kv, cpu.b, 24, 10, 8, 1, GGML_TYPE_F32));
    cache.kv.n_past = cache.kv.n_used = 5;
    cache.kv.cross_valid = true;
    // The batched form releases the single one before allocating.
    ASSERT_TRUE(wh::kv_cache_init_batched(cache.kv, cpu.b, 24, 10, 8, 1, 2, GGML_TYPE_F32));
    EXPECT_EQ(cache.kv.n_seq, 2);
    // Freeing resets n_seq to 1 and clears counts, flags, tensors and the buffer, but keeps n_ctx.
    wh::kv_cache_free(cache.kv);
    EXPECT_EQ(cache.kv.n_seq, 1);
    EXPECT_EQ(cache.kv.n_ctx, 24);
    EXPECT_EQ(cache.kv.n_past, 0);
    EXPECT_EQ(cache.kv.n_used, 0);
    EXPECT_EQ(cache.kv.n_audio_ctx, 0);
    EXPECT_EQ(cache.kv.n_audio_cap, 0);
    EXPECT_FALSE(cache.kv.cross_valid);
    EXPECT_EQ(cache.kv.k_self, nullptr);
    EXPECT_EQ(cache.kv.buffer, nullptr);
}

TEST(WhisperSession, EncoderOutput) {
    Cpu cpu;
    wh::EncoderOutput out;
    // The shape is [width, frames] in F32.
    ASSERT_TRUE(wh::enc_out_init(out, cpu.b, 8, 50));
    EXPECT_EQ(std::string(ggml_get_name(out.tensor)), "enc_out");
    EXPECT_EQ(out.tensor->type, GGML_TYPE_F32);
    EXPECT_EQ(out.tensor->ne[0], 8);
    EXPECT_EQ(out.tensor->ne[1], 50);
    ASSERT_TRUE(wh::enc_out_init(out, cpu.b, 8, 100));  // reallocation releases the old one
    EXPECT_EQ(out.frames, 100);
    EXPECT_EQ(out.width, 8);
    wh::enc_out_free(out);
    EXPECT_EQ(out.tensor, nullptr);
    EXPECT_EQ(out.frames, 0);
}

TEST(WhisperSession, CacheElementType) {
    TempDir dir;
    // kv_type 1 forces F32 and 2 forces F16; 0 and other values such as 7 or -1 follow the type of
    // the decoder matrices.
    const struct {
        ggml_type matrices;
        int32_t kv_type;
        ggml_type want;
    } cases[] = {
        {GGML_TYPE_F32, 0, GGML_TYPE_F32}, {GGML_TYPE_F32, 1, GGML_TYPE_F32},
        {GGML_TYPE_F32, 2, GGML_TYPE_F16}, {GGML_TYPE_F32, 7, GGML_TYPE_F32},
        {GGML_TYPE_F16, 0, GGML_TYPE_F16}, {GGML_TYPE_F16, 1, GGML_TYPE_F32},
        {GGML_TYPE_F16, 2, GGML_TYPE_F16}, {GGML_TYPE_F16, -1, GGML_TYPE_F16},
    };
    for (const auto& c : cases) {
        TinyWhisper m;
        m.layout = TinyWhisper::Layout::Compact;
        m.matrix_type = c.matrices;
        ModelGuard g;
        ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
        EXPECT_EQ(wh::cache_type(g.w(), c.kv_type), c.want)
            << ggml_type_name(c.matrices) << " kv_type " << c.kv_type;
    }
    // With no decoder layers to follow, kv_type 0 falls back to F16.
    wh::WhisperModel empty;  // no decoder layers
    EXPECT_EQ(wh::cache_type(empty, 0), GGML_TYPE_F16);
}

TEST(WhisperSession, InitContext) {
    TempDir dir;
    TinyWhisper m;
    m.layout = TinyWhisper::Layout::Compact;
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);

    talvo_model other;  // another family's model
    talvo_session* s = nullptr;
    // A model of another family is refused, and the output stays null.
    EXPECT_EQ(wh::init_context(&other, nullptr, &s), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);

    talvo_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 3;
    p.kv_type = 1;
    p.n_ctx = 77;
    ASSERT_EQ(wh::init_context(g.m, &p, &s), TALVO_STATUS_OK);
    auto* ws = static_cast<wh::WhisperSession*>(s);
    EXPECT_EQ(ws->model, g.m);
    EXPECT_EQ(ws->n_threads, 3);
    EXPECT_EQ(ws->kv_type, 1);
    // The n_ctx of 77 from the parameters is not kept, and no cache is allocated yet.
    EXPECT_EQ(ws->n_ctx, 0);
    EXPECT_EQ(ws->kv.n_seq, 1);
    EXPECT_EQ(ws->kv.ctx, nullptr);
    ws->compute_ctx_bytes = 4096;
    // after_run resets the compute context size to zero.
    ws->after_run();
    EXPECT_EQ(ws->compute_ctx_bytes, 0u);
    // A session holding device memory releases it with itself.
    ASSERT_TRUE(wh::kv_cache_init(ws->kv, g.w().backend.primary, 32, 100, 8, 2, GGML_TYPE_F16));
    ASSERT_TRUE(wh::enc_out_init(ws->enc_out, g.w().backend.primary, 8, 100));
    delete s;
}

TEST(WhisperSession, FlashSwitches) {
    TempDir dir;
    TinyWhisper m;
    m.layout = TinyWhisper::Layout::Compact;
    ModelGuard g;
    ASSERT_EQ(talvo::test::load_whisper(m.write(dir.file("m.gguf")), &g.m), TALVO_STATUS_OK);
    // Flash attention is on by default; TALVO_NO_FLASH=1 turns it off unless TALVO_FORCE_FLASH=1;
    // a value of 0 in either variable has no effect; encoder and decoder follow the same switch.
    const struct {
        const char* no_flash;  // nullptr: unset
        const char* force;
        bool want;
    } cases[] = {{nullptr, nullptr, true}, {"1", nullptr, false}, {nullptr, "1", true},
                 {"1", "1", true},         {"0", nullptr, true},  {"1", "0", false}};
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.no_flash != nullptr)
            env.set("TALVO_NO_FLASH", c.no_flash);
        else
            env.unset("TALVO_NO_FLASH");
        if (c.force != nullptr)
            env.set("TALVO_FORCE_FLASH", c.force);
        else
            env.unset("TALVO_FORCE_FLASH");
        talvo_session* s = nullptr;
        ASSERT_EQ(wh::init_context(g.m, nullptr, &s), TALVO_STATUS_OK);
        auto* ws = static_cast<wh::WhisperSession*>(s);
        EXPECT_EQ(ws->flash_enc, c.want)
            << (c.no_flash ? c.no_flash : "-") << "/" << (c.force ? c.force : "-");
        EXPECT_EQ(ws->flash_dec, c.want);
        delete s;
    }
}

}  // namespace
