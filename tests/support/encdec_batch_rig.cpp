/*
 * Builds test audio and tiny random-weight encoder-decoder models, then loads them through the
 * family's own load and init_context entries, under a ScopedDeviceKind when the requested kind is
 * not CPU. run_batch_items and run_single_item call the family's run_batch or run entry, then
 * end_run, and only then read the session's results, reducing each to a BatchItem of status, text
 * and raw text.
 */
#include "support/encdec_batch_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "backend.h"
#include "support/device_kind_seam.h"

namespace talvo::test {

std::vector<float> batch_noise(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

std::vector<std::vector<float>> three_utterances() {
    // Noise, a rising tone and noise bursts: unlike spectrogram shapes.
    std::vector<float> tone(11000), bursts = batch_noise(8000, 13);
    for (size_t i = 0; i < tone.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // Phase is 2π(200 + 3000 t) t at 16 kHz, so the instantaneous frequency 200 + 6000 t
        // climbs from 200 Hz to about 4325 Hz at the last of the 11000 samples (t ≈ 0.69 s).
        tone[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200.0 + 3000.0 * t) * t));
    }
    for (size_t i = 0; i < bursts.size(); ++i) {
        // Odd 1000-sample blocks (1000–1999, 3000–3999, …) are scaled to 1%, leaving four loud and
        // four near-silent blocks.
        if ((i / 1000) % 2 == 1) bursts[i] *= 0.01f;
    }
    return {batch_noise(6000, 11), tone, bursts};
}

namespace {

// Larger encoder weights (norms aside) and stronger cross-attention, so that
// each utterance's frames steer its own tokens.
template <class Tiny>
Tiny random_model() {
    Tiny m;
    m.dec_layers = 2;
    m.scale = 0.6f;
    // Tensors named enc.* without "norm" are tripled, and any name containing "cross_attn" is
    // doubled; a name matching both rules would be scaled by 6.
    m.fill = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name.rfind("enc.", 0) == 0 && name.find("norm") == std::string::npos) {
            for (float& x : v) x *= 3.0f;
        }
        if (name.find("cross_attn") == std::string::npos) return;
        for (float& x : v) x *= 2.0f;
    };
    return m;
}

}  // namespace

TinyCohere random_cohere() { return random_model<TinyCohere>(); }
TinyCanary random_canary() { return random_model<TinyCanary>(); }

LoadedEncDec open_encdec(const TinyCohere& m, const TempDir& dir, const std::string& file,
                         int32_t kind, int32_t n_ctx, int32_t kv_type) {
    LoadedEncDec l;
    // The downcast succeeds only when `m` is really a TinyCanary, and that selects both the writer
    // and the loader.
    const auto* as_canary = dynamic_cast<const TinyCanary*>(&m);
    const bool canary = as_canary != nullptr;
    const std::string path = canary ? as_canary->write(dir.file(file)) : m.write(dir.file(file));
    talvo_model* raw = nullptr;
    {
        // The seam exists only for the duration of the load call; no seam is created for CPU.
        std::unique_ptr<ScopedDeviceKind> seam;
        if (kind != DEVICE_KIND_CPU) seam = std::make_unique<ScopedDeviceKind>(kind);
        EXPECT_EQ(canary ? load_canary(path, &raw) : load_cohere(path, &raw), TALVO_STATUS_OK);
    }
    l.model.reset(raw);
    // On a failed load the returned value holds no model and no session, and the EXPECT_EQ above
    // has already recorded the failure.
    if (!l.model) return l;
    // Zero-initialized, with struct_size set so the family can tell which fields the caller
    // filled.
    talvo_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    p.n_ctx = n_ctx;
    p.kv_type = kv_type;
    talvo_session* s = nullptr;
    EXPECT_EQ(l.model->descriptor->init_context(l.model.get(), &p, &s), TALVO_STATUS_OK);
    l.session.reset(s);
    return l;
}

std::ostream& operator<<(std::ostream& o, const BatchItem& i) {
    return o << "{" << i.status << ", \"" << i.text << "\", \"" << i.raw << "\"}";
}

std::vector<BatchItem> run_batch_items(LoadedEncDec& l, const std::vector<std::vector<float>>& pcm,
                                       const talvo_run_params* params, talvo_status* status,
                                       const std::vector<int>& counts) {
    std::vector<const float*> ptr;
    std::vector<int> n;
    for (size_t i = 0; i < pcm.size(); ++i) {
        // An empty utterance goes in as NULL with a count of 0, unless `counts` is given, which
        // must then hold one entry per utterance.
        ptr.push_back(pcm[i].empty() ? nullptr : pcm[i].data());
        n.push_back(counts.empty() ? static_cast<int>(pcm[i].size()) : counts[i]);
    }
    // Cleared first, so the returned items are only the records this batch appended.
    l.session->batch_results.clear();
    const talvo_status st = l.model->descriptor->run_batch(l.session.get(), ptr.data(), n.data(),
                                                           static_cast<int>(pcm.size()), params);
    // end_run runs whatever the batch returned, before any result is read.
    end_run(l.session.get());
    if (status != nullptr) *status = st;
    std::vector<BatchItem> out;
    for (const BatchResult& r : l.session->batch_results)
        out.push_back({r.status, r.text, r.raw_text});
    return out;
}

BatchItem run_single_item(LoadedEncDec& l, const std::vector<float>& pcm,
                          const talvo_run_params* params) {
    // Clears the previous result, so the texts read below come from this run.
    reset_result(l.session.get());
    const talvo_status st =
        l.model->descriptor->run(l.session.get(), pcm.data(), static_cast<int>(pcm.size()), params);
    end_run(l.session.get());
    return {st, l.session->text, l.session->raw_text};
}

}  // namespace talvo::test
