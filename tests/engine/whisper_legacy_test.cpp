// Legacy ggml whisper files: every parser check with its message and status,
// truncation inside each region, the tensor name table, the special ids of the
// three vocabulary sizes, English-only files, variants, the mended overflow and
// truncation faults, and one model written both ways loading to the same
// weights and transcribing identically.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/legacy.h"
#include "arch/whisper/model.h"
#include "ggml-backend.h"
#include "support/log_capture.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"
#include "support/tiny_whisper.h"
#include "support/tiny_whisper_bin.h"

namespace talvo::whisper {
namespace {

using test::LogCapture;
using test::TempDir;
using test::TinyWhisper;
using test::TinyWhisperBin;

// The canonical model both writers share: 80 mels, 1500 source positions (the
// legacy reader fixes the window at 3000 frames), F16 token embedding.
TinyWhisper canonical() {
    // One encoder and one decoder layer keep the model small, while 80 mels and 1500 source
    // positions stay within the geometry the legacy header check accepts.
    TinyWhisper m;
    m.enc_layers = 1;
    m.dec_layers = 1;
    m.n_mels = 80;
    m.n_audio = 1500;
    m.n_text = 32;
    m.ffn_dim = 32;  // the legacy format implies 4 x width
    // The 99 codes match the 51865-token vocabulary, whose row in SpecialIdsByVocabularySize
    // expects 99 languages ending in "su".
    m.languages.assign(kLanguageCodes, kLanguageCodes + 99);
    // Switches the decoder token embedding and every fc1 weight to F16 before either writer emits
    // the tensors. All other tensors keep TinyWhisper's default types.
    m.edit_tensors = [](std::vector<test::TinyTensor>& list) {
        for (test::TinyTensor& t : list) {
            if (t.name == "dec.token_embd.weight" ||
                t.name.find("fc1.weight") != std::string::npos) {
                t.type = GGML_TYPE_F16;
            }
        }
    };
    return m;
}

// Converts the canonical model to the legacy byte layout once. Callers copy it before editing, so
// one test's edits never reach another.
const TinyWhisperBin& base_bin() {
    static const TinyWhisperBin b = TinyWhisperBin::from(canonical());
    return b;
}

// Owns one loaded model for a test scope and frees it on destruction. w() presumes the model is a
// WhisperModel and views it as one.
struct Loaded {
    talvo_model* model = nullptr;
    talvo_status status = TALVO_STATUS_OK;
    ~Loaded() { talvo_model_free(model); }
    const WhisperModel& w() const { return *static_cast<const WhisperModel*>(model); }
};

// Writes the bytes to m.bin inside dir and loads them through the generic entry point, so each
// legacy file takes the path a user's file would. The status is stored in out and also returned.
talvo_status load_bytes(const std::vector<uint8_t>& bytes, Loaded& out, const TempDir& dir) {
    test::RawFile f;
    f.bytes(bytes.data(), bytes.size());
    const std::string path = f.write(dir.file("m.bin"));
    out.status = talvo_model_load_file(path.c_str(), nullptr, &out.model);
    return out.status;
}

// One table row: a label, an edit applied to a fresh copy of the base file, the status the load
// must return, and a substring the captured log must contain.
struct Refusal {
    const char* what;
    std::function<void(TinyWhisperBin&)> edit;
    talvo_status status;
    const char* message;
};

// Each row gets its own copy of base_bin(), its own directory and its own log capture. The load
// must fail with the row's status, leave the model pointer null and log the row's message, and
// every failure names the row's label.
void expect_refusals(const std::vector<Refusal>& rows) {
    for (const Refusal& r : rows) {
        TinyWhisperBin b = base_bin();
        r.edit(b);
        TempDir dir;
        LogCapture log;
        Loaded l;
        EXPECT_EQ(load_bytes(b.bytes(), l, dir), r.status) << r.what;
        EXPECT_EQ(l.model, nullptr) << r.what;
        EXPECT_TRUE(log.contains(r.message)) << r.what << "\n" << log.dump();
    }
}

// Header slots are addressed by index, as the row labels show: 0 is n_vocab, 1 to 4 are the audio
// context, state, heads and layers, 5 to 8 the text ones, 9 is n_mels and 10 is ftype. Only the
// first row checks the full geometry message with its values; the others match its prefix.
TEST(WhisperLegacy, HeaderAndFilterTable) {
    const char* kGeometry = "whisper-bin: hparams do not match a known Whisper geometry";
    // Returns an edit that writes v into header slot i, so each row below changes exactly one
    // field.
    auto header = [](int i, int32_t v) { return [i, v](TinyWhisperBin& b) { b.header[i] = v; }; };
    expect_refusals({
        {"n_mels 64", header(9, 64), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 "
         "n_text_layer=1 n_mels=64 n_vocab=51865) — refusing to load as Whisper"},
        {"n_vocab 51863", header(0, 51863), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"n_audio_ctx 0", header(1, 0), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"n_audio_ctx 4097", header(1, 4097), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"audio state not whole heads", header(2, 9), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE,
         kGeometry},
        {"audio heads 0", header(3, 0), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"audio layers 65", header(4, 65), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"n_text_ctx 4097", header(5, 4097), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"text heads -1", header(7, -1), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"text layers 0", header(8, 0), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"ftype 31", header(10, 31), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"ftype -1", header(10, -1), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        // 4 x state would overflow the 32-bit feed-forward width.
        {"audio state 2^29", header(2, 1 << 29), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"text state 2^30", header(6, 1 << 30), TALVO_STATUS_UNSUPPORTED_ARCHITECTURE, kGeometry},
        {"filter n_mel", [](TinyWhisperBin& b) { b.filter_n_mel = 128; },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"filter n_fft 200", [](TinyWhisperBin& b) { b.filter_n_fft = 200; },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → "
         "n_fft/2+1=201); refusing to load"},
        {"vocabulary count 0", [](TinyWhisperBin& b) { b.vocabulary.clear(); },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
        {"vocabulary count above n_vocab + 64",
         [](TinyWhisperBin& b) { b.vocabulary.resize(51865 + 65); }, TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
        {"a 1025-byte piece", [](TinyWhisperBin& b) { b.vocabulary[3] = std::string(1025, 'x'); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "whisper-bin: vocab token 3 claims absurd length 1025"},
    });
}

// Looks up a tensor by its legacy name and throws when it is absent, so a mistyped name fails the
// test instead of editing nothing.
TEST(WhisperLegacy, TensorTable) {
    auto find = [](TinyWhisperBin& b, const std::string& name) -> test::LegacyTensor& {
        for (auto& t : b.tensors) {
            if (t.name == name) return t;
        }
        throw std::runtime_error("no tensor " + name);
    };
    // Duplicate, missing and unconsumed tensors are reported by legacy name, and a missing one
    // also gets its canonical name. The F16 conv bias row shows that type checks report the
    // canonical name enc.conv.0.bias. The last rows reach the per-tensor dims, type and size
    // checks.
    expect_refusals({
        {"duplicate",
         [&](TinyWhisperBin& b) { b.tensors.push_back(find(b, "encoder.conv2.weight")); },
         TALVO_STATUS_GGUF_LOAD_ERROR, "whisper-bin: duplicate tensor \"encoder.conv2.weight\""},
        {"missing",
         [&](TinyWhisperBin& b) {
             // Erases only the first match and breaks at once, because erase invalidates the
             // iterator.
             for (auto it = b.tensors.begin(); it != b.tensors.end(); ++it) {
                 if (it->name == "decoder.ln.weight") {
                     b.tensors.erase(it);
                     break;
                 }
             }
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: missing tensor \"decoder.ln.weight\" (canonical \"dec.final_norm.weight\") "
         "— .bin is incomplete or not a whisper model"},
        {"extra",
         [](TinyWhisperBin& b) {
             // Copies the first tensor under a new name, so its header and payload are valid and
             // only the name is unknown.
             test::LegacyTensor t = b.tensors[0];
             t.name = "encoder.extra";
             b.tensors.push_back(t);
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: unconsumed .bin tensor \"encoder.extra\" — this loader does not yet support "
         "it"},
        {"F16 conv bias fails the weight check",
         [&](TinyWhisperBin& b) {
             // F16 takes 2 bytes per value against F32's 4. Halving the payload keeps the file
             // consistent and leaves the type as the only fault.
             test::LegacyTensor& t = find(b, "encoder.conv1.bias");
             t.type = GGML_TYPE_F16;
             t.payload.resize(t.payload.size() / 2);
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "enc.conv.0.bias"},
        {"n_dims 5",
         [](TinyWhisperBin& b) {
             // Five dimensions exceed the four the reader accepts.
             b.tensors[0].ne = {1, 1, 1, 1, 1};
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "whisper-bin: tensor n_dims=5 out of range"},
        {"unknown type", [](TinyWhisperBin& b) { b.tensors[0].type = 4; },
         TALVO_STATUS_GGUF_LOAD_ERROR, "whisper-bin: unknown ttype 4"},
        {"zero dimension", [](TinyWhisperBin& b) { b.tensors[0].ne[1] = 0; },
         TALVO_STATUS_GGUF_LOAD_ERROR, "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {"not whole blocks",
         [](TinyWhisperBin& b) {
             // 3 x 5 = 15 values is not a multiple of the 32-value Q8_0 block, so the byte count
             // comes out as 0 and the tensor is refused.
             b.tensors[0].type = GGML_TYPE_Q8_0;
             b.tensors[0].ne = {3, 5};
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: tensor \"encoder.conv1.weight\" has 0 nbytes (type=q8_0, "
         "ne=[3,5,1,1] not a multiple of block size)"},
        {"rows not whole blocks (ggml would abort)",
         [](TinyWhisperBin& b) {
             b.tensors[0].type = GGML_TYPE_Q8_0;
             b.tensors[0].ne = {16, 2};  // 32 values: one block, but rows of 16
             // 34 bytes is exactly one Q8_0 block, so the size check passes and the refusal comes
             // only from ggml_new_tensor.
             b.tensors[0].payload.assign(34, 0);
         },
         TALVO_STATUS_GGUF_LOAD_ERROR,
         "whisper-bin: ggml_new_tensor failed for \"encoder.conv1.weight\""},
        {"huge dimensions (mended overflow)",
         [](TinyWhisperBin& b) {
             // The byte count of four maximal dimensions saturates instead of wrapping
             // (HelperValues expects UINT64_MAX), so it is refused as a payload running past the
             // end of the file.
             b.tensors[0].ne = {2147483647, 2147483647, 2147483647, 2147483647};
         },
         TALVO_STATUS_GGUF_LOAD_ERROR, "payload runs past end of file"},
    });
}

// Cuts the base file at offsets inside each region and parses the prefix directly. The offsets
// follow the layout: 4 magic bytes, 11 header int32s ending at 48, two filter dims ending at 56,
// then 80 x 201 floats.
TEST(WhisperLegacy, TruncationInEveryRegion) {
    const std::vector<uint8_t> full = base_bin().bytes();
    // 56 + 4 x 16080 = 64376, the first byte after the mel filterbank.
    const size_t fb_end = 56 + 4 * 80 * 201;
    // The vocabulary is a 4-byte count followed, for each piece, by a 4-byte length and the
    // piece's bytes.
    size_t vocab_end = fb_end + 4;
    for (const std::string& p : base_bin().vocabulary) vocab_end += 4 + p.size();
    const test::LegacyTensor& t0 = base_bin().tensors[0];
    // The first tensor header is 12 bytes of fixed fields plus 4 bytes per dimension. The name and
    // then the payload follow it.
    const size_t dims_end = vocab_end + 12 + 4 * t0.ne.size();
    const size_t name_end = dims_end + t0.name.size();
    // keep is the number of leading bytes that survive, and each offset falls strictly inside one
    // field. For example, token 0's length spans fb_end + 4 to fb_end + 8, so fb_end + 6 cuts it
    // in half.
    struct Row {
        size_t keep;
        const char* message;
    } rows[] = {
        {2, "whisper-bin: short read on magic"},
        {20, "whisper-bin: short read on hparams"},
        {52, "whisper-bin: short read on mel filter dims"},
        {100, "whisper-bin: short read on mel filterbank (16080 floats)"},
        {fb_end + 2, "whisper-bin: short read on vocab count"},
        {fb_end + 6, "whisper-bin: short read on vocab token 0 length"},
        {fb_end + 8, "whisper-bin: short read on vocab token 0 body"},
        {vocab_end + 6, "whisper-bin: truncated tensor header (after 0 tensors)"},
        {vocab_end + 14, "whisper-bin: truncated tensor dims"},
        {dims_end + 3, "whisper-bin: truncated tensor name"},
        {name_end + 5,
         "whisper-bin: tensor \"encoder.conv1.weight\" payload runs past end of file"},
        {full.size() - 1, "payload runs past end of file"},
    };
    // Each prefix must fail with GGUF_LOAD_ERROR and log its region's message at error level. The
    // last row removes one byte from the final tensor's payload.
    for (const Row& r : rows) {
        TempDir dir;
        LogCapture log;
        test::RawFile f;
        f.bytes(full.data(), r.keep);
        LegacyFile parsed;
        EXPECT_EQ(parse_whisper_bin(f.write(dir.file("m.bin")).c_str(), parsed),
                  TALVO_STATUS_GGUF_LOAD_ERROR)
            << r.keep;
        EXPECT_TRUE(log.contains(r.message, TALVO_LOG_ERROR)) << r.keep << "\n" << log.dump();
    }
    {
        TempDir dir;
        Loaded l;
        EXPECT_EQ(load_bytes(full, l, dir), TALVO_STATUS_OK);  // ends exactly after the payload
    }
    TempDir dir;
    LogCapture log;
    Loaded l;
    // One trailing zero byte is read as the start of another tensor header. The reader keeps
    // reading headers until end of file, so it reports a truncated header after all the real
    // tensors.
    std::vector<uint8_t> extra = full;
    extra.push_back(0);
    EXPECT_EQ(load_bytes(extra, l, dir), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("whisper-bin: truncated tensor header (after " +
                             std::to_string(base_bin().tensors.size()) + " tensors)"))
        << log.dump();
}

// These four bytes pass the magic check, since the failure is reported on hparams, and they travel
// through the generic loader to the legacy reader. The remaining lines cover argument and path
// checks on the direct entry points.
TEST(WhisperLegacy, MagicOnlyReachesTheReader) {
    TempDir dir;
    LogCapture log;
    Loaded l;
    EXPECT_EQ(load_bytes({0x6c, 0x6d, 0x67, 0x67}, l, dir), TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("whisper-bin: short read on hparams")) << log.dump();
    LegacyFile f;
    // A null path is an argument error, while a path that does not exist gives FILE_NOT_FOUND.
    EXPECT_EQ(parse_whisper_bin(nullptr, f), TALVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(parse_whisper_bin("/nonexistent/m.bin", f), TALVO_STATUS_FILE_NOT_FOUND);
    talvo_model* out = nullptr;
    // load_whisper_bin refuses this call as an invalid argument rather than reporting that the
    // file is missing.
    EXPECT_EQ(load_whisper_bin("x", nullptr, &out), TALVO_STATUS_INVALID_ARGUMENT);
}

// The special ids follow from n_vocab. With 51865, start-of-transcript is 50258, translate and
// transcribe are 50358 and 50359, and the first timestamp is 50364. 51866 shifts every id after
// start-of-transcript up by one. 51864 is English-only, with start at 50257 and no translate or
// transcribe ids. <|30.00|> is always V - 1.
TEST(WhisperLegacy, SpecialIdsByVocabularySize) {
    struct Row {
        int32_t V;
        int32_t sot, translate, transcribe, startofprev, nospeech, notimestamps, first_ts;
        size_t n_languages;
        const char* last_code;
    } rows[] = {
        {51864, 50257, -1, -1, 50360, 50361, 50362, 50363, 1, "en"},
        {51865, 50258, 50358, 50359, 50361, 50362, 50363, 50364, 99, "su"},
        {51866, 50258, 50359, 50360, 50362, 50363, 50364, 50365, 100, "yue"},
    };
    for (const Row& r : rows) {
        TinyWhisperBin b = base_bin();
        // Only the vocabulary size changes, and the token embedding is resized to match it.
        b.header[0] = r.V;
        for (test::LegacyTensor& t : b.tensors) {
            if (t.name != "decoder.token_embedding.weight") continue;
            // Width 8 by V rows of F16 zeros at 2 bytes each gives 8 x V x 2 payload bytes.
            t.ne = {8, r.V};
            t.payload.assign(static_cast<size_t>(8) * r.V * 2, 0);
        }
        TempDir dir;
        Loaded l;
        ASSERT_EQ(load_bytes(b.bytes(), l, dir), TALVO_STATUS_OK) << r.V;
        const WhisperModel& m = l.w();
        const Hparams& hp = m.hparams;
        EXPECT_EQ(hp.decoder_start_token_id, r.sot);
        EXPECT_EQ(hp.translate_token_id, r.translate);
        EXPECT_EQ(hp.transcribe_token_id, r.transcribe);
        EXPECT_EQ(hp.prev_sot_token_id, r.startofprev);
        EXPECT_EQ(hp.no_timestamps_token_id, r.notimestamps);
        EXPECT_EQ(m.tok.token_to_id("<|0.00|>"), r.first_ts);
        EXPECT_EQ(m.tok.token_to_id("<|30.00|>"), r.V - 1);
        EXPECT_EQ(m.tok.token_to_id("<|nospeech|>"), r.nospeech);
        EXPECT_EQ(m.language_codes.size(), r.n_languages);
        EXPECT_EQ(m.language_codes.back(), r.last_code);
        // The suppress list holds 84 ids for the English-only vocabulary and 82 otherwise, plus 6
        // in both cases. Begin-suppress holds 220 and the id just below start-of-transcript.
        EXPECT_EQ(hp.suppress_tokens.size(), (r.V == 51864 ? 84u : 82u) + 6);
        EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, r.sot - 1}));
        // English-only files get variant "whisper.en", no language tokens, and neither language
        // detection nor translation.
        if (r.V == 51864) {
            EXPECT_EQ(m.variant, "whisper.en");
            EXPECT_TRUE(m.language_token_ids.empty());
            EXPECT_EQ(m.capabilities.lang_detect, 0);
            EXPECT_EQ(m.capabilities.translate, 0);
            EXPECT_EQ(m.tok.token_to_id("<|translate|>"), -1);
        } else {
            // Multilingual files number language tokens consecutively from 50259, one per code,
            // and the last code's piece resolves to the last id.
            EXPECT_EQ(m.variant, "whisper");
            EXPECT_EQ(m.language_token_ids.front(), 50259);
            EXPECT_EQ(m.language_token_ids.back(), 50259 + static_cast<int32_t>(r.n_languages) - 1);
            EXPECT_EQ(m.tok.token_to_id("<|" + m.language_codes.back() + "|>"),
                      m.language_token_ids.back());
        }
        // Conv biases stored {1, D} are one-dimensional.
        EXPECT_EQ(ggml_n_dims(m.weights.conv0_b), 1);
        EXPECT_EQ(m.weights.conv0_b->ne[0], 8);
    }
}

// The variant comes from the layer counts and the mel count alone. Four encoder layers with 80
// mels give tiny. 32 encoder layers with 128 mels split by decoder depth into large-v3-turbo (4)
// and large-v3 (32). 32 and 32 with 80 mels gives large.
TEST(WhisperLegacy, VariantsByLayersAndMels) {
    struct Row {
        int enc, dec, mels;
        const char* variant;
    } rows[] = {
        {4, 1, 80, "whisper-tiny"},
        {32, 4, 128, "whisper-large-v3-turbo"},
        {32, 32, 128, "whisper-large-v3"},
        {32, 32, 80, "whisper-large"},
    };
    for (const Row& r : rows) {
        TinyWhisper m = canonical();
        m.enc_layers = r.enc;
        m.dec_layers = r.dec;
        m.n_mels = r.mels;
        // Drops the canonical F16 edits, so every row uses the writer's default tensor types.
        m.edit_tensors = nullptr;
        TinyWhisperBin b = TinyWhisperBin::from(m);
        TempDir dir;
        Loaded l;
        ASSERT_EQ(load_bytes(b.bytes(), l, dir), TALVO_STATUS_OK) << r.variant;
        EXPECT_EQ(l.w().variant, r.variant);
    }
}

// Backend bytes of a tensor.
std::vector<uint8_t> bytes_of(const ggml_tensor* t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Loads the canonical model from the legacy file, writes the same model as GGUF, then requires
// equal hparams, language data, capabilities, variant, every tensor and a full transcription.
TEST(WhisperLegacy, OneModelWrittenBothWays) {
    TempDir dir;
    Loaded bin;
    ASSERT_EQ(load_bytes(base_bin().bytes(), bin, dir), TALVO_STATUS_OK);
    const WhisperModel& lb = bin.w();
    TinyWhisper spec = canonical();
    // The GGUF spec takes the variant and suppress list that the legacy loader derived, so those
    // two values cannot differ between the two loads.
    spec.variant = lb.variant;
    const std::vector<int32_t> suppress = lb.hparams.suppress_tokens;
    spec.edit_keys = [suppress](test::GgufBuilder& g) {
        g.remove("stt.whisper.suppress_tokens");
        g.i32_array("stt.whisper.suppress_tokens", suppress);
    };
    Loaded gguf;
    gguf.status = test::load_whisper(spec.write(dir.file("m.gguf")), &gguf.model);
    ASSERT_EQ(gguf.status, TALVO_STATUS_OK);
    const WhisperModel& lg = gguf.w();

    const Hparams& a = lb.hparams;
    const Hparams& g = lg.hparams;
    EXPECT_EQ(a.enc_d_model, g.enc_d_model);
    EXPECT_EQ(a.enc_ffn_dim, g.enc_ffn_dim);
    EXPECT_EQ(a.dec_max_target_positions, g.dec_max_target_positions);
    EXPECT_EQ(a.decoder_start_token_id, g.decoder_start_token_id);
    EXPECT_EQ(a.no_timestamps_token_id, g.no_timestamps_token_id);
    EXPECT_EQ(a.transcribe_token_id, g.transcribe_token_id);
    EXPECT_EQ(a.translate_token_id, g.translate_token_id);
    EXPECT_EQ(a.prev_sot_token_id, g.prev_sot_token_id);
    EXPECT_EQ(a.suppress_tokens, g.suppress_tokens);
    EXPECT_EQ(a.begin_suppress_tokens, g.begin_suppress_tokens);
    EXPECT_EQ(a.fe_nb_max_frames, g.fe_nb_max_frames);
    EXPECT_EQ(a.fe_n_samples, g.fe_n_samples);
    EXPECT_EQ(lb.language_codes, lg.language_codes);
    EXPECT_EQ(lb.language_token_ids, lg.language_token_ids);
    EXPECT_EQ(lb.capabilities.lang_detect, lg.capabilities.lang_detect);
    EXPECT_EQ(lb.capabilities.translate, lg.capabilities.translate);
    EXPECT_EQ(lb.capabilities.timestamps, lg.capabilities.timestamps);
    EXPECT_EQ(lb.capabilities.features, lg.capabilities.features);
    EXPECT_EQ(lb.variant, lg.variant);

    // Every canonical tensor: same type, shape and bytes.
    int compared = 0;
    // Walks the GGUF model's tensors and looks each one up by name in the legacy model. The legacy
    // model must therefore carry every canonical tensor under the same name, type and shape.
    for (ggml_tensor* t = ggml_get_first_tensor(lg.weight_ctx); t != nullptr;
         t = ggml_get_next_tensor(lg.weight_ctx, t)) {
        const ggml_tensor* u = ggml_get_tensor(lb.weight_ctx, ggml_get_name(t));
        ASSERT_NE(u, nullptr) << ggml_get_name(t);
        EXPECT_EQ(t->type, u->type) << ggml_get_name(t);
        EXPECT_EQ(ggml_nelements(t), ggml_nelements(u)) << ggml_get_name(t);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], u->ne[i]) << ggml_get_name(t);
        if (std::strcmp(ggml_get_name(t), "frontend.window") == 0) {
            // Both sides compute the periodic Hann window: at most one float ulp apart.
            const std::vector<uint8_t> x = bytes_of(t), y = bytes_of(u);
            const auto* fx = reinterpret_cast<const float*>(x.data());
            const auto* fy = reinterpret_cast<const float*>(y.data());
            for (int64_t i = 0; i < ggml_nelements(t); ++i) EXPECT_NEAR(fx[i], fy[i], 1.2e-7f);
        } else {
            EXPECT_EQ(bytes_of(t), bytes_of(u)) << ggml_get_name(t);
        }
        ++compared;
    }
    // More than 40 comparisons shows that the loop walked the weights rather than an empty
    // context.
    EXPECT_GT(compared, 40);

    // One run on seeded noise transcribes identically.
    std::vector<float> pcm(32000);
    // x >> 8 stays below 2^24, so the int32 cast is never negative and each sample lies in [0,
    // 0.0999]. The fixed start value gives the same noise on every run.
    uint32_t x = 7;
    for (float& v : pcm) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(x >> 8) % 1000) * 1e-4f;
    }
    // Runs the GGUF model first and the legacy one second, each with one thread, seed 3 and a zero
    // temperature increment. For each model it joins full text, filtered raw text, detected
    // language, segment count and each segment's text and times into one string.
    std::string results[2];
    talvo_model* models[2] = {gguf.model, bin.model};
    for (int i = 0; i < 2; ++i) {
        talvo_session_params sp;
        talvo_session_params_init(&sp);
        sp.n_threads = 1;
        talvo_session* s = nullptr;
        ASSERT_EQ(talvo_session_init(models[i], &sp, &s), TALVO_STATUS_OK);
        talvo_run_params p;
        talvo_run_params_init(&p);
        talvo_whisper_run_ext ext;
        talvo_whisper_run_ext_init(&ext);
        ext.seed = 3;
        ext.temperature_inc = 0.0f;
        p.extension = &ext;
        ASSERT_EQ(talvo_run(s, pcm.data(), static_cast<int>(pcm.size()), &p), TALVO_STATUS_OK);
        // The raw-bytes vocabulary has no pieces for the special ids, which the
        // GGUF tokenizer writes out: compare the raw text without them.
        std::string raw = talvo_raw_text(s);
        // Removes each <|...|> marker whose first character is not a digit, so special-token text
        // goes but timestamps stay: "<|en|>hi<|0.00|>" becomes "hi<|0.00|>". A kept marker or an
        // unclosed "<|" moves past its two opening characters. The close check runs first, so
        // raw[at + 2] is read only when a closing "|>" exists.
        for (size_t at = 0; (at = raw.find("<|", at)) != std::string::npos;) {
            const size_t close = raw.find("|>", at);
            const bool marker =
                close != std::string::npos && raw[at + 2] >= '0' && raw[at + 2] <= '9';
            if (marker || close == std::string::npos) {
                at += 2;
            } else {
                raw.erase(at, close + 2 - at);
            }
        }
        results[i] = std::string(talvo_full_text(s)) + "|" + raw + "|" +
                     talvo_detected_language(s) + "|" + std::to_string(talvo_n_segments(s));
        // Reads s->segments directly so that every segment's text and millisecond bounds enter the
        // comparison.
        for (const auto& seg : s->segments) {
            results[i] +=
                "|" + seg.text + std::to_string(seg.t0_ms) + "-" + std::to_string(seg.t1_ms);
        }
        talvo_session_free(s);
    }
    EXPECT_EQ(results[0], results[1]);
}

// A periodic Hann window of length 4 is 0, 0.5, 1, 0.5, and length 0 gives an empty window. Q8_0
// sizes count 34-byte blocks of 32 values: 64 x 3 = 192 values is 6 blocks, or 204 bytes. 3 values
// is not a whole block and yields 0, while F16 needs 3 x 2 = 6 bytes. Four maximal dimensions
// saturate at UINT64_MAX.
TEST(WhisperLegacy, HelperValues) {
    const std::vector<float> w = hann_periodic(4);
    EXPECT_EQ(w, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
    EXPECT_TRUE(hann_periodic(0).empty());
    const int64_t q8[4] = {64, 3, 1, 1};
    EXPECT_EQ(legacy_tensor_nbytes(GGML_TYPE_Q8_0, q8), 6u * 34u);
    const int64_t odd[4] = {3, 1, 1, 1};
    EXPECT_EQ(legacy_tensor_nbytes(GGML_TYPE_Q8_0, odd), 0u);
    EXPECT_EQ(legacy_tensor_nbytes(GGML_TYPE_F16, odd), 6u);
    const int64_t huge[4] = {2147483647, 2147483647, 2147483647, 2147483647};
    EXPECT_EQ(legacy_tensor_nbytes(GGML_TYPE_F32, huge), UINT64_MAX);
}

}  // namespace
}  // namespace talvo::whisper
