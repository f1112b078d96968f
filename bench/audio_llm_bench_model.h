// Random-weight audio-LLM model files for the audio-LLM bench, at the sizes
// of the published models: keys through the family's tiny-model writer of the
// test kit (with a full-size padded vocabulary), tensors as bench-kit specs.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"

namespace talvo::bench {

struct QwenAsrBenchDims {
    // Decoder of a 0.6-billion-parameter model.
    int32_t hidden = 1024, dec_layers = 28, heads = 16, kv_heads = 8, head_dim = 128;
    int32_t intermediate = 3072, vocab = 151936;
    // Encoder.
    int32_t d_model = 1024, enc_layers = 24, enc_heads = 16, enc_ffn = 4096, mels = 128;
    int32_t n_window = 50, conv_channels = 256;
};

// Decoder layers only (2) and encoder layers only (2), for --quick.
QwenAsrBenchDims quick_dims();

// Writes the model; false with *error on failure. The eos row of the tied
// head is not special: runs use TALVO_NO_REPETITION_GUARD and the budget.
bool write_qwen3_asr_bench_model(const std::string& path, const QwenAsrBenchDims& dims,
                                 ggml_type matrix_type, std::string* error);

// Bytes of the decoder matrices one step reads (layers and the tied head).
int64_t qwen3_asr_step_weight_bytes(const QwenAsrBenchDims& dims, ggml_type matrix_type);
// Multiply-adds x 2 of one prompt token through the decoder layers.
double qwen3_asr_token_flops(const QwenAsrBenchDims& dims);

// canary_qwen: the same decoder behind a FastConformer encoder.
struct CanaryQwenBenchDims {
    // Decoder fields only; heads x head_dim must equal the width here: 8 x 128
    // query heads over 4 kv heads.
    QwenAsrBenchDims decoder{.heads = 8, .kv_heads = 4};
    int32_t d_model = 1024, enc_layers = 24, enc_heads = 8, enc_ffn = 4096, kernel = 9;
    int32_t sub_channels = 256, mels = 128;
};
CanaryQwenBenchDims canary_quick_dims();
// matrix_type F16 (convolutions F16) or BF16 (convolutions F16, matrices BF16:
// the load promotes both to F32 on the CPU).
bool write_canary_qwen_bench_model(const std::string& path, const CanaryQwenBenchDims& dims,
                                   ggml_type matrix_type, std::string* error);

// funasr_nano: the same decoder behind a SANM encoder and a two-block adaptor.
struct FunAsrNanoBenchDims {
    QwenAsrBenchDims decoder;  // decoder fields only
    int32_t d_model = 512, n_blocks = 50, tp_blocks = 20, heads = 4, d_ff = 2048, kernel = 11;
    int32_t mels = 80, lfr_m = 7, lfr_n = 6;
    int32_t ad_blocks = 2, ad_pre_ffn = 2048, ad_block_ffn = 4096, ad_heads = 8;
};
FunAsrNanoBenchDims funasr_quick_dims();
bool write_funasr_nano_bench_model(const std::string& path, const FunAsrNanoBenchDims& dims,
                                   ggml_type matrix_type, std::string* error);

struct MossBenchDims {
    // The same 0.6-billion-parameter decoder (tied head).
    int32_t hidden = 1024, dec_layers = 28, heads = 16, kv_heads = 8, head_dim = 128;
    int32_t intermediate = 3072, vocab = 151936;
    // Encoder (d_model = hidden); 1500 positions per 30-s chunk, merge 4.
    int32_t enc_layers = 24, enc_heads = 16, enc_ffn = 4096, mels = 128, positions = 1500;
    int32_t merge = 4;
};

MossBenchDims moss_quick_dims();
bool write_moss_bench_model(const std::string& path, const MossBenchDims& dims,
                            ggml_type matrix_type, std::string* error);
// Decoder layers as the qwen3_asr decoder of the same sizes.
QwenAsrBenchDims moss_decoder_dims(const MossBenchDims& dims);

// voxtral: the same decoder with an untied head of the embedding's shape;
// encoder d_model 1024, 1500 positions per 30-s chunk, downsample 4.
struct VoxtralBenchDims {
    int32_t hidden = 1024, dec_layers = 28, heads = 16, kv_heads = 8, head_dim = 128;
    int32_t intermediate = 3072, vocab = 151936;
    int32_t d_model = 1024, enc_layers = 24, enc_heads = 16, enc_ffn = 4096, mels = 128;
    int32_t positions = 1500, downsample = 4;
};

VoxtralBenchDims voxtral_quick_dims();
bool write_voxtral_bench_model(const std::string& path, const VoxtralBenchDims& dims,
                               ggml_type matrix_type, std::string* error);

// voxtral_realtime: the same decoder (tied head) with ada linears of 32, a
// decoder window of 8192 and 16384 positions; a causal encoder d_model 1024,
// 24 layers of 16 heads x 64, SwiGLU 4096, window 750, downsample 4 (8 mel
// frames of 10 ms per audio token), 128 mels, "global" normalisation.
struct VoxtralRealtimeBenchDims {
    int32_t hidden = 1024, dec_layers = 28, heads = 16, kv_heads = 8, head_dim = 128;
    int32_t intermediate = 3072, vocab = 151936, ada_hidden = 32;
    int32_t dec_window = 8192, dec_positions = 16384;
    int32_t d_model = 1024, enc_layers = 24, enc_heads = 16, enc_head_dim = 64, enc_ffn = 4096;
    int32_t mels = 128, enc_window = 750, downsample = 4;
};

VoxtralRealtimeBenchDims voxtral_realtime_quick_dims();
bool write_voxtral_realtime_bench_model(const std::string& path,
                                        const VoxtralRealtimeBenchDims& dims, ggml_type matrix_type,
                                        std::string* error);

}  // namespace talvo::bench
