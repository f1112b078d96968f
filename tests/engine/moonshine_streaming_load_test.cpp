// moonshine_streaming model loading: key refusals in order with their texts,
// the mended window and start-token refusals, accepted variations, fields,
// capabilities, the extension table and the session.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/run.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moonshine_streaming.h"
#include "talvo.h"

namespace {

using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using talvo::test::TinyMoonshineStreaming;
using talvo::test::TinyTensor;
namespace mss = talvo::moonshine_streaming;

// Frees the model when the guard leaves scope, including after failed assertions. w() is valid
// only after a successful load.
struct ModelGuard {
    talvo_model* m = nullptr;
    ~ModelGuard() { talvo_model_free(m); }
    const mss::MoonshineStreamingModel& w() const {
        return *static_cast<const mss::MoonshineStreamingModel*>(m);
    }
};

// Writes the edited tiny model to the temporary directory and loads it with default parameters.
talvo_status load(const TinyMoonshineStreaming& m, const TempDir& dir, ModelGuard& g) {
    const std::string path = m.write(dir.file("m.gguf"));
    return talvo_model_load_file(path.c_str(), nullptr, &g.m);
}

using Edit = std::function<void(TinyMoonshineStreaming&)>;

// Wraps a key edit into a model edit. The stored function runs when the GGUF is written, after the
// default keys are in place.
Edit keys(std::function<void(GgufBuilder&)> f) {
    return [f](TinyMoonshineStreaming& m) { m.edit_keys = f; };
}

// Same wrapping for the tensor list, which is edited before it is written.
Edit tensors(std::function<void(std::vector<TinyTensor>&)> f) {
    return [f](TinyMoonshineStreaming& m) { m.edit_tensors = f; };
}

// Throws with the tensor name when it is absent, so a renamed tensor fails the case loudly instead
// of editing nothing.
TinyTensor& find(std::vector<TinyTensor>& list, const std::string& name) {
    for (TinyTensor& t : list) {
        if (t.name == name) return t;
    }
    throw std::out_of_range(name);
}

// Key prefixes: encoder, decoder and family-wide.
const std::string E = "stt.moonshine_streaming.encoder.", D = "stt.moonshine_streaming.decoder.",
                  M = "stt.moonshine_streaming.";

// Each case edits one key or tensor of an otherwise valid tiny model, then expects a load error,
// no model and the exact logged text.
TEST(MoonshineStreamingLoad, RefusalTable) {
    const struct Case {
        const char* what;
        Edit edit;
        std::string message;
    } cases[] = {
        {"missing required key", keys([](GgufBuilder& b) { b.remove(E + "head_dim"); }),
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.head_dim\" missing "
         "or wrong type"},
        {"frame_ms as u32", keys([](GgufBuilder& b) { b.u32(E + "frame_ms", 5); }),
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing "
         "or wrong type"},
        {"n_kv_heads as a string", keys([](GgufBuilder& b) { b.str(E + "n_kv_heads", "2"); }),
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
        {"cmvn_eps as u32", keys([](GgufBuilder& b) { b.u32(M + "cmvn_eps", 1); }),
         "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps has wrong type"},
        {"windows missing", keys([](GgufBuilder& b) { b.remove(E + "sliding_windows"); }),
         "moonshine_streaming: missing required KV "
         "stt.moonshine_streaming.encoder.sliding_windows"},
        {"windows not an array", keys([](GgufBuilder& b) { b.u32(E + "sliding_windows", 3); }),
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {"windows as floats", keys([](GgufBuilder& b) {
             // Float array elements are refused; only u32 and i32 windows load.
             b.f32_array(E + "sliding_windows", {3, 3, 3, 1});
         }),
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element "
         "type is not u32/i32 (got 6)"},
        {"optional bool of another type",
         keys([](GgufBuilder& b) { b.u32(M + "adapter_has_proj", 1); }),
         "moonshine_streaming: optional KV \"stt.moonshine_streaming.adapter_has_proj\" has wrong "
         "type"},
        {"check 1", keys([](GgufBuilder& b) { b.u32(E + "head_dim", 0); }),
         "moonshine_streaming: encoder hparams must be positive"},
        {"check 2", keys([](GgufBuilder& b) { b.u32(E + "head_dim", 9); }),
         "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (9)"},
        {"check 3", keys([](GgufBuilder& b) { b.u32(D + "vocab_size", 0); }),
         "moonshine_streaming: decoder hparams must be positive"},
        {"check 4", keys([](GgufBuilder& b) { b.u32(D + "head_dim", 4); }),
         "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (4)"},
        {"check 5", keys([](GgufBuilder& b) { b.str(E + "activation", "relu"); }),
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"check 6", keys([](GgufBuilder& b) { b.str(D + "activation", "gelu"); }),
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        {"check 7", keys([](GgufBuilder& b) { b.boolean(D + "tie_word_embeddings", true); }),
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always "
         "carries a separate proj_out.weight)"},
        {"check 8", keys([](GgufBuilder& b) { b.boolean(M + "attention_bias", true); }),
         "moonshine_streaming: attention_bias=true is not supported"},
        {"check 9", [](TinyMoonshineStreaming& m) { m.rotary_factor = 1.5f; },
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"check 10", keys([](GgufBuilder& b) { b.str("stt.frontend.type", "mel"); }),
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"check 11", keys([](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); }),
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"check 12", keys([](GgufBuilder& b) { b.u32(E + "frame_len", 0); }),
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"check 13",
         [](TinyMoonshineStreaming& m) {
             // Three entries for two encoder layers, where 2 * 2 = 4 are needed.
             m.windows = {3, 3, 3};
         },
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {"check 14", keys([](GgufBuilder& b) { b.u32(M + "encoder_hidden_size", 8); }),
         "moonshine_streaming: encoder_hidden_size (8) disagrees with encoder.d_model (16)"},
        {"check 15", keys([](GgufBuilder& b) { b.u32(M + "bos_token_id", 4294967295u); }),
         "moonshine_streaming: special token IDs must be set"},
        {"left window 0",
         [](TinyMoonshineStreaming& m) {
             // A left value of 0 is refused, while a right value of 0 is accepted (see
             // AcceptedVariations).
             m.windows = {3, 3, 0, 1};
         },
         "moonshine_streaming: encoder.sliding_windows left value 0 of layer 1 must be at least "
         "1"},
        {"negative left window",
         [](TinyMoonshineStreaming& m) {
             m.windows = {-5, 3, 3, 1};
         },
         "moonshine_streaming: encoder.sliding_windows left value -5 of layer 0 must be at least "
         "1"},
        {"window sums beyond int",
         [](TinyMoonshineStreaming& m) {
             // Reach back sums left - 1 over layers: 2 * 2147483646 = 4294967292, past the int
             // range. Right values of 1 add nothing ahead.
             m.windows = {2147483647, 1, 2147483647, 1};
         },
         "moonshine_streaming: encoder.sliding_windows reach (4294967292 frames back, 0 ahead) "
         "exceeds 2147483647"},
        {"start token outside the vocabulary", [](TinyMoonshineStreaming& m) { m.start = 16; },
         "moonshine_streaming: decoder_start_token_id (16) is outside the vocabulary (16)"},
        {"lm_head missing", tensors([](std::vector<TinyTensor>& l) {
             for (size_t i = 0; i < l.size(); ++i) {
                 if (l[i].name == "dec.lm_head.weight") l.erase(l.begin() + static_cast<long>(i));
             }
         }),
         "moonshine_streaming: missing tensor \"dec.lm_head.weight\""},
        {"q of width d, not A", tensors([](std::vector<TinyTensor>& l) {
             // ne[1] must be 16 here; 192 = 16 * 12 values match the wrong shape, so only the
             // shape check can fail.
             TinyTensor& t = find(l, "enc.blocks.1.attn.q.weight");
             t.shape = {16, 12};
             t.values.resize(192);
         }),
         "moonshine_streaming: tensor \"enc.blocks.1.attn.q.weight\" shape mismatch: expected "
         "ne[1]=16, got 12"},
        {"mistyped compression parameter", tensors([](std::vector<TinyTensor>& l) {
             find(l, "enc.embedder.comp.log_k").type = GGML_TYPE_F16;
         }),
         "moonshine_streaming: tensor \"enc.embedder.comp.log_k\" type mismatch"},
        {"adapter projection declared but absent",
         keys([](GgufBuilder& b) { b.boolean(M + "adapter_has_proj", true); }),
         "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
    };
    // A fresh directory, model and log capture per case keep one case's output from satisfying
    // another's check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinyMoonshineStreaming m;
        c.edit(m);
        LogCapture log;
        ModelGuard g;
        // Every refusal returns the same status; only the logged message tells the cases apart.
        EXPECT_EQ(load(m, dir, g), TALVO_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(g.m, nullptr);
        EXPECT_TRUE(log.contains(c.message, TALVO_LOG_ERROR)) << log.dump();
    }
}

TEST(MoonshineStreamingLoad, AcceptedVariations) {
    const struct Case {
        const char* what;
        Edit edit;
    } cases[] = {
        {"d_model wider than the heads", [](TinyMoonshineStreaming& m) { m.enc_head_dim = 6; }},
        {"encoder_hidden_size stated equal",
         keys([](GgufBuilder& b) { b.u32(M + "encoder_hidden_size", 16); })},
        {"u32 windows", keys([](GgufBuilder& b) {
             b.u32_array(E + "sliding_windows", {3, 3, 3, 1});
         })},
        {"right value 0 behaves as 1",
         [](TinyMoonshineStreaming& m) {
             // A right value of 0 loads and is used like 1.
             m.windows = {1, 0, 1, 0};
         }},
        {"tie stated false",
         keys([](GgufBuilder& b) { b.boolean(D + "tie_word_embeddings", false); })},
        {"adapter projection to a narrower decoder",
         [](TinyMoonshineStreaming& m) {
             // Decoder width 8 = 2 * 4, reached through the adapter projection.
             m.adapter_proj = true;
             m.dec_d_model = 8;
             m.dec_head_dim = 4;
             m.dec_ffn = 8;
         }},
        {"unequal widths without projection (runs refuse later)",
         [](TinyMoonshineStreaming& m) {
             // This loads; the adapter graph refuses it (AdapterAddsPositionsAndProjects).
             m.dec_d_model = 8;
             m.dec_head_dim = 4;
         }},
        {"Q8_0 matrices, F16 kernels",
         [](TinyMoonshineStreaming& m) {
             // Q8_0 packs 32 values per block, so the widths become 32 and head dims 16.
             m.enc_d_model = m.dec_d_model = 32;
             m.enc_head_dim = m.dec_head_dim = 16;
             m.matrix_type = GGML_TYPE_Q8_0;
             m.conv_type = GGML_TYPE_F16;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TinyMoonshineStreaming m;
        c.edit(m);
        LogCapture log;
        ModelGuard g;
        EXPECT_EQ(load(m, dir, g), TALVO_STATUS_OK) << log.dump();
    }
}

TEST(MoonshineStreamingLoad, FieldsDefaultsAndCapabilities) {
    TempDir dir;
    TinyMoonshineStreaming m;
    // A negative factor leaves the key out, and the loader falls back to 0.8.
    m.rotary_factor = -1.0f;  // absent: 0.8
    m.max_positions = 4096;
    m.windows = {9, 3, 9, 1};
    ModelGuard g;
    ASSERT_EQ(load(m, dir, g), TALVO_STATUS_OK);
    const mss::Hparams& hp = g.w().hparams;
    EXPECT_EQ(hp.enc_n_kv_heads, 2);
    EXPECT_EQ(hp.dec_n_kv_heads, 2);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    EXPECT_FLOAT_EQ(hp.frame_ms, 5.0f);
    EXPECT_EQ(hp.frame_len, 80);
    EXPECT_EQ(hp.encoder_hidden_size, 16);
    EXPECT_FALSE(hp.adapter_has_proj);
    EXPECT_FALSE(hp.tie_word_embeddings);
    EXPECT_TRUE(hp.cap_streaming);
    EXPECT_EQ(hp.sliding_windows, (std::vector<int32_t>{9, 3, 9, 1}));
    // Left reach sums left - 1 over layers, 8 + 8 = 16. Lookahead sums right - 1, 2 + 0 = 2.
    const mss::WindowReach reach = mss::window_reach(hp.sliding_windows);
    EXPECT_EQ(reach.left_context, 16);
    EXPECT_EQ(reach.lookahead, 2);
    const mss::Weights& w = g.w().weights;
    EXPECT_EQ(w.enc_layers.size(), 2u);
    EXPECT_EQ(w.dec_layers.size(), 1u);
    EXPECT_EQ(w.adapter_proj, nullptr);
    EXPECT_NE(w.lm_head, w.token_embd);
    // The position table has one row per allowed position, 4096 here.
    EXPECT_EQ(w.adapter_pos_emb->ne[1], 4096);

    const talvo_capabilities& caps = g.w().capabilities;
    EXPECT_EQ(caps.max_audio_ms, 1024000);
    EXPECT_EQ(caps.streaming, 1);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.timestamps, 0);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_NE(caps.features & 0x08, 0u);
    EXPECT_EQ(g.w().variant, "moonshine-streaming");

    // A second model with streaming switched off and another variant name: capabilities follow the
    // key, and the name is kept as given.
    TinyMoonshineStreaming off;
    off.streaming = 0;
    off.variant = "moonshine-streaming-tiny";
    TempDir dir2;
    ModelGuard g2;
    ASSERT_EQ(load(off, dir2, g2), TALVO_STATUS_OK);
    EXPECT_EQ(g2.w().capabilities.streaming, 0);
    EXPECT_FALSE(g2.w().hparams.cap_streaming);
    EXPECT_EQ(g2.w().variant, "moonshine-streaming-tiny");
    EXPECT_NE(g2.w().descriptor->accepts_ext_kind, nullptr);
}

// Only the streaming kind in the stream slot is accepted. The public wrapper must return 1 or 0 to
// match.
TEST(MoonshineStreamingLoad, ExtensionKinds) {
    TempDir dir;
    ModelGuard g;
    ASSERT_EQ(load(TinyMoonshineStreaming{}, dir, g), TALVO_STATUS_OK);
    const struct {
        int slot;
        uint32_t kind;
        bool accepted;
    } table[] = {
        {TALVO_EXT_SLOT_STREAM, TALVO_EXT_MOONSHINE_STREAMING_STREAM, true},
        {TALVO_EXT_SLOT_RUN, TALVO_EXT_MOONSHINE_STREAMING_STREAM, false},
        {TALVO_EXT_SLOT_DIARIZE, TALVO_EXT_MOONSHINE_STREAMING_STREAM, false},
        {TALVO_EXT_SLOT_STREAM, TALVO_EXT_KIND('P', 'K', 'S', 'T'), false},
        {TALVO_EXT_SLOT_STREAM, 0, false},
    };
    for (const auto& t : table) {
        EXPECT_EQ(mss::accepts_ext_kind(g.m, t.slot, t.kind), t.accepted)
            << t.slot << " " << t.kind;
        EXPECT_EQ(talvo_model_accepts_ext_kind(g.m, t.slot, t.kind), t.accepted ? 1 : 0);
    }
    // A null model accepts nothing.
    EXPECT_FALSE(mss::accepts_ext_kind(nullptr, TALVO_EXT_SLOT_STREAM,
                                       TALVO_EXT_MOONSHINE_STREAMING_STREAM));
}

TEST(MoonshineStreamingLoad, RunsRefuseEveryExtensionRecord) {
    TempDir dir;
    ModelGuard g;
    ASSERT_EQ(load(TinyMoonshineStreaming{}, dir, g), TALVO_STATUS_OK);
    talvo_session* s = nullptr;
    ASSERT_EQ(talvo_session_init(g.m, nullptr, &s), TALVO_STATUS_OK);
    std::vector<float> audio(1600, 0.0f);
    struct Record {
        uint64_t struct_size;
        uint32_t kind;
        uint32_t unread;
        int32_t chunk_ms;
        uint32_t unread2;
    };
    // Layout: a 64-bit size, the kind, then three 32-bit fields, 24 bytes in all.
    static_assert(sizeof(Record) == 24, "the stream record is 24 bytes");
    for (const Record& r : {Record{24, TALVO_EXT_MOONSHINE_STREAMING_STREAM, 0, 240, 0},
                            Record{24, TALVO_EXT_KIND('W', 'H', 'R', 'N'), 0, 0, 0},
                            Record{15, TALVO_EXT_MOONSHINE_STREAMING_STREAM, 0, 240, 0}}) {
        talvo_run_params p;
        talvo_run_params_init(&p);
        p.extension = &r;
        // Runs refuse every record, even the accepted stream kind. A size below 16 is reported as
        // a bad struct size instead of an invalid argument, so the size check decides first.
        EXPECT_EQ(talvo_run(s, audio.data(), static_cast<int>(audio.size()), &p),
                  r.struct_size < 16 ? TALVO_STATUS_BAD_STRUCT_SIZE : TALVO_STATUS_INVALID_ARGUMENT)
            << r.struct_size << " " << r.kind;
    }
    talvo_session_free(s);
}

TEST(MoonshineStreamingLoad, DescriptorEntriesAndARunThroughTheApi) {
    // The descriptor's run entries must be this family's functions.
    EXPECT_EQ(mss::kArchDescriptor.run, &mss::run);
    EXPECT_EQ(mss::kArchDescriptor.run_batch, &mss::run_batch);
    TempDir dir;
    ModelGuard g;
    TinyMoonshineStreaming m;
    // The pairs chain 1, 3, 4, 2, and the run's full text is expected to be exactly "hello world".
    m.counting({{1, 3}, {3, 4}, {4, 2}});
    ASSERT_EQ(load(m, dir, g), TALVO_STATUS_OK);
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    talvo_session* s = nullptr;
    ASSERT_EQ(talvo_session_init(g.m, &sp, &s), TALVO_STATUS_OK);
    std::vector<float> audio(1600, 0.1f);
    EXPECT_EQ(talvo_run(s, audio.data(), static_cast<int>(audio.size()), nullptr), TALVO_STATUS_OK);
    EXPECT_STREQ(talvo_full_text(s), "hello world");
    talvo_session_free(s);
}

// Both readers refuse a null context with an invalid-argument status.
TEST(MoonshineStreamingLoad, ReadersWithoutAContext) {
    mss::Hparams hp;
    EXPECT_EQ(mss::read_hparams(nullptr, hp), TALVO_STATUS_INVALID_ARGUMENT);
    mss::Weights w;
    EXPECT_EQ(mss::bind_weights(nullptr, hp, w), TALVO_STATUS_INVALID_ARGUMENT);
}

}  // namespace
