// sortformer streaming configuration: model defaults, presets, environment
// overrides and the "SFDR" diarize extension.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "arch/sortformer/sortformer.h"

namespace talvo::sortformer {
namespace {

void apply_preset(const SortformerStreamPreset& p, StreamConfig& c) {
    c.chunk_len = p.chunk_len;
    c.right_context = p.right_context;
    c.fifo_len = p.fifo_len;
    c.spkcache_update_period = p.spkcache_update_period;
    c.spkcache_len = p.spkcache_len;
}

const SortformerStreamPreset* preset_named(const char* name) {
    for (const SortformerStreamPreset& p : kStreamPresets) {
        if (std::strcmp(p.name, name) == 0) return &p;
    }
    return nullptr;
}

// Set, non-empty, and at least one character parsed (strtol rules).
void override_field(const char* var, int32_t& field) {
    const char* v = std::getenv(var);
    if (v == nullptr || v[0] == '\0') return;
    char* end = nullptr;
    const long parsed = std::strtol(v, &end, 10);
    if (end == v) return;
    field = static_cast<int32_t>(parsed);
}

int32_t or_188(int32_t v) { return v <= 0 ? 188 : v; }

}  // namespace

// Each step below overwrites the one before it: model defaults, then the preset chosen by index,
// then the preset named in the environment, then the per-field environment variables.
StreamConfig resolve_stream_config(const SortformerCore& core, uint32_t preset_index) {
    const SortformerHparams& hp = core.hparams;
    StreamConfig c;
    c.chunk_len = or_188(hp.stream_chunk_len);
    c.left_context = 1;
    c.right_context = 1;
    // fifo_len gets no fallback, so a model value of 0 sends each chunk's core frames straight
    // past the FIFO into the cache.
    c.fifo_len = hp.stream_fifo_len;
    c.spkcache_len = or_188(hp.stream_spkcache_len);
    c.spkcache_update_period = or_188(hp.stream_spkcache_update_period);
    c.sil_frames_per_spk = 3;
    c.sil_threshold = 0.2f;
    c.pred_score_threshold = 0.25f;
    c.scores_boost_latest = 0.05f;
    c.strong_boost_rate = 0.75f;
    c.weak_boost_rate = 1.5f;
    c.min_pos_scores_rate = 0.5f;
    // Serves as the marker for unfilled slots in compress_speaker_cache, so S times the number of
    // cache rows must stay below it.
    c.max_index = 99999;
    c.first_chunk_frames = 0;
    c.later_left_frames = 0;
    c.drop_encoded_frames = 0;

    // Index 0 keeps the model defaults. The "small" entry can only be selected by name through the
    // environment.
    if (preset_index >= 1 && preset_index <= 3) {
        const SortformerStreamPreset* p = preset_named(kStreamPresets[preset_index - 1].name);
        if (p != nullptr) apply_preset(*p, c);
    }
    // An unknown preset name is silently ignored and leaves the configuration as it was.
    const char* env_preset = std::getenv("TALVO_SORTFORMER_STREAM_PRESET");
    if (env_preset != nullptr && env_preset[0] != '\0') {
        const SortformerStreamPreset* p = preset_named(env_preset);
        if (p != nullptr) apply_preset(*p, c);
    }
    // Negative values pass through here. stream_step rejects them afterwards.
    override_field("TALVO_SORTFORMER_STREAM_CHUNK_LEN", c.chunk_len);
    override_field("TALVO_SORTFORMER_STREAM_FIFO_LEN", c.fifo_len);
    override_field("TALVO_SORTFORMER_STREAM_SPKCACHE_LEN", c.spkcache_len);
    override_field("TALVO_SORTFORMER_STREAM_UPDATE_PERIOD", c.spkcache_update_period);
    override_field("TALVO_SORTFORMER_STREAM_RC", c.right_context);
    override_field("TALVO_SORTFORMER_STREAM_LC", c.left_context);
    return c;
}

bool accepts_ext_kind(const talvo_model* model, int slot, uint32_t kind) {
    return model != nullptr && slot == TALVO_EXT_SLOT_DIARIZE &&
           kind == TALVO_EXT_SORTFORMER_DIARIZE;
}

talvo_status check_ext(const DiarizeParams* params) {
    if (params == nullptr || params->extension == nullptr) return TALVO_STATUS_OK;
    const talvo_status st =
        talvo_ext_check(params->extension, TALVO_EXT_SORTFORMER_DIARIZE, sizeof(DiarizeExtension));
    if (st != TALVO_STATUS_OK) return st;
    DiarizeExtension ext;
    std::memcpy(&ext, params->extension, sizeof ext);
    // The unsigned cast rejects negative presets together with those above 3, so presets 0 through
    // 3 are accepted.
    if (static_cast<uint32_t>(ext.preset) > 3) return TALVO_STATUS_INVALID_ARGUMENT;
    return TALVO_STATUS_OK;
}

}  // namespace talvo::sortformer

namespace talvo {

bool read_multitalker_ref_bg_compat() {
    // The static local is initialised once. Only the variable's existence is tested, so an empty
    // value also turns the flag on.
    static const bool flag = std::getenv("TALVO_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return flag;
}

}  // namespace talvo
