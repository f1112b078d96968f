// Writes tiny parakeet model files at test time: TDT, RNN-T or CTC heads, the
// three attention styles, optional VAD head, prompt head and speaker kernels,
// F32/F16/Q8_0 tensors, seeded random or hand-set weights, and key or tensor
// edits for validation tables.
//
//   TinyParakeet m;
//   m.head = "ctc";
//   m.fill = [](const std::string& name, const auto&, std::vector<float>& v) { ... };
//   m.edit_keys = [](GgufBuilder& b) { b.remove("stt.frontend.window"); };
//   std::string path = m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_builder.h"
#include "talvo.h"

namespace talvo::test {

struct TinySortformer;

struct TinyParakeet {
    enum class Init { Random, Zeros };

    // Encoder.
    std::string head = "tdt";       // "tdt", "rnnt", "ctc"
    std::string style = "regular";  // att_context_style; "regular" is not written
    int32_t n_layers = 1;
    int32_t d_model = 8;
    int32_t n_heads = 2;
    int32_t d_ff = 16;
    int32_t conv_kernel = 3;
    int32_t sub_channels = 4;
    int32_t n_mels = 16;
    bool use_bias = false;
    bool xscaling = false;
    std::string conv_norm = "batch_norm";
    std::optional<int32_t> att_left, att_right;                 // i32 keys when set
    std::optional<int32_t> conv_left, conv_right;               // i32 keys when set
    std::vector<int32_t> att_choices;                           // written when non-empty
    std::vector<int32_t> chunk_left, chunk_chunk, chunk_right;  // written when non-empty
    std::string length_masking;                                 // written when non-empty

    // Transducer head.
    int32_t pred_hidden = 4;
    int32_t pred_layers = 1;
    int32_t joint_hidden = 4;
    std::string joint_activation = "relu";
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};  // TDT only

    // Vocabulary: predictor vocab and CTC classes are tokens + 1 (blank last).
    std::vector<std::string> tokens = {"<unk>", "\xE2\x96\x81the",
                                       "\xE2\x96\x81"
                                       "cat",
                                       "s", "<en-US>"};

    // Front end.
    std::string normalize = "per_feature";
    float pre_emphasis = 0.97f;

    // Optional parts.
    bool vad_head = false;
    int32_t vad_hidden = 4;
    int32_t vad_kernel = 3;
    int32_t num_prompts = 0;  // > 0 adds the prompt head
    int32_t prompt_hidden = 4;
    std::vector<std::string> prompt_locales = {"en-US", "de-DE"};
    std::vector<int32_t> prompt_indices = {0, 1};
    std::vector<int32_t> spk_layers;  // non-empty adds speaker kernels
    bool bg_spk = false;
    // An embedded diarizer: its keys (the front end stays the file's own) and
    // tensors under `diarizer_prefix`, written to the prefix key only when set
    // (else under "sortformer."). Its n_mels must equal this model's.
    std::shared_ptr<const TinySortformer> diarizer;
    std::optional<std::string> diarizer_prefix;

    // Tensor types: matrices (Q8_0 only where ne0 is a multiple of 32, else
    // F32) and convolution kernels (F32 or F16).
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;

    // Weights: uniform in [-scale, scale] from `seed`, or zeros; batch-norm
    // running variances are always in [0.5, 1.5]. `fill` may then change any
    // tensor's values.
    Init init = Init::Random;
    uint32_t seed = 1;
    float scale = 0.1f;
    std::function<void(const std::string& name, const std::vector<int64_t>& shape,
                       std::vector<float>& values)>
        fill;

    // Runs after the standard keys are set: set, remove or retype any key.
    std::function<void(GgufBuilder&)> edit_keys;
    // Runs on the tensor list before writing: change types, shapes, drop entries.
    std::function<void(std::vector<TinyTensor>&)> edit_tensors;

    int32_t vocab() const { return static_cast<int32_t>(tokens.size()) + 1; }
    // Frequency bins after subsampling.
    int32_t freq_out() const;

    // The tensors write() would store (edit_tensors applied).
    std::vector<TinyTensor> tensors() const;
    // Writes the file and returns its path.
    std::string write(const std::string& path) const;
};

// The tensor's values as the model sees them (after conversion to its type).
std::vector<float> effective_values(const TinyTensor& t);
// Opens the file and runs the parakeet load entry directly (the registry's
// role check needs a run entry the family does not have yet).
talvo_status load_parakeet(const std::string& path, talvo_model** out,
                           const talvo_model_load_params* params = nullptr);
// Finds a tensor by name in a list; aborts the test (throws) when absent.
const TinyTensor& find_tensor(const std::vector<TinyTensor>& list, const std::string& name);

}  // namespace talvo::test
