/*
 * Builds tiny whisper GGUF models for tests: ids() fixes the token-id layout, pieces() and
 * token_types() derive the tokenizer arrays from it, tensors() produces the named weights with
 * their types, shapes and values, and write() records every metadata key, the tokenizer and those
 * tensors in a GgufBuilder. Each call rebuilds its data from the struct's fields, so a test
 * calling tensors() sees the values write() stored, provided the fields and hooks are unchanged.
 * The hooks run at fixed points: fill after each tensor's initial values, edit_tensors on the
 * finished list, and edit_keys after all keys and before any tensor.
 */
#include "support/tiny_whisper.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "arch/whisper/model.h"
#include "support/bpe_tokenizer_fixture.h"

namespace talvo::test {
namespace {

// Words that become one merged piece each, right after the byte alphabet.
std::vector<std::string> merged_words(TinyWhisper::Layout layout) {
    // Compact keeps a single merged word, so merged ids stop at 256 and end-of-text can sit at
    // 257.
    if (layout == TinyWhisper::Layout::Compact) return {"he"};
    return {"he", " t", "th", "in"};
}

// Both pieces() and write() rebuild this fixture, so the merged pieces and the merge list always
// follow the chosen layout.
BpeTokenizerFixture byte_level(TinyWhisper::Layout layout) {
    BpeVocab v;
    v.words = merged_words(layout);
    v.pre = "gpt2";
    return BpeTokenizerFixture(v);
}

// In add(), C takes conv_type, M takes matrix_type (falling back to F32 when the first dimension
// does not fit its block size), and S keeps the type TinyTensor starts with.
enum class Kind { S, C, M };

// Renders the i-th timestamp piece in steps of 0.02: i = 0 gives "<|0.00|>", and i = 51 gives 51 /
// 50 = 1 and (51 % 50) * 2 = 2, so "<|1.02|>".
std::string timestamp(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%d.%02d|>", i / 50, (i % 50) * 2);
    return buf;
}

}  // namespace

WhisperIds TinyWhisper::ids() const {
    WhisperIds id;
    if (layout == Layout::Real) {
        // Real leaves ids 50364 to 51864 for timestamps, which is 1501 pieces ending at
        // "<|30.00|>".
        id.vocab = 51865;
        id.eot = 50257;
        id.sot = 50258;
        id.first_language = 50259;
        id.n_languages = 99;
        id.translate = 50358;
        id.transcribe = 50359;
        id.startofprev = 50361;
        id.nospeech = 50362;
        id.notimestamps = 50363;
        id.timestamp_begin = 50364;
    } else {
        // Compact packs the specials right after the bytes and the one merged piece; 367 - 266
        // leaves 101 timestamp ids, "<|0.00|>" through "<|2.00|>".
        id.vocab = 367;
        id.eot = 257;
        id.sot = 258;
        id.first_language = 259;  // "en" 259, then "de" 260 (see pieces())
        id.n_languages = 2;
        id.translate = 261;
        id.transcribe = 262;
        id.startofprev = 263;
        id.nospeech = 264;
        id.notimestamps = 265;
        id.timestamp_begin = 266;
    }
    return id;
}

std::vector<std::string> TinyWhisper::pieces() const {
    const WhisperIds id = ids();
    // The byte alphabet and the merged words; fillers stay empty strings.
    std::vector<std::string> p = byte_level(layout).tokens();
    // Growing to the vocab size makes every id addressable by index below; the specials then
    // overwrite only their own slots.
    p.resize(static_cast<size_t>(id.vocab));
    // Fillers stay empty strings.
    p[static_cast<size_t>(id.eot)] = "<|endoftext|>";
    p[static_cast<size_t>(id.sot)] = "<|startoftranscript|>";
    if (layout == Layout::Real) {
        // Takes the first 99 entries of kLanguageCodes in table order, so the table order fixes
        // each language's id.
        for (int i = 0; i < id.n_languages; ++i) {
            p[static_cast<size_t>(id.first_language + i)] =
                std::string("<|") + whisper::kLanguageCodes[i] + "|>";
        }
        // This piece has no field in WhisperIds, so its slot between transcribe and startofprev is
        // set directly.
        p[50360] = "<|startoflm|>";
    } else {
        // Compact names only two languages, fixed here rather than read from the language table,
        // matching n_languages = 2.
        p[259] = "<|en|>";
        p[260] = "<|de|>";
    }
    p[static_cast<size_t>(id.translate)] = "<|translate|>";
    p[static_cast<size_t>(id.transcribe)] = "<|transcribe|>";
    p[static_cast<size_t>(id.startofprev)] = "<|startofprev|>";
    p[static_cast<size_t>(id.nospeech)] = "<|nospeech|>";
    p[static_cast<size_t>(id.notimestamps)] = "<|notimestamps|>";
    // Runs to the last id, so every id from timestamp_begin upward is a timestamp.
    for (int i = 0; id.timestamp_begin + i < id.vocab; ++i) {
        p[static_cast<size_t>(id.timestamp_begin + i)] = timestamp(i);
    }
    return p;
}

std::vector<int32_t> TinyWhisper::token_types() const {
    // Entries the fixture supplies keep their types; resize gives every added id type 1, and the
    // empty fillers stay at 1 because an empty string has no "<|" prefix.
    std::vector<int32_t> types = byte_level(layout).token_types();
    types.resize(static_cast<size_t>(ids().vocab), 1);
    const std::vector<std::string> p = pieces();
    for (size_t i = 0; i < p.size(); ++i) {
        // Timestamps also start with "<|", so they count as control along with the named specials.
        if (p[i].rfind("<|", 0) == 0) types[i] = 3;  // control
    }
    return types;
}

std::vector<TinyTensor> TinyWhisper::tensors() const {
    std::vector<TinyTensor> list;
    // The generator is reseeded on each call and draws in add() order, so inserting or reordering
    // a tensor changes the values of every later one; shapes-only and Zeros runs draw nothing.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    auto add = [&](const std::string& name, Kind kind, std::vector<int64_t> shape) {
        TinyTensor t;
        t.name = name;
        t.shape = std::move(shape);
        if (kind == Kind::C) t.type = conv_type;
        if (kind == Kind::M) {
            t.type = matrix_type;
            // Q8_0 blocks run along the first dimension; d_model = 8 is no multiple of 32, so
            // those matrices stay F32.
            if (t.shape[0] % ggml_blck_size(t.type) != 0) t.type = GGML_TYPE_F32;
        }
        // Shapes-only tensors carry no values, and neither the generator nor fill runs for them.
        if (shapes_only) {
            list.push_back(std::move(t));
            return;
        }
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        t.values.assign(static_cast<size_t>(n), 0.0f);
        // Only names containing "norm" and ending in ".weight", such as
        // "enc.blocks.0.norm_attn.weight", get the +1 offset below; their biases and all other
        // tensors stay centred on zero.
        const bool norm_weight = name.find("norm") != std::string::npos && name.size() > 7 &&
                                 name.compare(name.size() - 7, 7, ".weight") == 0;
        // With Init::Zeros the values stay zero, norm weights included.
        if (init == Init::Random) {
            for (float& v : t.values) v = dist(rng) + (norm_weight ? 1.0f : 0.0f);
        }
        // fill sees the values after initialisation, so it can overwrite a whole tensor or adjust
        // only a few entries.
        if (fill) fill(t.name, t.shape, t.values);
        list.push_back(std::move(t));
    };
    // N is the FFT size that write() records as n_fft, giving N / 2 + 1 = 201 frequency bins.
    const int64_t D = d_model, F = ffn_dim, M = n_mels, N = 400, V = ids().vocab;
    // A triangular mel bank and a periodic Hann window.
    if (shapes_only) {
        // Shapes-only entries still name both front-end tensors with their shapes, typed F32.
        list.push_back({"frontend.mel_filterbank", GGML_TYPE_F32, {N / 2 + 1, M}, {}});
        list.push_back({"frontend.window", GGML_TYPE_F32, {N}, {}});
    } else {
        TinyTensor fb;
        fb.name = "frontend.mel_filterbank";
        fb.shape = {N / 2 + 1, M};
        fb.values.assign(static_cast<size_t>((N / 2 + 1) * M), 0.0f);
        // Filters are spaced evenly over bins 0 to 200 using M + 1 steps, and each triangle spans
        // two steps; with M = 8, step = 200 / 9 ≈ 22.2.
        const double step = static_cast<double>(N / 2) / static_cast<double>(M + 1);
        for (int64_t m = 0; m < M; ++m) {
            const double lo = step * static_cast<double>(m), c = lo + step, hi = c + step;
            for (int64_t k = 0; k <= N / 2; ++k) {
                const double x = static_cast<double>(k);
                double v = 0.0;
                // A bin's weight rises linearly to 1 at the centre c and falls back to 0 at hi;
                // for m = 0 and M = 8, bin 11 gives 11 / 22.2 ≈ 0.495 before the 0.01 scale.
                if (x > lo && x <= c) v = (x - lo) / step;
                if (x > c && x < hi) v = (hi - x) / step;
                // Each filter's 201 bins are contiguous, matching shape {201, M} with the bin
                // index innermost.
                fb.values[static_cast<size_t>(m * (N / 2 + 1) + k)] = static_cast<float>(v * 0.01);
            }
        }
        list.push_back(std::move(fb));
        TinyTensor win;
        win.name = "frontend.window";
        win.shape = {N};
        for (int64_t i = 0; i < N; ++i) {
            // Dividing by N rather than N - 1 makes the window periodic: win[0] is 0 and win[200]
            // is 1.
            win.values.push_back(static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / N)));
        }
        list.push_back(std::move(win));
    }
    add("enc.conv.0.weight", Kind::C, {3, M, D});
    add("enc.conv.0.bias", Kind::S, {D});
    add("enc.conv.1.weight", Kind::C, {3, D, D});
    add("enc.conv.1.bias", Kind::S, {D});
    add("enc.pos_emb.weight", Kind::S, {D, n_audio});
    add("enc.final_norm.weight", Kind::S, {D});
    add("enc.final_norm.bias", Kind::S, {D});
    for (int il = 0; il < enc_layers; ++il) {
        const std::string p = "enc.blocks." + std::to_string(il) + ".";
        add(p + "norm_attn.weight", Kind::S, {D});
        add(p + "norm_attn.bias", Kind::S, {D});
        for (const char* n : {"q", "k", "v", "out"}) {
            add(p + "attn." + n + ".weight", Kind::M, {D, D});
            // Key projections get no bias tensor, in both encoder and decoder blocks.
            if (std::string(n) != "k") add(p + "attn." + n + ".bias", Kind::S, {D});
        }
        add(p + "norm_ffn.weight", Kind::S, {D});
        add(p + "norm_ffn.bias", Kind::S, {D});
        add(p + "ffn.fc1.weight", Kind::M, {D, F});
        add(p + "ffn.fc1.bias", Kind::S, {F});
        add(p + "ffn.fc2.weight", Kind::M, {F, D});
        add(p + "ffn.fc2.bias", Kind::S, {D});
    }
    add("dec.token_embd.weight", Kind::M, {D, V});
    add("dec.pos_emb.weight", Kind::S, {D, n_text});
    add("dec.final_norm.weight", Kind::S, {D});
    add("dec.final_norm.bias", Kind::S, {D});
    for (int il = 0; il < dec_layers; ++il) {
        const std::string p = "dec.blocks." + std::to_string(il) + ".";
        // Each decoder block lists its self-attention norm and projections before the
        // cross-attention ones, which fixes the order of random draws.
        for (const char* norm : {"norm_self", "norm_cross"}) {
            add(p + norm + ".weight", Kind::S, {D});
            add(p + norm + ".bias", Kind::S, {D});
            const std::string attn =
                std::string(norm) == "norm_self" ? "self_attn." : "cross_attn.";
            for (const char* n : {"q", "k", "v", "out"}) {
                add(p + attn + n + ".weight", Kind::M, {D, D});
                if (std::string(n) != "k") add(p + attn + n + ".bias", Kind::S, {D});
            }
        }
        add(p + "norm_ffn.weight", Kind::S, {D});
        add(p + "norm_ffn.bias", Kind::S, {D});
        add(p + "ffn.fc1.weight", Kind::M, {D, F});
        add(p + "ffn.fc1.bias", Kind::S, {F});
        add(p + "ffn.fc2.weight", Kind::M, {F, D});
        add(p + "ffn.fc2.bias", Kind::S, {D});
    }
    // Runs on the finished list, so it can drop, add or retype any tensor, including the front-end
    // ones.
    if (edit_tensors) edit_tensors(list);
    return list;
}

std::string TinyWhisper::write(const std::string& path) const {
    const WhisperIds id = ids();
    GgufBuilder b;
    b.str("general.architecture", "whisper");
    if (!variant.empty()) b.str("stt.variant", variant);
    const std::string e = "stt.whisper.encoder.", d = "stt.whisper.decoder.";
    b.u32(e + "n_layers", static_cast<uint32_t>(enc_layers));
    b.u32(e + "d_model", static_cast<uint32_t>(d_model));
    b.u32(e + "n_heads", static_cast<uint32_t>(n_heads));
    b.u32(e + "ffn_dim", static_cast<uint32_t>(ffn_dim));
    b.u32(e + "num_mel_bins", static_cast<uint32_t>(n_mels));
    b.u32(e + "max_source_positions", static_cast<uint32_t>(n_audio));
    b.str(e + "activation", "gelu");
    b.u32(d + "n_layers", static_cast<uint32_t>(dec_layers));
    b.u32(d + "d_model", static_cast<uint32_t>(d_model));
    b.u32(d + "n_heads", static_cast<uint32_t>(n_heads));
    b.u32(d + "ffn_dim", static_cast<uint32_t>(ffn_dim));
    b.u32(d + "max_target_positions", static_cast<uint32_t>(n_text));
    b.u32(d + "vocab_size", static_cast<uint32_t>(id.vocab));
    b.str(d + "activation", "gelu");
    b.boolean(d + "tie_word_embeddings", true);
    b.boolean(d + "scale_embedding", false);
    b.u32("stt.whisper.decoder_start_token_id", static_cast<uint32_t>(id.sot));
    b.u32("stt.whisper.no_timestamps_token_id", static_cast<uint32_t>(id.notimestamps));
    b.u32("stt.whisper.sot_token_id", static_cast<uint32_t>(id.sot));
    b.u32("stt.whisper.transcribe_token_id", static_cast<uint32_t>(id.transcribe));
    b.u32("stt.whisper.translate_token_id", static_cast<uint32_t>(id.translate));
    b.u32("stt.whisper.prev_sot_token_id", static_cast<uint32_t>(id.startofprev));
    b.i32_array("stt.whisper.suppress_tokens", {1, 2, 7});
    b.i32_array("stt.whisper.begin_suppress_tokens", {220, id.eot});

    b.str("stt.frontend.type", "mel");
    b.u32("stt.frontend.num_mels", static_cast<uint32_t>(n_mels));
    b.u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 400);
    b.u32("stt.frontend.win_length", 400);
    b.u32("stt.frontend.hop_length", 160);
    b.str("stt.frontend.window", "hann_periodic");
    b.str("stt.frontend.normalize", "whisper_logmel");
    // With n_audio = 100 these give 32000 samples and 200 frames, and 200 frames at hop 160 cover
    // the same 32000 samples.
    b.u32("stt.frontend.n_samples", static_cast<uint32_t>(n_audio * 320));
    b.u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(n_audio * 2));
    b.str("stt.frontend.pad_mode", "reflect");
    b.boolean("stt.frontend.center", true);
    b.str("stt.frontend.mel_norm", "slaney");
    b.f32("stt.frontend.dither", 0.0f);
    b.f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f);

    b.boolean("stt.capability.lang_detect", lang_detect);
    b.boolean("stt.capability.translate", translate);
    b.str_array("general.languages", languages);

    b.str("tokenizer.ggml.model", "gpt2");
    b.str("tokenizer.ggml.pre", "gpt2");
    b.str_array("tokenizer.ggml.tokens", pieces());
    b.i32_array("tokenizer.ggml.token_type", token_types());
    b.str_array("tokenizer.ggml.merges", byte_level(layout).merges());
    b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(id.eot));
    // Runs after every key is set, so it can remove or overwrite any of them; tensors are added
    // only afterwards.
    if (edit_keys) edit_keys(b);

    if (!shapes_only) {
        // Calls tensors() again, so the stored weights equal what a test gets from its own
        // tensors() call with the same settings.
        for (const TinyTensor& t : tensors()) b.tensor(t.name, t.type, t.shape, t.values);
    }
    return b.write(path);
}

talvo_status load_whisper(const std::string& path, talvo_model** out,
                          const talvo_model_load_params* params) {
    *out = nullptr;
    return talvo_model_load_file(path.c_str(), params, out);
}

}  // namespace talvo::test
