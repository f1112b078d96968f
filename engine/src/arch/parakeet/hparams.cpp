// Reading and validating parakeet hyper-parameters, and binding its tensors.
#include "arch/parakeet/hparams.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>

#include "gguf.h"
#include "gguf_read.h"
#include "load_bounds.h"
#include "log.h"
#include "weights.h"

namespace talvo::parakeet {
namespace {

// Every read and validation failure in this file reports this status, whatever key caused it.
constexpr talvo_status kBad = TALVO_STATUS_GGUF_LOAD_ERROR;

// An optional u32 read into a signed field; absent leaves `out` alone.
talvo_status opt_u32(const gguf_context* g, const char* key, int32_t& out, bool* present) {
    uint32_t v = 0;
    // The return code is read three ways here: 1 means found with the right type, 2 means present
    // with a wrong type, anything else means absent.
    const int rc = gguf_get_u32(g, key, v);
    // The presence flag is written before the type check, so a wrong-typed key still reports as
    // absent.
    if (present != nullptr) *present = rc == 1;
    if (rc == 2)
        return log_error_status(kBad, "%s: optional KV \"%s\" has wrong type", kLogName, key);
    // The unsigned value is narrowed into the signed field; only a found key overwrites it.
    if (rc == 1) out = static_cast<int32_t>(v);
    return TALVO_STATUS_OK;
}

// gguf_find_key gives a negative index for a missing key.
bool has_key(const gguf_context* g, const char* key) { return gguf_find_key(g, key) >= 0; }

// v & (v - 1) clears the lowest set bit, so only a single set bit leaves 0: 512 passes, 400 does
// not; 0 and negatives fail the first test.
bool is_pow2(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The eight structural ints are required; the two flags default to the value already in `hp`, so
// Hparams defaults survive a missing key, and the attention context sides default to -1.
talvo_status read_encoder(const gguf_context* g, Hparams& hp) {
    struct U32Key {
        const char* key;
        int32_t* field;
    };
    const U32Key keys[] = {
        {"stt.parakeet.encoder.n_layers", &hp.n_layers},
        {"stt.parakeet.encoder.d_model", &hp.d_model},
        {"stt.parakeet.encoder.n_heads", &hp.n_heads},
        {"stt.parakeet.encoder.d_ff", &hp.d_ff},
        {"stt.parakeet.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.parakeet.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.parakeet.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.parakeet.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    // Reading stops at the first missing or wrongly typed key.
    for (const U32Key& k : keys) {
        if (gguf_require_int(g, k.key, kLogName, *k.field) != TALVO_STATUS_OK) return kBad;
    }
    if (gguf_optional_flag(g, "stt.parakeet.encoder.use_bias", kLogName, hp.use_bias,
                           hp.use_bias) != TALVO_STATUS_OK ||
        gguf_optional_flag(g, "stt.parakeet.encoder.xscaling", kLogName, hp.xscaling,
                           hp.xscaling) != TALVO_STATUS_OK ||
        gguf_optional_i32(g, "stt.parakeet.encoder.att_context_left", kLogName, -1,
                          hp.att_context_left) != TALVO_STATUS_OK ||
        gguf_optional_i32(g, "stt.parakeet.encoder.att_context_right", kLogName, -1,
                          hp.att_context_right) != TALVO_STATUS_OK) {
        return kBad;
    }

    const char* choices_key = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> choices;
    // Without a choices array the only choice is the configured (left, right) pair.
    const int rc = gguf_get_i32_array(g, choices_key, choices);
    hp.att_context_size_choices.clear();
    if (rc == 0) {
        hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
    } else if (rc == 2) {
        return log_error_status(kBad, "%s: %s has wrong type (expected int32 array)", kLogName,
                                choices_key);
    } else {
        // The flat array holds (left, right) pairs: {70, 13, 70, 1} becomes (70, 13) and (70, 1),
        // so an empty or odd-length array is refused.
        if (choices.empty() || choices.size() % 2 != 0) {
            return log_error_status(kBad, "%s: %s has odd length %zu (expected pairs)", kLogName,
                                    choices_key, choices.size());
        }
        for (size_t i = 0; i < choices.size(); i += 2) {
            hp.att_context_size_choices.emplace_back(choices[i], choices[i + 1]);
        }
        const auto& first = hp.att_context_size_choices.front();
        // The first pair must equal the configured left/right, so choice 0 always matches the
        // default context.
        if (first.first != hp.att_context_left || first.second != hp.att_context_right) {
            return log_error_status(
                kBad,
                "%s: att_context_size_choices[0] = (%d, %d) but att_context_left/right = "
                "(%d, %d); GGUF is inconsistent",
                kLogName, first.first, first.second, hp.att_context_left, hp.att_context_right);
        }
    }

    // Absent menus become empty lists; only a wrong type fails.
    if (read_int_list(g, "stt.parakeet.encoder.att_chunk_left_choices",
                      hp.att_chunk_left_choices) != TALVO_STATUS_OK ||
        read_int_list(g, "stt.parakeet.encoder.att_chunk_chunk_choices",
                      hp.att_chunk_chunk_choices) != TALVO_STATUS_OK ||
        read_int_list(g, "stt.parakeet.encoder.att_chunk_right_choices",
                      hp.att_chunk_right_choices) != TALVO_STATUS_OK) {
        return kBad;
    }

    std::string style;
    // A missing style reads as regular attention.
    if (gguf_optional_str(g, "stt.parakeet.encoder.att_context_style", kLogName, "regular",
                          style) != TALVO_STATUS_OK) {
        return kBad;
    }
    if (style == "regular") {
        hp.att_context_style = ATT_REGULAR;
    } else if (style == "chunked_limited") {
        hp.att_context_style = ATT_CHUNKED_LIMITED;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = ATT_CHUNKED_LIMITED_WITH_RC;
    } else {
        return log_error_status(
            kBad,
            "%s: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
            "chunked_limited_with_rc)",
            kLogName, style.c_str());
    }
    // The right-context style needs all three chunk menus, since left, chunk and right are picked
    // from them.
    if (hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC &&
        (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
         hp.att_chunk_right_choices.empty())) {
        return log_error_status(
            kBad,
            "%s: att_context_style=chunked_limited_with_rc requires non-empty "
            "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
            kLogName, hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
            hp.att_chunk_right_choices.size());
    }

    std::string norm;
    // Convolution context sides default to -1, which final_checks treats as symmetric padding.
    if (gguf_optional_i32(g, "stt.parakeet.encoder.conv_context_left", kLogName, -1,
                          hp.conv_context_left) != TALVO_STATUS_OK ||
        gguf_optional_i32(g, "stt.parakeet.encoder.conv_context_right", kLogName, -1,
                          hp.conv_context_right) != TALVO_STATUS_OK ||
        gguf_optional_str(g, "stt.parakeet.encoder.conv_norm_type", kLogName, "batch_norm", norm) !=
            TALVO_STATUS_OK) {
        return kBad;
    }
    if (norm == "batch_norm") {
        hp.conv_norm_type = CONV_NORM_BATCH;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = CONV_NORM_LAYER;
    } else {
        return log_error_status(
            kBad, "%s: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
            kLogName, norm.c_str());
    }
    // The streaming pre-encode values default to 0 when absent.
    if (gguf_optional_i32(g, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kLogName, 0,
                          hp.pre_encode_cache_size) != TALVO_STATUS_OK ||
        gguf_optional_i32(g, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kLogName, 0,
                          hp.drop_extra_pre_encoded) != TALVO_STATUS_OK ||
        gguf_optional_i32(g, "stt.parakeet.encoder.streaming.sampling_frames_first", kLogName, 0,
                          hp.sampling_frames_first) != TALVO_STATUS_OK) {
        return kBad;
    }
    return TALVO_STATUS_OK;
}

talvo_status read_head(const gguf_context* g, Hparams& hp) {
    std::string head;
    // A missing head kind reads as TDT.
    if (gguf_optional_str(g, "stt.parakeet.head_kind", kLogName, "tdt", head) != TALVO_STATUS_OK) {
        return kBad;
    }
    if (head == "tdt") {
        hp.head_kind = HEAD_TDT;
    } else if (head == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (head == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return log_error_status(kBad, "%s: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)",
                                kLogName, head.c_str());
    }
    // A CTC head has no predictor or joint, so their keys are not read and the TDT fields are
    // cleared.
    if (hp.head_kind == HEAD_CTC) {
        hp.tdt_durations.clear();
        hp.max_symbols = 0;
        return TALVO_STATUS_OK;
    }
    if (gguf_require_int(g, "stt.parakeet.predictor.hidden", kLogName, hp.predictor_hidden) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.parakeet.predictor.n_layers", kLogName, hp.predictor_layers) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.parakeet.predictor.vocab", kLogName, hp.predictor_vocab) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.parakeet.joint.hidden", kLogName, hp.joint_hidden) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.parakeet.joint.num_extra_outputs", kLogName,
                         hp.joint_extra_outputs) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.parakeet.joint.activation", kLogName, hp.joint_activation) !=
            TALVO_STATUS_OK) {
        return kBad;
    }
    // RNN-T and TDT share the predictor and joint keys read above; RNN-T gets a fixed budget of 10
    // symbols and no durations.
    if (hp.head_kind == HEAD_RNNT) {
        hp.tdt_durations.clear();
        hp.max_symbols = 10;
        return TALVO_STATUS_OK;
    }
    // Here only 1 (found, right type) is accepted; absent and wrong type both fail.
    if (gguf_get_i32_array(g, "stt.parakeet.tdt.durations", hp.tdt_durations) != 1) {
        return log_error_status(
            kBad,
            "%s: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)",
            kLogName);
    }
    // The default is set before the optional read, so an absent key leaves 10.
    hp.max_symbols = 10;
    return opt_u32(g, "stt.parakeet.tdt.max_symbols", hp.max_symbols, nullptr);
}

talvo_status read_frontend(const gguf_context* g, Hparams& hp) {
    // Every front-end key is required; the first missing one ends the read.
    if (gguf_require_str(g, "stt.frontend.type", kLogName, hp.frontend_type) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.num_mels", kLogName, hp.num_mels) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.sample_rate", kLogName, hp.sample_rate) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.n_fft", kLogName, hp.n_fft) != TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.win_length", kLogName, hp.win_length) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.frontend.hop_length", kLogName, hp.hop_length) !=
            TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.window", kLogName, hp.window) != TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.frontend.normalize", kLogName, hp.normalize) != TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.dither", kLogName, hp.dither) != TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.pre_emphasis", kLogName, hp.pre_emphasis) !=
            TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.f_min", kLogName, hp.f_min) != TALVO_STATUS_OK ||
        gguf_require_f32(g, "stt.frontend.f_max", kLogName, hp.f_max) != TALVO_STATUS_OK) {
        return kBad;
    }
    return TALVO_STATUS_OK;
}

talvo_status read_prompts(const gguf_context* g, Hparams& hp) {
    bool present = false;
    if (opt_u32(g, "stt.parakeet.prompt.num_prompts", hp.num_prompts, &present) !=
        TALVO_STATUS_OK) {
        return kBad;
    }
    // An absent or zero prompt count means no prompt head and nothing else is read.
    if (!present || hp.num_prompts < 1) return TALVO_STATUS_OK;
    hp.has_prompt = true;
    if (gguf_require_int(g, "stt.parakeet.prompt.hidden", kLogName, hp.prompt_hidden) !=
            TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.parakeet.prompt.field", kLogName, hp.prompt_field) !=
            TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.parakeet.prompt.activation", kLogName, hp.prompt_activation) !=
            TALVO_STATUS_OK) {
        return kBad;
    }
    // Both dictionary arrays are required once prompts exist: 0 means absent, 2 means wrong type.
    int rc = gguf_get_str_array(g, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales);
    if (rc == 0) {
        return log_error_status(
            kBad,
            "%s: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0",
            kLogName);
    }
    if (rc == 2) {
        return log_error_status(
            kBad,
            "%s: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)",
            kLogName);
    }
    rc = gguf_get_i32_array(g, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices);
    if (rc == 0) {
        return log_error_status(
            kBad,
            "%s: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0",
            kLogName);
    }
    if (rc == 2) {
        return log_error_status(
            kBad,
            "%s: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)",
            kLogName);
    }
    // Locale i maps to index i, so the lists must be the same length.
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        return log_error_status(
            kBad, "%s: prompt dictionary locales/indices length mismatch (%zu vs %zu)", kLogName,
            hp.prompt_locales.size(), hp.prompt_indices.size());
    }
    // -1 is set first so an absent auto id means none; prompt_id_for_language then falls back to
    // the first dictionary index.
    hp.prompt_auto_id = -1;
    if (opt_u32(g, "stt.parakeet.prompt.auto_id", hp.prompt_auto_id, nullptr) != TALVO_STATUS_OK) {
        return kBad;
    }
    if (hp.prompt_activation != "relu") {
        return log_error_status(
            kBad, "%s: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
            kLogName, hp.prompt_activation.c_str());
    }
    if (hp.prompt_hidden <= 0) {
        return log_error_status(kBad, "%s: prompt.hidden must be > 0 (got %d)", kLogName,
                                hp.prompt_hidden);
    }
    for (int32_t idx : hp.prompt_indices) {
        if (idx < 0 || idx >= hp.num_prompts) {
            return log_error_status(kBad, "%s: prompt dictionary index %d out of range [0, %d)",
                                    kLogName, idx, hp.num_prompts);
        }
    }
    // Only the upper bound is checked because -1 stands for no auto prompt.
    if (hp.prompt_auto_id >= hp.num_prompts) {
        return log_error_status(kBad, "%s: prompt.auto_id %d out of range [0, %d)", kLogName,
                                hp.prompt_auto_id, hp.num_prompts);
    }
    return TALVO_STATUS_OK;
}

talvo_status read_vad(const gguf_context* g, Hparams& hp) {
    // The presence of the hidden-size key alone turns the VAD head on; every other VAD and
    // segmenter key is then required.
    if (!has_key(g, "stt.parakeet.vad.hidden")) return TALVO_STATUS_OK;
    hp.has_vad_head = true;
    std::string activation;
    if (gguf_require_int(g, "stt.parakeet.vad.hidden", kLogName, hp.vad_hidden) !=
            TALVO_STATUS_OK ||
        gguf_require_int(g, "stt.parakeet.vad.context_kernel", kLogName, hp.vad_context_kernel) !=
            TALVO_STATUS_OK ||
        gguf_require_str(g, "stt.parakeet.vad.activation", kLogName, activation) !=
            TALVO_STATUS_OK) {
        return kBad;
    }
    struct F32Key {
        const char* key;
        float* field;
    };
    const F32Key floats[] = {
        {"stt.parakeet.vad.speech_threshold", &hp.speech_threshold},
        {"stt.parakeet.vad.min_speech_seconds", &hp.min_speech_seconds},
        {"stt.parakeet.vad.min_gap_seconds", &hp.min_gap_seconds},
        {"stt.parakeet.segmenter.max_segment_seconds", &hp.max_segment_seconds},
        {"stt.parakeet.segmenter.min_segment_seconds", &hp.min_segment_seconds},
        {"stt.parakeet.segmenter.min_pause_seconds", &hp.min_pause_seconds},
        {"stt.parakeet.segmenter.scan_block_seconds", &hp.scan_block_seconds},
    };
    for (const F32Key& k : floats) {
        if (gguf_require_f32(g, k.key, kLogName, *k.field) != TALVO_STATUS_OK) return kBad;
    }
    // The context kernel must be odd (5 passes, 4 fails), the segment maximum must exceed the
    // minimum, and a scan block must hold at least one maximal segment.
    const bool ok = activation == "silu" && hp.vad_hidden > 0 && hp.vad_context_kernel > 0 &&
                    hp.vad_context_kernel % 2 == 1 &&
                    hp.max_segment_seconds > hp.min_segment_seconds &&
                    hp.scan_block_seconds >= hp.max_segment_seconds;
    if (!ok) {
        return log_error_status(
            kBad, "%s: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
            kLogName, activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    }
    return TALVO_STATUS_OK;
}

talvo_status read_speaker_kernels(const gguf_context* g, Hparams& hp) {
    const char* key = "stt.parakeet.encoder.spk_kernel_layers";
    // An absent list means no speaker kernels; an empty list is accepted the same way.
    const int rc = gguf_get_i32_array(g, key, hp.spk_kernel_layers);
    if (rc == 0) return TALVO_STATUS_OK;
    if (rc == 2)
        return log_error_status(kBad, "%s: %s has wrong type (expected int32 array)", kLogName,
                                key);
    if (hp.spk_kernel_layers.empty()) return TALVO_STATUS_OK;
    hp.has_spk_kernels = true;
    if (gguf_require_str(g, "stt.parakeet.encoder.spk_kernel_type", kLogName, hp.spk_kernel_type) !=
        TALVO_STATUS_OK) {
        return kBad;
    }
    if (hp.spk_kernel_type != "ff") {
        return log_error_status(
            kBad, "%s: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", kLogName,
            hp.spk_kernel_type.c_str());
    }
    // The background kernel flag defaults to its current value.
    if (gguf_optional_flag(g, "stt.parakeet.encoder.add_bg_spk_kernel", kLogName,
                           hp.add_bg_spk_kernel, hp.add_bg_spk_kernel) != TALVO_STATUS_OK) {
        return kBad;
    }
    // Only layer-0 injection exists in the encoder, so any other layer index is refused.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            return log_error_status(
                kBad,
                "%s: spk_kernel_layers entry %d unsupported (only layer-0 injection "
                "implemented)",
                kLogName, layer);
        }
    }
    return TALVO_STATUS_OK;
}

// Sizes the front end, the stream chunks and the stream caches allocate by,
// where no tensor fixes them (negative context values mean "unset").
talvo_status check_size_ceilings(const Hparams& hp) {
    // The lower bound for context values is the int32 minimum, so the negative "unset" values pass
    // while positive ones are capped.
    constexpr int64_t kAny = std::numeric_limits<int32_t>::min();
    const struct {
        const char* key;
        int64_t value, lo, hi;
    } sizes[] = {
        {"stt.frontend.num_mels", hp.num_mels, 1, kMaxMelBands},
        {"stt.frontend.n_fft", hp.n_fft, 1, kMaxFftLength},
        {"stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor, 1, 64},
        {"stt.parakeet.encoder.att_context_left", hp.att_context_left, kAny, kMaxContextFrames},
        {"stt.parakeet.encoder.att_context_right", hp.att_context_right, kAny, kMaxContextFrames},
        {"stt.parakeet.encoder.conv_context_left", hp.conv_context_left, kAny, kMaxContextFrames},
        {"stt.parakeet.encoder.conv_context_right", hp.conv_context_right, kAny, kMaxContextFrames},
        {"stt.parakeet.encoder.streaming.pre_encode_cache_size", hp.pre_encode_cache_size, kAny,
         kMaxContextFrames},
        {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", hp.drop_extra_pre_encoded, kAny,
         kMaxContextFrames},
        {"stt.parakeet.encoder.streaming.sampling_frames_first", hp.sampling_frames_first, kAny,
         kMaxContextFrames},
    };
    // The first value outside its bounds ends the check with its status.
    for (const auto& k : sizes) {
        const talvo_status st = check_size_key(kLogName, k.key, k.value, k.lo, k.hi);
        if (st != TALVO_STATUS_OK) return st;
    }
    for (const auto& pair : hp.att_context_size_choices) {
        // Each pair is checked by its larger side, so (70, 13) is checked as 70.
        const talvo_status st =
            check_size_key(kLogName, "stt.parakeet.encoder.att_context_size_choices",
                           std::max<int64_t>(pair.first, pair.second), kAny, kMaxContextFrames);
        if (st != TALVO_STATUS_OK) return st;
    }
    const struct {
        const char* key;
        const std::vector<int32_t>& values;
    } menus[] = {
        {"stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices},
        {"stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices},
        {"stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices},
    };
    for (const auto& m : menus) {
        // Every entry of every chunk menu gets the same cap as the context sizes.
        for (int32_t v : m.values) {
            const talvo_status st = check_size_key(kLogName, m.key, v, kAny, kMaxContextFrames);
            if (st != TALVO_STATUS_OK) return st;
        }
    }
    return TALVO_STATUS_OK;
}

talvo_status final_checks(const Hparams& hp) {
    // All structural sizes must be at least 1 before any divisibility or shape arithmetic uses
    // them.
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return log_error_status(kBad, "%s: encoder hparams must be positive", kLogName);
    }
    // Attention heads split d_model evenly; D = 1024 with 8 heads gives 128 per head.
    if (hp.d_model % hp.n_heads != 0) {
        return log_error_status(kBad, "%s: encoder d_model (%d) not divisible by n_heads (%d)",
                                kLogName, hp.d_model, hp.n_heads);
    }
    // The convolution module's padding must give back T frames; ggml aborts on
    // the residual add otherwise.
    const bool symmetric = hp.conv_context_left < 0 || hp.conv_context_right < 0;
    // Symmetric padding puts (K - 1) / 2 frames on each side, so K = 9 pads 4 and 4 and keeps T
    // frames, while K = 8 would lose one.
    if (symmetric && hp.conv_kernel % 2 == 0) {
        return log_error_status(
            kBad, "%s: conv_kernel (%d) must be odd with symmetric convolution padding", kLogName,
            hp.conv_kernel);
    }
    // Explicit sides must sum to K - 1; K = 9 with left 8 and right 0 is a causal layout. The
    // int64 casts keep the sum from overflowing.
    if (!symmetric &&
        int64_t(hp.conv_context_left) + hp.conv_context_right != int64_t(hp.conv_kernel) - 1) {
        return log_error_status(kBad,
                                "%s: conv_context_left + conv_context_right (%d + %d) must equal "
                                "conv_kernel - 1 (%d)",
                                kLogName, hp.conv_context_left, hp.conv_context_right,
                                hp.conv_kernel - 1);
    }
    if (hp.head_kind != HEAD_CTC) {
        // The predictor vocabulary needs at least 2 entries.
        if (hp.predictor_hidden < 1 || hp.predictor_layers < 1 || hp.predictor_vocab < 2) {
            return log_error_status(kBad, "%s: predictor hparams must be positive", kLogName);
        }
        if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0) {
            return log_error_status(kBad, "%s: joint hparams invalid", kLogName);
        }
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" &&
            hp.joint_activation != "tanh") {
            return log_error_status(
                kBad,
                "%s: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are "
                "implemented)",
                kLogName, hp.joint_activation.c_str());
        }
        // A plain RNN-T joint has no duration outputs, so extra outputs must be 0.
        if (hp.head_kind == HEAD_RNNT && hp.joint_extra_outputs != 0) {
            return log_error_status(
                kBad, "%s: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", kLogName,
                hp.joint_extra_outputs);
        }
        if (hp.head_kind == HEAD_TDT) {
            if (hp.tdt_durations.empty()) {
                return log_error_status(
                    kBad, "%s: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)",
                    kLogName);
            }
            // Each duration has one extra joint output: durations {0, 1, 2, 3, 4} need
            // num_extra_outputs = 5.
            if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_extra_outputs)) {
                return log_error_status(kBad,
                                        "%s: stt.parakeet.tdt.durations length (%zu) must equal "
                                        "joint.num_extra_outputs (%d)",
                                        kLogName, hp.tdt_durations.size(), hp.joint_extra_outputs);
            }
            for (int32_t d : hp.tdt_durations) {
                if (d < 0) {
                    return log_error_status(
                        kBad, "%s: stt.parakeet.tdt.durations contains negative value %d", kLogName,
                        d);
                }
            }
            if (hp.max_symbols < 0) {
                return log_error_status(kBad,
                                        "%s: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)",
                                        kLogName, hp.max_symbols);
            }
        }
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 ||
        hp.hop_length < 1) {
        return log_error_status(kBad, "%s: frontend dimensions must be positive", kLogName);
    }
    if (hp.win_length > hp.n_fft) {
        return log_error_status(kBad, "%s: frontend win_length (%d) > n_fft (%d)", kLogName,
                                hp.win_length, hp.n_fft);
    }
    // The test is written negated so a NaN bound also fails.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
        return log_error_status(kBad, "%s: frontend mel band invalid: f_min=%f f_max=%f", kLogName,
                                static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
    }
    // Negated for the same reason: a NaN dither is refused.
    if (!(hp.dither >= 0.0f)) {
        return log_error_status(kBad, "%s: frontend dither must be >= 0 (got %f)", kLogName,
                                static_cast<double>(hp.dither));
    }
    if (hp.frontend_type != "mel") {
        return log_error_status(kBad, "%s: unsupported frontend type \"%s\" (only \"mel\")",
                                kLogName, hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return log_error_status(
            kBad, "%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)", kLogName,
            hp.window.c_str());
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        return log_error_status(
            kBad,
            "%s: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
            "implemented)",
            kLogName, hp.normalize.c_str());
    }
    // The front end's radix-2 FFT needs a power-of-two length such as 512.
    if (!is_pow2(hp.n_fft)) {
        return log_error_status(
            kBad, "%s: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)",
            kLogName, hp.n_fft);
    }
    // Size ceilings run last, after every value has passed the shape rules above.
    return check_size_ceilings(hp);
}

// ---- tensor binding --------------------------------------------------------

const ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
// Convolution weights may be F32 or F16, matrices may also be BF16 or quantized, and every bias,
// norm and bias vector must be F32 (kF32Types).
const ggml_type kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
const ggml_type kF32Types[] = {GGML_TYPE_F32};

enum class Kind { Conv, Matrix, F32 };

// A Binder binds tensors by prefix plus name with a sticky failure flag, so a run of calls can be
// checked once through failed().
class Binder {
public:
    Binder(ggml_context* ctx, const char* prefix, const char* log_name,
           const char* missing_format = nullptr)
        : ctx_(ctx), prefix_(prefix), log_name_(log_name), missing_format_(missing_format) {}

    // Binds `slot` to prefix + name; false after the first failure (later
    // calls do nothing).
    bool operator()(ggml_tensor*& slot, const std::string& name, Kind kind,
                    std::initializer_list<int64_t> ne) {
        if (failed_) return false;
        const ggml_type* types = kF32Types;
        size_t n = 1;
        // The kind picks the list of accepted types; F32 is the fallback.
        if (kind == Kind::Conv) {
            types = kConvTypes;
            n = std::size(kConvTypes);
        } else if (kind == Kind::Matrix) {
            types = kMatrixTypes;
            n = std::size(kMatrixTypes);
        }
        const std::string full = prefix_ + name;
        // With a missing-format string, an absent tensor is logged through that printf format,
        // whose one argument is the full name, instead of going to check_tensors.
        if (missing_format_ != nullptr && ggml_get_tensor(ctx_, full.c_str()) == nullptr) {
            log_printf(TALVO_LOG_ERROR, missing_format_, full.c_str());
            failed_ = true;
            return false;
        }
        // check_tensors receives the accepted types and expected shape; a null result marks the
        // binder failed.
        slot = check_tensors(ctx_, full.c_str(), types, n, ne.begin(), ne.size(), log_name_);
        failed_ = slot == nullptr;
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    ggml_context* ctx_;
    std::string prefix_;
    const char* log_name_;
    const char* missing_format_;
    bool failed_ = false;
};

// Every bind is issued in order; after the first failure the binder ignores the rest, so only the
// final failed() matters.
bool bind_layer(Binder& bind, const Hparams& hp, int il, LayerTensors& l) {
    const int64_t D = hp.d_model, H = hp.n_heads, F = hp.d_ff, K = hp.conv_kernel;
    const std::string p = "enc.blocks." + std::to_string(il) + ".";
    const Kind M = Kind::Matrix, C = Kind::Conv, V = Kind::F32;
    bind(l.norm_ff1_w, p + "norm_ff1.weight", V, {D});
    bind(l.norm_ff1_b, p + "norm_ff1.bias", V, {D});
    bind(l.ff1_w1, p + "ff1.linear1.weight", M, {D, F});
    bind(l.ff1_w2, p + "ff1.linear2.weight", M, {F, D});
    bind(l.norm_attn_w, p + "norm_attn.weight", V, {D});
    bind(l.norm_attn_b, p + "norm_attn.bias", V, {D});
    bind(l.q_w, p + "attn.linear_q.weight", M, {D, D});
    bind(l.k_w, p + "attn.linear_k.weight", M, {D, D});
    bind(l.v_w, p + "attn.linear_v.weight", M, {D, D});
    bind(l.out_w, p + "attn.linear_out.weight", M, {D, D});
    bind(l.pos_w, p + "attn.linear_pos.weight", M, {D, D});
    // The positional biases are stored per head as [D / H, H].
    bind(l.pos_bias_u, p + "attn.pos_bias_u", V, {D / H, H});
    bind(l.pos_bias_v, p + "attn.pos_bias_v", V, {D / H, H});
    bind(l.norm_conv_w, p + "norm_conv.weight", V, {D});
    bind(l.norm_conv_b, p + "norm_conv.bias", V, {D});
    bind(l.pw1_w, p + "conv.pointwise1.weight", C, {1, D, 2 * D});
    bind(l.dw_w, p + "conv.depthwise.weight", C, {K, 1, D});
    bind(l.pw2_w, p + "conv.pointwise2.weight", C, {1, D, D});
    bind(l.bn_w, p + "conv.bn.weight", V, {D});
    bind(l.bn_b, p + "conv.bn.bias", V, {D});
    // Only batch norm has running statistics; layer norm binds just the weight and bias.
    if (hp.conv_norm_type == CONV_NORM_BATCH) {
        bind(l.bn_mean, p + "conv.bn.running_mean", V, {D});
        bind(l.bn_var, p + "conv.bn.running_var", V, {D});
    }
    bind(l.norm_ff2_w, p + "norm_ff2.weight", V, {D});
    bind(l.norm_ff2_b, p + "norm_ff2.bias", V, {D});
    bind(l.ff2_w1, p + "ff2.linear1.weight", M, {D, F});
    bind(l.ff2_w2, p + "ff2.linear2.weight", M, {F, D});
    bind(l.norm_out_w, p + "norm_out.weight", V, {D});
    bind(l.norm_out_b, p + "norm_out.bias", V, {D});
    // Linear and convolution biases exist only when the model was built with use_bias.
    if (hp.use_bias) {
        bind(l.ff1_b1, p + "ff1.linear1.bias", V, {F});
        bind(l.ff1_b2, p + "ff1.linear2.bias", V, {D});
        bind(l.q_b, p + "attn.linear_q.bias", V, {D});
        bind(l.k_b, p + "attn.linear_k.bias", V, {D});
        bind(l.v_b, p + "attn.linear_v.bias", V, {D});
        bind(l.out_b, p + "attn.linear_out.bias", V, {D});
        bind(l.pw1_b, p + "conv.pointwise1.bias", V, {2 * D});
        bind(l.dw_b, p + "conv.depthwise.bias", V, {D});
        bind(l.pw2_b, p + "conv.pointwise2.bias", V, {D});
        bind(l.ff2_b1, p + "ff2.linear1.bias", V, {F});
        bind(l.ff2_b2, p + "ff2.linear2.bias", V, {D});
    }
    return !bind.failed();
}

}  // namespace

// Frequency bins after three stride-2 stages: 80 mels give 40, 20, 10 with (x - 1) / 2 + 1, and
// 41, 21, 11 with x / 2 + 1 under chunked_limited attention. The result sizes the pre-encode
// output projection.
int32_t subsampled_freq_bins(const Hparams& hp) {
    int64_t x = hp.num_mels;
    for (int i = 0; i < 3; ++i) {
        x = hp.att_context_style == ATT_CHUNKED_LIMITED ? x / 2 + 1 : (x - 1) / 2 + 1;
    }
    return static_cast<int32_t>(x);
}

talvo_status read_int_list(const gguf_context* gguf, const char* key, std::vector<int32_t>& out) {
    const int rc = gguf_get_i32_array(gguf, key, out);
    // An absent key clears the list; only a wrong type is an error.
    if (rc == 0) {
        out.clear();
    } else if (rc == 2) {
        return log_error_status(kBad, "%s: %s has wrong type (expected int32 array)", kLogName,
                                key);
    }
    return TALVO_STATUS_OK;
}

talvo_status read_hparams(const gguf_context* gguf, Hparams& hp) {
    // The sections are read in order and the first failure is returned.
    if (gguf == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    talvo_status st = read_encoder(gguf, hp);
    if (st == TALVO_STATUS_OK) st = read_head(gguf, hp);
    if (st == TALVO_STATUS_OK) st = read_frontend(gguf, hp);
    if (st == TALVO_STATUS_OK) st = read_prompts(gguf, hp);
    if (st != TALVO_STATUS_OK) return st;

    std::string masking, budget;
    if (gguf_optional_str(gguf, "stt.parakeet.encoder.length_masking", kLogName, "none", masking) !=
        TALVO_STATUS_OK) {
        return kBad;
    }
    // Length masking is either "none" or "kestrel"; a missing key means none.
    if (masking != "none" && masking != "kestrel") {
        return log_error_status(kBad, "%s: unsupported encoder.length_masking \"%s\"", kLogName,
                                masking.c_str());
    }
    hp.kestrel_masking = masking == "kestrel";
    if (gguf_optional_str(gguf, "stt.parakeet.tdt.symbol_budget", kLogName, "per_frame", budget) !=
        TALVO_STATUS_OK) {
        return kBad;
    }
    // The symbol budget is either per frame (default) or global.
    if (budget != "per_frame" && budget != "global") {
        return log_error_status(kBad, "%s: unsupported tdt.symbol_budget \"%s\"", kLogName,
                                budget.c_str());
    }
    hp.global_symbol_budget = budget == "global";

    st = read_vad(gguf, hp);
    if (st != TALVO_STATUS_OK) return st;
    // Kestrel masking and the VAD head are refused for any chunked attention style.
    if ((hp.kestrel_masking || hp.has_vad_head) && hp.att_context_style != ATT_REGULAR) {
        return log_error_status(kBad, "%s: kestrel masking / VAD head require regular attention",
                                kLogName);
    }
    // A global symbol budget applies only to TDT decoding.
    if (hp.global_symbol_budget && hp.head_kind != HEAD_TDT) {
        return log_error_status(kBad, "%s: tdt.symbol_budget=global requires a TDT head", kLogName);
    }
    st = read_speaker_kernels(gguf, hp);
    if (st != TALVO_STATUS_OK) return st;
    // Cross-field checks run once every section has been read.
    return final_checks(hp);
}

// The prefix is prepended to every encoder tensor name, so the same layout can be bound under
// another prefix; an optional missing-format string gives its own error for absent tensors.
talvo_status bind_encoder_tensors(ggml_context* weights, const Hparams& hp, const char* prefix,
                                  const char* log_name, Weights& w, const char* missing_format) {
    if (weights == nullptr || prefix == nullptr || log_name == nullptr) {
        return TALVO_STATUS_INVALID_ARGUMENT;
    }
    Binder bind(weights, prefix, log_name, missing_format);
    const int64_t D = hp.d_model, C = hp.subsampling_channels;
    // The pre-encode output projection takes C channels times Fo bins, e.g. 256 x 10 = 2560
    // inputs.
    const int64_t Fo = subsampled_freq_bins(hp);
    const Kind M = Kind::Matrix, Cv = Kind::Conv, V = Kind::F32;

    // The stride-2 3x3 convolutions (0, 2, 5) take one input channel each, and the 1x1
    // convolutions (3, 6) mix C channels.
    bind(w.pre_conv0_w, "enc.pre_encode.conv.0.weight", Cv, {3, 3, 1, C});
    bind(w.pre_conv0_b, "enc.pre_encode.conv.0.bias", V, {C});
    bind(w.pre_conv2_w, "enc.pre_encode.conv.2.weight", Cv, {3, 3, 1, C});
    bind(w.pre_conv2_b, "enc.pre_encode.conv.2.bias", V, {C});
    bind(w.pre_conv3_w, "enc.pre_encode.conv.3.weight", Cv, {1, 1, C, C});
    bind(w.pre_conv3_b, "enc.pre_encode.conv.3.bias", V, {C});
    bind(w.pre_conv5_w, "enc.pre_encode.conv.5.weight", Cv, {3, 3, 1, C});
    bind(w.pre_conv5_b, "enc.pre_encode.conv.5.bias", V, {C});
    bind(w.pre_conv6_w, "enc.pre_encode.conv.6.weight", Cv, {1, 1, C, C});
    bind(w.pre_conv6_b, "enc.pre_encode.conv.6.bias", V, {C});
    bind(w.pre_out_w, "enc.pre_encode.out.weight", M, {C * Fo, D});
    bind(w.pre_out_b, "enc.pre_encode.out.bias", V, {D});
    // Pre-encode failures stop before any layer is bound.
    if (bind.failed()) return kBad;

    // Grown layer by layer so a huge layer count cannot reserve memory up front.
    w.layers.clear();
    for (int il = 0; il < hp.n_layers; ++il) {
        w.layers.emplace_back();
        if (!bind_layer(bind, hp, il, w.layers.back())) return kBad;
    }
    return TALVO_STATUS_OK;
}

talvo_status bind_tensors(ggml_context* weights, Hparams& hp, Weights& w) {
    if (weights == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;
    // The weights are reset first so nothing from an earlier bind survives.
    w = Weights{};
    const talvo_status st = bind_encoder_tensors(weights, hp, "", kLogName, w);
    if (st != TALVO_STATUS_OK) return st;
    Binder bind(weights, "", kLogName);
    const int64_t D = hp.d_model;
    const Kind M = Kind::Matrix, Cv = Kind::Conv, V = Kind::F32;

    if (hp.head_kind == HEAD_CTC) {
        // The CTC class count is read from the tensor itself, so the shape checked below matches
        // whatever vocabulary the file holds.
        ggml_tensor* t = ggml_get_tensor(weights, "head.ctc.weight");
        if (t == nullptr)
            return log_error_status(kBad, "%s: missing tensor \"head.ctc.weight\"", kLogName);
        const int64_t classes = t->ne[2];
        if (classes <= 1) {
            return log_error_status(kBad, "%s: head.ctc.weight vocab+1 (=%lld) must be > 1",
                                    kLogName, static_cast<long long>(classes));
        }
        bind(w.ctc_w, "head.ctc.weight", M, {1, D, classes});
        bind(w.ctc_b, "head.ctc.bias", V, {classes});
        if (bind.failed()) return kBad;
        // The size is checked against int32 only after the bind passed.
        if (classes > INT32_MAX)
            return log_error_status(kBad, "%s: head.ctc.weight too large", kLogName);
        hp.ctc_classes = static_cast<int32_t>(classes);
    } else {
        const int64_t P = hp.predictor_hidden, Vp = hp.predictor_vocab, J = hp.joint_hidden;
        const int64_t E = hp.joint_extra_outputs;
        bind(w.pred_embed, "pred.embed.weight", M, {P, Vp});
        // The loop also stops as soon as a bind fails, so pred_layers may end shorter than
        // predictor_layers before the failure return.
        for (int il = 0; il < hp.predictor_layers && !bind.failed(); ++il) {
            const std::string p = "pred.lstm." + std::to_string(il) + ".";
            w.pred_layers.emplace_back();
            PredictorLayer& l = w.pred_layers.back();
            // Input and hidden weights give 4P rows for the LSTM gates; P = 640 gives 2560.
            bind(l.wx, p + "Wx", M, {P, 4 * P});
            bind(l.wh, p + "Wh", M, {P, 4 * P});
            bind(l.bias, p + "bias", V, {4 * P});
        }
        bind(w.joint_enc_w, "joint.enc.weight", M, {D, J});
        bind(w.joint_enc_b, "joint.enc.bias", V, {J});
        bind(w.joint_pred_w, "joint.pred.weight", M, {P, J});
        bind(w.joint_pred_b, "joint.pred.bias", V, {J});
        // The joint output covers the vocabulary plus the duration outputs: vocabulary 1025 with 5
        // durations gives 1030.
        bind(w.joint_out_w, "joint.out.weight", M, {J, Vp + E});
        bind(w.joint_out_b, "joint.out.bias", V, {Vp + E});
        if (bind.failed()) return kBad;
    }

    if (hp.has_prompt) {
        const int64_t Np = hp.num_prompts, Hp = hp.prompt_hidden;
        // The prompt MLP takes the encoder width plus one-hot prompt inputs, D + num_prompts.
        bind(w.prompt_w0, "prompt.mlp.0.weight", M, {D + Np, Hp});
        bind(w.prompt_b0, "prompt.mlp.0.bias", V, {Hp});
        bind(w.prompt_w2, "prompt.mlp.2.weight", M, {Hp, D});
        bind(w.prompt_b2, "prompt.mlp.2.bias", V, {D});
        if (bind.failed()) return kBad;
    }

    if (hp.has_spk_kernels) {
        // One kernel per listed layer; read_speaker_kernels already limited these to layer 0.
        for (int32_t layer : hp.spk_kernel_layers) {
            const std::string n = std::to_string(layer);
            w.spk_kernels.emplace_back();
            SpeakerKernel& k = w.spk_kernels.back();
            k.layer = layer;
            k.background = hp.add_bg_spk_kernel;
            bind(k.w0, "enc.spk_kernel." + n + ".0.weight", M, {D, D});
            bind(k.b0, "enc.spk_kernel." + n + ".0.bias", V, {D});
            bind(k.w3, "enc.spk_kernel." + n + ".3.weight", M, {D, D});
            bind(k.b3, "enc.spk_kernel." + n + ".3.bias", V, {D});
            // Background kernel tensors are bound only when add_bg_spk_kernel was set.
            if (k.background) {
                bind(k.bg_w0, "enc.bg_spk_kernel." + n + ".0.weight", M, {D, D});
                bind(k.bg_b0, "enc.bg_spk_kernel." + n + ".0.bias", V, {D});
                bind(k.bg_w3, "enc.bg_spk_kernel." + n + ".3.weight", M, {D, D});
                bind(k.bg_b3, "enc.bg_spk_kernel." + n + ".3.bias", V, {D});
            }
            if (bind.failed()) return kBad;
        }
    }

    if (hp.has_vad_head) {
        const int64_t Hv = hp.vad_hidden, Kv = hp.vad_context_kernel;
        // The VAD head is three 1-D convolutions: a pointwise projection D to Hv, a Kv-wide
        // context convolution, and a pointwise output to one channel.
        bind(w.vad_proj_w, "vad.proj.weight", Cv, {1, D, Hv});
        bind(w.vad_proj_b, "vad.proj.bias", V, {Hv});
        bind(w.vad_ctx_w, "vad.ctx.weight", Cv, {Kv, Hv, Hv});
        bind(w.vad_ctx_b, "vad.ctx.bias", V, {Hv});
        bind(w.vad_out_w, "vad.out.weight", Cv, {1, Hv, 1});
        bind(w.vad_out_b, "vad.out.bias", V, {1});
        if (bind.failed()) return kBad;
    }
    return TALVO_STATUS_OK;
}

}  // namespace talvo::parakeet
