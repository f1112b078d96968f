// Writes tiny Granite model files at test time. The encoder blocks go through
// a tensor-name table per family, with seeded or hand-set values, F32 by
// default and F16/Q8_0 matrices on request, and key or tensor edits so each
// malformed file is one table row. Here: the whole granite_speech5_ctc model
// (keys, a character tokenizer, the HTK bank from the core builder and a
// periodic Hann window).
//
//   TinyGranite5Ctc m;
//   m.edit_keys = [](GgufBuilder& b) { b.remove("stt.frontend.window"); };
//   std::string path = m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "ggml.h"
#include "support/gguf_builder.h"
#include "support/temp_dir.h"
#include "support/tiny_ecapa.h"
#include "support/tiny_parakeet.h"
#include "talvo.h"

namespace talvo::test {

// Block tensor names of one family; "%d" takes the block index.
struct GraniteBlockNames {
    const char* ff1_norm_w;
    const char* ff1_norm_b;
    const char* ff1_w1;
    const char* ff1_b1;
    const char* ff1_w2;
    const char* ff1_b2;
    const char* attn_norm_w;
    const char* attn_norm_b;
    const char* q_w;
    const char* kv_w;
    const char* out_w;
    const char* out_b;
    const char* rel_pos;
    const char* conv_norm_w;
    const char* conv_norm_b;
    const char* pw1_w;
    const char* pw1_b;
    const char* dw_w;
    const char* bn_w;
    const char* bn_b;
    const char* bn_mean;
    const char* bn_var;
    const char* pw2_w;
    const char* pw2_b;
    const char* ff2_norm_w;
    const char* ff2_norm_b;
    const char* ff2_w1;
    const char* ff2_b1;
    const char* ff2_w2;
    const char* ff2_b2;
    const char* out_norm_w;
    const char* out_norm_b;
};

extern const GraniteBlockNames kGranite5CtcBlockNames;

// The block's role name ("ff1_w1", "bn_var", ...) for each entry of the table.
const std::vector<const char*>& granite_block_roles();

struct GraniteEncoderShape {
    int64_t hidden = 8;
    int64_t n_heads = 2;
    int64_t head_dim = 4;
    int64_t intermediate = 16;
    int64_t kernel = 3;
    int64_t expansion = 2;
    int64_t max_pos = 4;
};

// One block's tensors in table order: uniform values in [-scale, scale] from
// rng, norm weights around 1, running variances in [0.5, 1.5].
void add_granite_block(std::vector<TinyTensor>& list, const GraniteBlockNames& names, int block,
                       const GraniteEncoderShape& shape, ggml_type matrix_type, float scale,
                       uint32_t seed, bool with_values);

struct TinyGranite5Ctc {
    int32_t n_layers = 2;
    GraniteEncoderShape enc;
    int32_t num_mels = 4;
    bool deltas = true;
    int32_t output_dim = 6;
    int32_t context_size = 4;
    int32_t self_cond_layer = 1;
    std::vector<int32_t> subsample_layers = {1};  // empty: key left out
    int32_t blank_id = 0;
    int32_t sample_rate = 16000;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    std::vector<std::string> pieces = {"<b>", "a", "b", "c", " ", "d"};

    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 1;
    float scale = 0.3f;
    bool with_values = true;
    std::function<void(const std::string& name, std::vector<float>& values)> fill;
    std::function<void(GgufBuilder&)> edit_keys;
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    int32_t input_dim() const { return num_mels * (deltas ? 2 : 1) * 2; }

    // The metadata keys (edit_keys applied).
    void keys(GgufBuilder& b) const;
    std::vector<TinyTensor> tensors() const;
    std::string write(const std::string& path) const;
};

struct GraniteSessionFree {
    void operator()(talvo_session* s) const { talvo_session_free(s); }
};
using GraniteSessionPtr = std::unique_ptr<talvo_session, GraniteSessionFree>;

// A session on the model with the given thread count.
GraniteSessionPtr granite_session(talvo_model* model, int n_threads = 1);

// A tiny granite_speech5_ctc written to a temporary folder, loaded through the
// C API on the CPU backend, with one session of `n_threads`.
struct LoadedGranite5Ctc {
    TempDir dir;
    ModelPtr model;
    GraniteSessionPtr session;
    explicit LoadedGranite5Ctc(const TinyGranite5Ctc& t, int n_threads = 1);
    const granite5_ctc::Granite5CtcModel& m() const {
        return *static_cast<const granite5_ctc::Granite5CtcModel*>(model.get());
    }
    granite5_ctc::Granite5CtcSession& s() const {
        return *static_cast<granite5_ctc::Granite5CtcSession*>(session.get());
    }
};

// Periodic Hann window of n values.
std::vector<float> periodic_hann(int n);

}  // namespace talvo::test
