// The model base class every family derives from, and its capability block.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "talvo.h"

namespace talvo {
class Tokenizer;
struct ArchDescriptor;

// Decoder sizing figures that decoder families fill at load for their own
// budgets and messages. The core reads none of them. Two families of readers
// name the same slots differently:
//
//   field            encoder-decoder families          audio-LLM / granite families
//   valid            first flag byte (1 when filled)   valid (1 when the budget is set)
//   flag2            second flag byte                  (unused, 0)
//   positions        maximum decoder positions         positions
//   prompt_tokens    fixed prompt token count          prompt reserve in tokens
//   output_tokens    minimum generation budget         output reserve in tokens
//   ms_per_frame     encoder frame duration in ms      ms of audio per audio token
//   kv_per_position  KV values per decoder position    KV elements per position
struct DecoderSizing {
    uint8_t valid = 0;
    uint8_t flag2 = 0;
    int32_t positions = 0;
    int32_t prompt_tokens = 0;
    int32_t output_tokens = 0;
    double ms_per_frame = 0.0;
    int64_t kv_per_position = 0;
};

}  // namespace talvo

// What a loaded model can do. Families fill it while loading; the list views
// are set only through talvo::set_model_languages / set_translation_targets so
// they always match the owning lists in talvo_model.
struct talvo_capabilities {
    uint64_t struct_size = 0;  // left 0 inside a model
    int32_t sample_rate = 0;
    int32_t n_languages = 0;
    const char* const* languages = nullptr;  // NULL when empty (= any language)
    int32_t timestamps = 0;  // finest granularity: 0 none, 2 segment, 3 word, 4 token
    uint8_t lang_detect = 0;
    uint8_t translate = 0;
    uint8_t streaming = 0;
    uint8_t realtime = 0;      // set to 1 by voxtral_realtime only; nothing reads it
    int64_t max_audio_ms = 0;  // 0 = no stated limit
    int32_t n_targets = 0;
    const char* const* targets = nullptr;  // NULL when empty (= any target)
    // TALVO_FEATURE_* bits 0x10..0x400. Bits 0x01..0x08 belong to the families
    // (0x08 is set by every family) and no core code reads them.
    uint64_t features = 0;
    talvo::DecoderSizing sizing;
};

// Base of every family's model class. The C API frees models only through the
// virtual destructor; families put their own members after these.
struct talvo_model {
    talvo_model() = default;
    virtual ~talvo_model();
    talvo_model(const talvo_model&) = delete;  // the list views point into this object
    talvo_model& operator=(const talvo_model&) = delete;

    // The family's tokenizer, or NULL when the model has none.
    virtual const talvo::Tokenizer* tokenizer() const { return nullptr; }

    const talvo::ArchDescriptor* descriptor = nullptr;  // static table, never freed
    uint32_t roles = 0;                                 // TALVO_ROLE_* bits
    std::string variant;
    std::map<std::string, std::string> metadata;  // every string-valued GGUF key
    std::string backend_name;                     // primary compute backend
    talvo_capabilities capabilities;
    int64_t load_us = 0;

    // Owning storage behind the capability lists and their C views.
    std::vector<std::string> language_list;
    std::vector<const char*> language_views;
    std::vector<std::string> target_list;
    std::vector<const char*> target_views;
    std::vector<std::string> translation_pairs;  // "src>tgt"
};

namespace talvo {

// Take ownership of the list, rebuild the C view over it and point the
// capability block at it (count 0 and NULL for an empty list). NULL model: no-op.
void set_model_languages(talvo_model* model, std::vector<std::string> languages);
void set_translation_targets(talvo_model* model, std::vector<std::string> targets);
// Pairs have no C view.
void set_translation_pairs(talvo_model* model, std::vector<std::string> pairs);

// An empty pair list (or no model) allows everything; otherwise both codes must
// be non-empty and "source>target" must be one of the pairs, byte for byte.
bool translation_pair_allowed(const talvo_model* model, const char* source, const char* target);
// The same test over any list of "src>tgt" pairs.
bool translation_pair_listed(const std::vector<std::string>& pairs, const char* source,
                             const char* target);

}  // namespace talvo
