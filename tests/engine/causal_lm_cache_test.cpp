/*
 * Tests the host-side helpers that size, build and fill the causal LM's key/value cache and its
 * prefill attention mask. kv_capacity picks a cache size and prefill_chunk_len picks a prefill
 * chunk length read from the environment. kv_init, kv_init_batched, kv_grow and kv_free manage a
 * cache whose fields the tests read after each call. prefill_mask fills a per-chunk mask, and
 * pack_gate_up joins each gate/up weight pair into one tensor. Failure cases check three things:
 * the exact logged error line, that nothing is written, and that no half-built cache or packed
 * tensor is left behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graph/causal_lm.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"

namespace {

using talvo::test::EnvGuard;
using talvo::test::GraphHarness;
using talvo::test::LogCapture;
namespace lm = talvo::causal_lm;

// The two half-float bit patterns prefill_mask writes: kZero for a column a row may attend to,
// kNegInf for a closed one.
constexpr ggml_fp16_t kZero = 0x0000;
constexpr ggml_fp16_t kNegInf = 0xFC00;

// Frees the cache in the destructor, so an ASSERT that returns early from a test still releases
// the backend tensors.
struct CacheGuard {
    lm::KvCache c;
    ~CacheGuard() { lm::kv_free(c); }
};

// Sizes up to 1024 give 1024, then powers of two up to 8192, then steps of 4096 (8193 gives
// 12288). The result is clamped to max, a max at or below zero gives 0, and a need at or below
// zero gives the smallest size (or max if that is smaller).
TEST(CausalLmCache, CapacityTable) {
    const struct {
        int64_t need;
        int32_t max, want;
    } cases[] = {
        {1, 100000, 1024},    {1024, 100000, 1024},
        {1025, 100000, 2048}, {2048, 100000, 2048},
        {2049, 100000, 4096}, {4096, 100000, 4096},
        {4097, 100000, 8192}, {8193, 100000, 12288},
        {5000, 3000, 3000},   {1, 0, 0},
        {1, -5, 0},           {0, 100000, 1024},
        {-7, 512, 512},       {int64_t(1) << 40, 65536, 65536},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lm::kv_capacity(c.need, c.max), c.want) << c.need << " / " << c.max;
    }
}

TEST(CausalLmCache, PrefillMask) {
    std::vector<ggml_fp16_t> m(24, 0x1234);
    // Arguments are (buffer, max_n_kv = 8 columns, T_chunk = 3 rows, n_past = 2). Row r opens
    // columns c < n_past + 1 + r, so row 0 sees columns 0..2 and row 2 sees columns 0..4.
    lm::prefill_mask(m.data(), 8, 3, 2);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(m[r * 8 + c], c < 3 + r ? kZero : kNegInf) << r << "," << c;
        }
    }
    // Refused geometries: no columns, no rows, a negative past, a chunk running past the columns
    // (2 + 7 = 9 > 8), and a null buffer.
    const struct {
        int32_t n_kv, t, past;
        bool null_buf;
    } bad[] = {
        {0, 1, 0, false}, {8, 0, 0, false}, {8, 3, -1, false}, {8, 7, 2, false}, {8, 3, 2, true}};
    for (const auto& b : bad) {
        LogCapture log;
        // The sentinel fill makes any write by a refused call show up in the comparison on the
        // next line.
        std::vector<ggml_fp16_t> buf(64, 0x1234);
        lm::prefill_mask(b.null_buf ? nullptr : buf.data(), b.n_kv, b.t, b.past);
        EXPECT_EQ(buf, std::vector<ggml_fp16_t>(64, 0x1234));
        const std::string line =
            "causal_lm prefill mask: bad geometry (max_n_kv=" + std::to_string(b.n_kv) +
            " T_chunk=" + std::to_string(b.t) + " n_past=" + std::to_string(b.past) + ")";
        EXPECT_TRUE(log.contains(line, TALVO_LOG_ERROR)) << log.dump();
    }
}

// The value must be a plain decimal in 1..32768. An unset or empty variable quietly gives 2048. A
// leading space, trailing letters, a sign or a number too large to parse all give 2048 and a
// warning that repeats the raw text.
TEST(CausalLmCache, PrefillChunkLength) {
    const struct {
        const char* value;  // nullptr = unset
        int32_t want;
        bool warns;
    } cases[] = {
        {nullptr, 2048, false}, {"", 2048, false},       {"1", 1, false},
        {"512", 512, false},    {"32768", 32768, false}, {"0", 2048, true},
        {"40000", 2048, true},  {"abc", 2048, true},     {"12abc", 2048, true},
        {"-5", 2048, true},     {" 64", 2048, true},     {"99999999999999999999", 2048, true},
    };
    for (const auto& c : cases) {
        // Each case gets its own environment guard and log capture, so the log checks see only
        // that case's lines.
        EnvGuard env;
        c.value != nullptr ? env.set("TALVO_PREFILL_CHUNK", c.value)
                           : env.unset("TALVO_PREFILL_CHUNK");
        LogCapture log;
        EXPECT_EQ(lm::prefill_chunk_len(), c.want) << (c.value ? c.value : "unset");
        if (c.warns) {
            const std::string line = std::string("TALVO_PREFILL_CHUNK=") + c.value +
                                     " out of range (1..32768) — using 2048";
            EXPECT_TRUE(log.contains(line, TALVO_LOG_WARN)) << log.dump();
        } else {
            // A valid value and an unset or empty variable must produce no log output at all.
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
}

TEST(CausalLmCache, InitNamesZeroesAndRefusesTypes) {
    GraphHarness h;
    {
        CacheGuard cache;
        // Arguments are n_ctx 5, then 4, 2 and 3 (multiplied together with n_ctx for the element
        // count, 120), then kv_type 1, which gives F16 storage with one sequence.
        ASSERT_TRUE(lm::kv_init(cache.c, h.backend(), 5, 4, 2, 3, 1));
        EXPECT_STREQ(ggml_get_name(cache.c.k), "kv_self_k");
        EXPECT_STREQ(ggml_get_name(cache.c.v), "kv_self_v");
        EXPECT_EQ(cache.c.k->type, GGML_TYPE_F16);
        EXPECT_EQ(ggml_nelements(cache.c.k), 5 * 4 * 2 * 3);
        EXPECT_EQ(cache.c.n_ctx, 5);
        EXPECT_EQ(cache.c.n_seq, 1);
        EXPECT_EQ(cache.c.n_filled, 0);
        EXPECT_EQ(cache.c.n_pos, 0);
        // The fresh cache must read back as all zeros.
        EXPECT_EQ(h.read(cache.c.v), std::vector<float>(120, 0.0f));
    }
    {
        CacheGuard cache;
        // kv_type 0 gives F32, and four sequences multiply the element count to 480 under the
        // _batched names.
        ASSERT_TRUE(lm::kv_init_batched(cache.c, h.backend(), 5, 4, 2, 3, 4, 0));
        EXPECT_STREQ(ggml_get_name(cache.c.k), "kv_self_k_batched");
        EXPECT_STREQ(ggml_get_name(cache.c.v), "kv_self_v_batched");
        EXPECT_EQ(cache.c.k->type, GGML_TYPE_F32);
        EXPECT_EQ(ggml_nelements(cache.c.k), 5 * 4 * 2 * 3 * 4);
        EXPECT_EQ(cache.c.n_seq, 4);
        EXPECT_EQ(h.read(cache.c.k), std::vector<float>(480, 0.0f));
    }
    {
        CacheGuard cache;  // one sequence is the plain cache
        // A batched request for a single sequence builds the plain cache with the plain tensor
        // names.
        ASSERT_TRUE(lm::kv_init_batched(cache.c, h.backend(), 5, 4, 2, 3, 1, 0));
        EXPECT_STREQ(ggml_get_name(cache.c.k), "kv_self_k");
        EXPECT_EQ(cache.c.n_seq, 1);
    }
    LogCapture log;
    CacheGuard cache;
    // kv_type 2 and -1 are refused, each with its own error line naming the function.
    EXPECT_FALSE(lm::kv_init(cache.c, h.backend(), 5, 4, 2, 3, 2));
    EXPECT_TRUE(log.contains("causal_lm kv_init: unsupported kv_type=2", TALVO_LOG_ERROR));
    EXPECT_FALSE(lm::kv_init_batched(cache.c, h.backend(), 5, 4, 2, 3, 2, -1));
    EXPECT_TRUE(log.contains("causal_lm kv_init_batched: unsupported kv_type=-1", TALVO_LOG_ERROR));
    // A zero context is refused as well and leaves no key tensor behind.
    EXPECT_FALSE(lm::kv_init(cache.c, h.backend(), 0, 4, 2, 3, 0));
    EXPECT_EQ(cache.c.k, nullptr);
}

TEST(CausalLmCache, GrowCopiesFilledRowsPerLayer) {
    GraphHarness h;
    // A cache row holds d * hkv = 4 values, and each layer stores n_ctx rows one after another, so
    // element e of row r in layer l sits at (l * n_ctx + r) * row + e.
    const int32_t d = 2, hkv = 2, layers = 3, row = d * hkv;
    for (int32_t filled : {3, 9}) {
        CacheGuard cache;
        ASSERT_TRUE(lm::kv_init(cache.c, h.backend(), 4, d, hkv, layers, 0));
        std::vector<float> k(4 * row * layers), v(k.size());
        for (size_t i = 0; i < k.size(); ++i) {
            k[i] = 1.0f + i;
            v[i] = -1.0f - i;
        }
        h.write(cache.c.k, k);
        h.write(cache.c.v, v);
        // A fill count of 9 is above the old capacity of 4, so only 4 rows per layer can be
        // copied. The count itself is kept as it is.
        cache.c.n_filled = filled;
        cache.c.n_pos = 11;
        ASSERT_TRUE(lm::kv_grow(cache.c, h.backend(), 6, d, hkv, layers));
        EXPECT_EQ(cache.c.n_ctx, 6);
        EXPECT_EQ(cache.c.n_filled, filled);
        EXPECT_EQ(cache.c.n_pos, 11);
        EXPECT_STREQ(ggml_get_name(cache.c.k), "kv_self_k");
        const std::vector<float> gk = h.read(cache.c.k), gv = h.read(cache.c.v);
        ASSERT_EQ(gk.size(), static_cast<size_t>(6 * row * layers));
        // For example, layer 1, row 2, element 0 is read from (1 * 4 + 2) * 4 = 24 in the old
        // cache and must appear at (1 * 6 + 2) * 4 = 32. Rows at or past the copied count must be
        // zero.
        const int copied = std::min(filled, 4);
        for (int l = 0; l < layers; ++l)
            for (int r = 0; r < 6; ++r)
                for (int e = 0; e < row; ++e) {
                    const size_t at = (size_t(l) * 6 + r) * row + e;
                    const size_t from = (size_t(l) * 4 + r) * row + e;
                    EXPECT_EQ(gk[at], r < copied ? k[from] : 0.0f) << l << "/" << r;
                    EXPECT_EQ(gv[at], r < copied ? v[from] : 0.0f) << l << "/" << r;
                }
    }
    // Refused: not larger, batched, or a geometry that does not match; the cache stays.
    CacheGuard cache;
    // Refused growth must keep the same key tensor pointer and the old n_ctx.
    ASSERT_TRUE(lm::kv_init(cache.c, h.backend(), 4, d, hkv, layers, 1));
    ggml_tensor* k_before = cache.c.k;
    EXPECT_FALSE(lm::kv_grow(cache.c, h.backend(), 4, d, hkv, layers));
    EXPECT_FALSE(lm::kv_grow(cache.c, h.backend(), 3, d, hkv, layers));
    EXPECT_FALSE(lm::kv_grow(cache.c, h.backend(), 8, d + 1, hkv, layers));
    EXPECT_EQ(cache.c.k, k_before);
    EXPECT_EQ(cache.c.n_ctx, 4);
    CacheGuard batched;
    ASSERT_TRUE(lm::kv_init_batched(batched.c, h.backend(), 4, d, hkv, layers, 2, 0));
    // Batched caches are never grown.
    EXPECT_FALSE(lm::kv_grow(batched.c, h.backend(), 8, d, hkv, layers));
    EXPECT_EQ(batched.c.n_ctx, 4);
    // A default cache with no tensors is refused rather than treated as size zero.
    lm::KvCache empty;
    EXPECT_FALSE(lm::kv_grow(empty, h.backend(), 8, d, hkv, layers));
}

// kv_free drops the tensors, context, buffer and both counters, but keeps n_ctx and n_seq.
TEST(CausalLmCache, FreeKeepsCapacityAndSequences) {
    GraphHarness h;
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init_batched(cache, h.backend(), 7, 2, 1, 1, 3, 0));
    cache.n_filled = 5;
    cache.n_pos = 2;
    lm::kv_free(cache);
    EXPECT_EQ(cache.k, nullptr);
    EXPECT_EQ(cache.v, nullptr);
    EXPECT_EQ(cache.ctx, nullptr);
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_EQ(cache.n_filled, 0);
    EXPECT_EQ(cache.n_pos, 0);
    EXPECT_EQ(cache.n_ctx, 7);
    EXPECT_EQ(cache.n_seq, 3);
    lm::kv_free(cache);  // twice is harmless
}

TEST(CausalLmCache, PackGateUpLayoutRoundTrips) {
    // D = 32 makes each Q8_0 row exactly one whole block, so all three types share the same
    // shapes.
    const int32_t D = 32, I = 3;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        GraphHarness h;
        ggml_tensor* gate[2] = {h.random(type, {D, I}), h.random(type, {D, I})};
        ggml_tensor* up[2] = {h.random(type, {D, I}), h.random(type, {D, I})};
        h.commit();
        ggml_tensor* slots[2] = {nullptr, nullptr};
        lm::PackedWeights packed;
        // Each entry is {gate, up, slot}. On success the slot receives the packed tensor for that
        // pair.
        ASSERT_EQ(lm::pack_gate_up(h.backend(), D, I,
                                   {{gate[0], up[0], &slots[0]}, {gate[1], up[1], &slots[1]}},
                                   packed, "qwen3_asr"),
                  TALVO_STATUS_OK);
        // The packed tensors live in one buffer marked for weights.
        EXPECT_EQ(ggml_backend_buffer_get_usage(packed.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (int e = 0; e < 2; ++e) {
            ASSERT_NE(slots[e], nullptr);
            EXPECT_EQ(slots[e]->type, type);
            EXPECT_EQ(slots[e]->ne[0], D);
            EXPECT_EQ(slots[e]->ne[1], 2 * I);
            auto bytes = [](const ggml_tensor* t) {
                std::vector<uint8_t> b(ggml_nbytes(t));
                ggml_backend_tensor_get(t, b.data(), 0, b.size());
                return b;
            };
            std::vector<uint8_t> want = bytes(gate[e]);
            const std::vector<uint8_t> u = bytes(up[e]);
            // The expected bytes are all of gate followed by all of up, compared raw so the
            // quantized type is checked too.
            want.insert(want.end(), u.begin(), u.end());
            EXPECT_EQ(bytes(slots[e]), want) << "type " << type;
        }
        // release clears ctx and buffer, and a second call on the cleared object is accepted.
        packed.release();
        EXPECT_EQ(packed.ctx, nullptr);
        EXPECT_EQ(packed.buffer, nullptr);
        packed.release();
    }
}

TEST(CausalLmCache, PackGateUpErrors) {
    GraphHarness h;
    ggml_tensor* g = h.random(GGML_TYPE_F32, {8, 3});
    ggml_tensor* u = h.random(GGML_TYPE_F32, {8, 3});
    ggml_tensor* u16 = h.random(GGML_TYPE_F16, {8, 3});
    ggml_tensor* u4 = h.random(GGML_TYPE_F32, {8, 4});
    ggml_tensor* q = h.random(GGML_TYPE_Q8_0, {32, 3});
    h.commit();
    ggml_context* ctx = h.scratch();
    // This tensor has no backend data, and it is reported under the same "null member" line as a
    // real null pointer.
    ggml_tensor* unloaded = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
    ggml_tensor* original = unloaded;
    // The slot starts at a known pointer so any write by a failing call can be detected.
    ggml_tensor* slot = original;
    // In the size case the expected bytes are 2 * 8 * 3 * 4 = 192 for F32, while the gate has 96
    // bytes and the 8x4 up has 128. The type mismatch line prints the ggml type enums. The last
    // case gives 32-wide Q8_0 tensors with D = 20.
    const struct {
        int32_t D, I;
        std::vector<lm::GateUpEntry> entries;
        talvo_status want;
        std::string line;
    } cases[] = {
        {0,
         3,
         {{g, u, &slot}},
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "llm: pack_gate_up invalid args (hidden=0 intermediate=3 n=1)"},
        {8,
         -1,
         {{g, u, &slot}},
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "llm: pack_gate_up invalid args (hidden=8 intermediate=-1 n=1)"},
        {8,
         3,
         {},
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "llm: pack_gate_up invalid args (hidden=8 intermediate=3 n=0)"},
        {8,
         3,
         {{g, u, &slot}, {g, nullptr, &slot}},
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "llm: pack_gate_up entry 1 has null member"},
        {8,
         3,
         {{g, u, nullptr}},
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "llm: pack_gate_up entry 0 has null member"},
        {8,
         3,
         {{g, unloaded, &slot}},
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "llm: pack_gate_up entry 0 has null member"},
        {8,
         3,
         {{g, u16, &slot}},
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "llm: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"},
        {8,
         3,
         {{g, u4, &slot}},
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "llm: pack_gate_up size mismatch (192 vs 96 + 128)"},
        {20, 3, {{q, q, &slot}}, TALVO_STATUS_GGUF_LOAD_ERROR, "llm: pack_gate_up size mismatch"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        lm::PackedWeights packed;
        EXPECT_EQ(lm::pack_gate_up(h.backend(), c.D, c.I, c.entries, packed, "llm"), c.want)
            << c.line;
        EXPECT_TRUE(log.contains(c.line, TALVO_LOG_ERROR)) << log.dump();
        // A failed call must leave no context or buffer allocated.
        EXPECT_EQ(packed.ctx, nullptr);
        EXPECT_EQ(packed.buffer, nullptr);
        EXPECT_EQ(slot, original);  // nothing half-packed is handed out
    }
}

}  // namespace
