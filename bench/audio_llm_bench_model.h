// Random-weight audio-LLM model files for the audio-LLM bench, at the sizes
// of the published models: keys through the family's tiny-model writer of the
// test kit (with a full-size padded vocabulary), tensors as bench-kit specs.
// Every family shares the decoder; each describes its own encoder once.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"

namespace talvo::bench {

// The causal-LM decoder of a 0.6-billion-parameter model, shared by every
// family (the head is the tied embedding unless the family says otherwise).
struct DecoderBenchDims {
    int32_t hidden = 1024, dec_layers = 28, heads = 16, kv_heads = 8, head_dim = 128;
    int32_t intermediate = 3072, vocab = 151936;
};

// Bytes of the decoder matrices one step reads (layers and one head of the
// embedding's shape).
int64_t decoder_step_weight_bytes(const DecoderBenchDims& dims, ggml_type matrix_type);
// Multiply-adds x 2 of one prompt token through the decoder layers.
double decoder_token_flops(const DecoderBenchDims& dims);
// Bytes of one cached position (K and V of every layer) at F16.
double decoder_kv_row_bytes(const DecoderBenchDims& dims);

struct QwenAsrBenchDims {
    DecoderBenchDims decoder;
    int32_t d_model = 1024, enc_layers = 24, enc_heads = 16, enc_ffn = 4096, mels = 128;
    int32_t n_window = 50, conv_channels = 256;
};

// canary_qwen: the decoder behind a FastConformer encoder; heads x head_dim
// must equal the width here: 8 x 128 query heads over 4 kv heads.
struct CanaryQwenBenchDims {
    DecoderBenchDims decoder{.heads = 8, .kv_heads = 4};
    int32_t d_model = 1024, enc_layers = 24, enc_heads = 8, enc_ffn = 4096, kernel = 9;
    int32_t sub_channels = 256, mels = 128;
};

// funasr_nano: the decoder behind a SANM encoder and a two-block adaptor.
struct FunAsrNanoBenchDims {
    DecoderBenchDims decoder;
    int32_t d_model = 512, n_blocks = 50, tp_blocks = 20, heads = 4, d_ff = 2048, kernel = 11;
    int32_t mels = 80, lfr_m = 7, lfr_n = 6;
    int32_t ad_blocks = 2, ad_pre_ffn = 2048, ad_block_ffn = 4096, ad_heads = 8;
};

// moss: encoder d_model = the decoder's width; 1500 positions per 30-s chunk,
// merge 4.
struct MossBenchDims {
    DecoderBenchDims decoder;
    int32_t enc_layers = 24, enc_heads = 16, enc_ffn = 4096, mels = 128, positions = 1500;
    int32_t merge = 4;
};

// voxtral: the decoder with an untied head of the embedding's shape; encoder
// d_model 1024, 1500 positions per 30-s chunk, downsample 4.
struct VoxtralBenchDims {
    DecoderBenchDims decoder;
    int32_t d_model = 1024, enc_layers = 24, enc_heads = 16, enc_ffn = 4096, mels = 128;
    int32_t positions = 1500, downsample = 4;
};

// voxtral_realtime: the decoder (tied head) with ada linears of 32, a decoder
// window of 8192 and 16384 positions; a causal encoder d_model 1024, 24
// layers of 16 heads x 64, SwiGLU 4096, window 750, downsample 4 (8 mel
// frames of 10 ms per audio token), 128 mels, "global" normalisation.
struct VoxtralRealtimeBenchDims {
    DecoderBenchDims decoder;
    int32_t ada_hidden = 32, dec_window = 8192, dec_positions = 16384;
    int32_t d_model = 1024, enc_layers = 24, enc_heads = 16, enc_head_dim = 64, enc_ffn = 4096;
    int32_t mels = 128, enc_window = 750, downsample = 4;
};

// --quick: 2 decoder layers and a 2-layer encoder (funasr_nano: 2 + 1 blocks).
template <typename Dims>
Dims quick(Dims d) {
    d.decoder.dec_layers = 2;
    if constexpr (requires { d.enc_layers; }) {
        d.enc_layers = 2;
    } else {
        d.n_blocks = 2;
        d.tp_blocks = 1;
    }
    return d;
}
// The full sizes, or quick(...) of them.
template <typename Dims>
Dims bench_dims(bool quick_sizes) {
    return quick_sizes ? quick(Dims{}) : Dims{};
}

// Write the model; false with *error on failure. The eos row of the head is
// not special: runs use TALVO_NO_REPETITION_GUARD and the budget.
// canary_qwen: matrix_type F16 (convolutions F16) or BF16 (convolutions F16,
// matrices BF16: the load promotes both to F32 on the CPU).
bool write_bench_model(const std::string& path, const QwenAsrBenchDims& dims, ggml_type matrix_type,
                       std::string* error);
bool write_bench_model(const std::string& path, const CanaryQwenBenchDims& dims,
                       ggml_type matrix_type, std::string* error);
bool write_bench_model(const std::string& path, const FunAsrNanoBenchDims& dims,
                       ggml_type matrix_type, std::string* error);
bool write_bench_model(const std::string& path, const MossBenchDims& dims, ggml_type matrix_type,
                       std::string* error);
bool write_bench_model(const std::string& path, const VoxtralBenchDims& dims, ggml_type matrix_type,
                       std::string* error);
bool write_bench_model(const std::string& path, const VoxtralRealtimeBenchDims& dims,
                       ggml_type matrix_type, std::string* error);

}  // namespace talvo::bench
