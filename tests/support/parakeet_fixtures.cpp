/*
 * Builds the tiny parakeet models, the diarizer and the audio that the run and streaming tests
 * share, and loads them. constant_encoder_model installs a fill callback that overrides chosen
 * tensors by name: the last encoder layer then outputs its norm bias on every frame, and the joint
 * and CTC head read fixed features from it. constant_longform_model and constant_multitalker wrap
 * or extend that model with a VAD head, segmenter keys, streaming keys, speaker kernels and a
 * constant diarizer. load_parakeet_session writes a model to disk, loads it and opens a session
 * into a LoadedParakeet, which frees both when destroyed.
 */
#include "support/parakeet_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace talvo::test {

TinyParakeet constant_encoder_model(const std::string& head, int dur, float b1) {
    TinyParakeet m;
    m.head = head;
    m.seed = 7;
    const int D = m.d_model, J = m.joint_hidden, V = m.vocab();
    const std::string last = "enc.blocks." + std::to_string(m.n_layers - 1) + ".";
    m.fill = [=](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        // A zero norm weight makes the last layer output its bias, (2, b1, 0, ...), whatever its
        // input.
        if (name == last + "norm_out.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (name == last + "norm_out.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
            v[0] = 2.0f;
            v[1] = b1;
        } else if (name == "joint.enc.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            // Identity from encoder feature j to joint unit j for the first J features; the
            // element in row j, column d sits at j * D + d.
            for (int j = 0; j < J; ++j) v[static_cast<size_t>(j * D + j)] = 1.0f;
        } else if (name == "joint.enc.bias" || name == "joint.pred.weight" ||
                   name == "joint.pred.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
        } else if (name == "joint.out.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            // Token "the" reads joint unit 0 and "cat" reads unit 1; every other logit, the blank
            // included, gets weight 0.
            v[static_cast<size_t>(kParakeetThe * J + 0)] = 1.0f;
            v[static_cast<size_t>(kParakeetCat * J + 1)] = 1.0f;
        } else if (name == "joint.out.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
            // Only outputs longer than V carry duration logits; there, duration index dur gets
            // logit 1 and the rest 0. An output of exactly V entries is left all zero.
            if (v.size() > static_cast<size_t>(V)) v[static_cast<size_t>(V + dur)] = 1.0f;
        } else if (name == "head.ctc.weight") {
            std::fill(v.begin(), v.end(), 0.0f);
            v[static_cast<size_t>(kParakeetThe * D + 0)] = 1.0f;
            v[static_cast<size_t>(kParakeetCat * D + 1)] = 1.0f;
        } else if (name == "head.ctc.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
        }
    };
    return m;
}

TinyParakeet constant_longform_model(float vad_bias, float max_seg, float min_seg, float scan_block,
                                     float min_pause) {
    TinyParakeet m = constant_encoder_model("tdt");
    m.vad_head = true;
    // The VAD overrides run after the base fill, on top of the constant encoder.
    const auto base = m.fill;
    m.fill = [base, vad_bias](const std::string& name, const std::vector<int64_t>& shape,
                              std::vector<float>& v) {
        base(name, shape, v);
        if (name == "vad.out.weight") std::fill(v.begin(), v.end(), 0.0f);
        if (name == "vad.out.bias") std::fill(v.begin(), v.end(), vad_bias);
    };
    // This replaces any key editor the base model had; the four segmenter values are in seconds.
    m.edit_keys = [=](GgufBuilder& b) {
        b.f32("stt.parakeet.segmenter.max_segment_seconds", max_seg);
        b.f32("stt.parakeet.segmenter.min_segment_seconds", min_seg);
        b.f32("stt.parakeet.segmenter.scan_block_seconds", scan_block);
        b.f32("stt.parakeet.segmenter.min_pause_seconds", min_pause);
    };
    return m;
}

std::shared_ptr<TinySortformer> constant_diarizer(std::array<float, 4> bias, int32_t frame_hop) {
    auto d = std::make_shared<TinySortformer>();
    d->max_speakers = 4;
    d->frame_hop = frame_hop;
    d->fill = [bias](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "diar.single_spk_head.weight") std::fill(v.begin(), v.end(), 0.0f);
        if (name == "diar.single_spk_head.bias") v.assign(bias.begin(), bias.end());
    };
    return d;
}

void streaming_keys(TinyParakeet& m) {
    m.style = "chunked_limited";
    m.att_left = 4;
    // Right context G - 1 gives attention chunks of G = 2 encoder frames.
    m.att_right = kMultitalkerG - 1;
    m.conv_left = 2;
    m.conv_right = 0;
    // This overwrites m.edit_keys, so any other key edits a model needs must be added after this
    // call.
    m.edit_keys = [](GgufBuilder& b) {
        const std::string s = "stt.parakeet.encoder.streaming.";
        b.i32(s + "sampling_frames_first", kMultitalkerFirst);
        b.i32(s + "pre_encode_cache_size", kMultitalkerCache);
        b.i32(s + "drop_extra_pre_encoded", kMultitalkerDrop);
    };
}

TinyParakeet constant_multitalker(bool kernels, std::array<float, 4> bias) {
    TinyParakeet m = constant_encoder_model("rnnt");
    streaming_keys(m);
    if (kernels) m.spk_layers = {0};
    m.diarizer = constant_diarizer(bias);
    return m;
}

std::vector<float> pcm_noise(int n, uint32_t seed) {
    std::vector<float> pcm(static_cast<size_t>(std::max(n, 0)));
    uint32_t x = seed;
    for (float& s : pcm) {
        // LCG step. x >> 8 keeps 24 bits, dividing by 2^24 maps them into [0, 1), and centring and
        // scaling give [-0.1, 0.1). A negative n yields no samples.
        x = x * 1664525u + 1013904223u;
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    return pcm;
}

LoadedParakeet::~LoadedParakeet() {
    // The session is freed first, since it was opened on the model.
    talvo_session_free(session);
    talvo_model_free(model);
}

int32_t LoadedParakeet::mel_frames(const std::vector<float>& pcm) const {
    std::vector<float> mel;
    int32_t n_mels = 0, T = 0;
    // EXPECT, not ASSERT, so a front-end failure is recorded but T is still returned.
    EXPECT_EQ(pm().frontend->compute(pcm.data(), pcm.size(), mel, n_mels, T), 0);
    return T;
}

void load_parakeet_session(const TinyParakeet& m, const TempDir& dir, LoadedParakeet& out,
                           const std::string& file) {
    // On failure ASSERT returns from this function with out only partly filled, so the caller must
    // check for a fatal failure.
    ASSERT_EQ(talvo_model_load_file(m.write(dir.file(file)).c_str(), nullptr, &out.model),
              TALVO_STATUS_OK);
    talvo_session_params sp;
    talvo_session_params_init(&sp);
    sp.n_threads = 1;
    ASSERT_EQ(talvo_session_init(out.model, &sp, &out.session), TALVO_STATUS_OK);
}

}  // namespace talvo::test
