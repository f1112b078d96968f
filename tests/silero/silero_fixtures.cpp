/*
 * Builds and drives silero_vad test models for the tests. Seeded random specs are turned into
 * legacy records: each spec tensor gets its legacy name, a reshape, and f32 or f16 data.
 * write_legacy then writes a fixed header followed by the records in order. Models are loaded
 * through the C API, VAD sessions are opened, and audio is fed in pieces while the probabilities
 * are collected. Further helpers make synthetic audio and piece sizes, read the checked-in signal
 * and golden probabilities, and find optional real weights.
 */
#include "silero_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "ggml.h"

namespace talvo::test {
namespace {

// legacy_records looks names up with at(), which throws for a missing key, so every entry of
// SileroSpec::tensor_names() must appear here.
const std::map<std::string, std::string>& record_names() {
    static const std::map<std::string, std::string> names = {
        {"frontend.stft_basis", "_model.stft.forward_basis_buffer"},
        {"enc.0.conv.weight", "_model.encoder.0.reparam_conv.weight"},
        {"enc.0.conv.bias", "_model.encoder.0.reparam_conv.bias"},
        {"enc.1.conv.weight", "_model.encoder.1.reparam_conv.weight"},
        {"enc.1.conv.bias", "_model.encoder.1.reparam_conv.bias"},
        {"enc.2.conv.weight", "_model.encoder.2.reparam_conv.weight"},
        {"enc.2.conv.bias", "_model.encoder.2.reparam_conv.bias"},
        {"enc.3.conv.weight", "_model.encoder.3.reparam_conv.weight"},
        {"enc.3.conv.bias", "_model.encoder.3.reparam_conv.bias"},
        {"lstm.weight_ih", "_model.decoder.rnn.weight_ih"},
        {"lstm.weight_hh", "_model.decoder.rnn.weight_hh"},
        {"lstm.bias_ih", "_model.decoder.rnn.bias_ih"},
        {"lstm.bias_hh", "_model.decoder.rnn.bias_hh"},
        {"head.weight", "_model.decoder.decoder.2.weight"},
        {"head.bias", "_model.decoder.decoder.2.bias"},
    };
    return names;
}

// Reads little-endian signed 16-bit samples scaled by 1/32768 into [-1, 1). For example, bytes 00
// 80 give -32768, which becomes -1.0. An odd trailing byte is dropped because the count is size/2.
std::vector<float> read_s16(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<float> x(bytes.size() / 2);
    for (size_t i = 0; i < x.size(); ++i) {
        const auto v =
            static_cast<int16_t>(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
        x[i] = static_cast<float>(v) / 32768.0f;
    }
    return x;
}

}  // namespace

// The same seed always gives the same weights. Tensors draw from one mt19937 stream in the fill
// order below, so reordering the fills changes every later value. For a stage with 64 channels,
// the weight bound is 1.7/√192 ≈ 0.123.
SileroSpec random_silero_spec(uint32_t seed) {
    SileroSpec s;
    std::mt19937 rng(seed);
    auto fill = [&](const std::string& name, float scale) {
        std::uniform_real_distribution<float> d(-scale, scale);
        for (float& v : s.values(name)) v = d(rng);
    };
    fill("frontend.stft_basis", 0.3f);
    for (int i = 0; i < 4; ++i) {
        const std::string stage = "enc." + std::to_string(i) + ".conv.";
        fill(stage + "weight", 1.7f / std::sqrt(3.0f * static_cast<float>(s.channels[i])));
        fill(stage + "bias", 0.1f);
    }
    const float lstm = 1.7f / std::sqrt(static_cast<float>(s.lstm_hidden));
    fill("lstm.weight_ih", lstm);
    fill("lstm.weight_hh", lstm);
    fill("lstm.bias_ih", 0.2f);
    fill("lstm.bias_hh", 0.2f);
    fill("head.weight", 1.0f);
    fill("head.bias", 0.5f);
    return s;
}

std::vector<LegacyRecord> legacy_records(const SileroSpec& spec, bool f16) {
    std::vector<LegacyRecord> out;
    // Records follow the order of tensor_names().
    for (const std::string& name : SileroSpec::tensor_names()) {
        LegacyRecord r;
        r.name = record_names().at(name);
        for (int64_t d : spec.shape(name)) r.dims.push_back(static_cast<uint32_t>(d));
        // The 2-D stft basis [a, b] is written as [a, 1, b], and head.bias is written with no dims
        // at all.
        if (name == "frontend.stft_basis") r.dims = {r.dims[0], 1, r.dims[1]};
        if (name == "head.bias") r.dims.clear();
        // Type 1 marks f16 and 0 marks f32. Tensors without values are written as zeros.
        r.type = f16 ? 1 : 0;
        const std::vector<float> v = spec.values_or_zeros(name);
        if (f16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            const auto* p = reinterpret_cast<const uint8_t*>(h.data());
            r.data.assign(p, p + h.size() * sizeof(ggml_fp16_t));
        } else {
            const auto* p = reinterpret_cast<const uint8_t*>(v.data());
            r.data.assign(p, p + v.size() * sizeof(float));
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Every word is put in little-endian order. The name length of 10 matches "silero-16k", and the
// version triple comes before the fixed list of words.
RawFile legacy_header(uint32_t major, uint32_t minor, uint32_t patch) {
    // Assembled byte by byte: GCC 12 warns falsely on many small vector inserts.
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(0x67676D6C);
    put(10);
    for (char c : std::string("silero-16k")) b.push_back(static_cast<uint8_t>(c));
    for (uint32_t w : {major, minor, patch, 512u, 64u, 4u,   129u, 128u, 3u,   128u, 64u,
                       3u,    64u,   64u,   3u,   64u, 128u, 3u,   128u, 128u, 128u, 1u}) {
        put(w);
    }
    RawFile f;
    f.bytes(b.data(), b.size());
    return f;
}

// Each record is framed as dim count, name length and type, then the dims, the name bytes and the
// raw data. The function returns f so calls can be chained.
RawFile& append_record(RawFile& f, const LegacyRecord& r) {
    f.u32(static_cast<uint32_t>(r.dims.size()))
        .u32(static_cast<uint32_t>(r.name.size()))
        .u32(r.type);
    for (uint32_t d : r.dims) f.u32(d);
    f.text(r.name);
    return f.bytes(r.data.data(), r.data.size());
}

std::string write_legacy(const std::string& path, const std::vector<LegacyRecord>& records,
                         uint32_t major, uint32_t minor, uint32_t patch) {
    RawFile f = legacy_header(major, minor, patch);
    for (const LegacyRecord& r : records) append_record(f, r);
    return f.write(path);
}

// The status goes out through the pointer, and the caller must check it before using the returned
// ModelPtr.
ModelPtr load_model(const std::string& path, talvo_status* status, int32_t backend) {
    talvo_model_load_params p;
    talvo_model_load_params_init(&p);
    p.backend = static_cast<talvo_backend_request>(backend);
    talvo_model* m = nullptr;
    *status = talvo_model_load_file(path.c_str(), &p, &m);
    return ModelPtr(m);
}

VadPtr new_vad_session(talvo_model* model, int32_t n_threads) {
    talvo_vad_session_params p;
    talvo_vad_session_params_init(&p);
    p.n_threads = n_threads;
    talvo_vad_session* s = nullptr;
    EXPECT_EQ(talvo_vad_session_init(model, &p, &s), TALVO_STATUS_OK);
    return VadPtr(s);
}

// Pieces are fed in order until one would run past the end, and the rest is then fed in one call.
// With 1000 samples and pieces {300, 800}, 300 are fed, 800 would overrun, and the final 700
// follow. Each call adds only its result's n_probs values.
std::vector<float> feed_pieces(talvo_vad_session* vad, const std::vector<float>& audio,
                               const std::vector<size_t>& pieces) {
    std::vector<float> probs;
    size_t at = 0;
    auto feed = [&](size_t n) {
        EXPECT_EQ(talvo_vad_stream_feed(vad, audio.data() + at, static_cast<int>(n)),
                  TALVO_STATUS_OK);
        at += n;
        talvo_vad_result r;
        talvo_vad_result_init(&r);
        EXPECT_EQ(talvo_vad_get_result(vad, &r), TALVO_STATUS_OK);
        const float* p = talvo_vad_probs(vad);
        if (r.n_probs > 0) probs.insert(probs.end(), p, p + r.n_probs);
    };
    for (size_t n : pieces) {
        if (at + n > audio.size()) break;
        feed(n);
    }
    if (at < audio.size()) feed(audio.size() - at);
    return probs;
}

// Each 512-sample window is silence, uniform noise, or a sine between 100 and 3100 Hz at an
// amplitude below 0.5. The sine phase uses the absolute sample index at 16 kHz, and noise draws
// share the rng, so everything after depends on them.
std::vector<float> varied_audio(size_t n_windows, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> level(0.0f, 0.5f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 2);
    std::vector<float> x(n_windows * 512, 0.0f);
    for (size_t w = 0; w < n_windows; ++w) {
        const int k = kind(rng);
        const float a = level(rng);
        const float hz = 100.0f + 3000.0f * std::fabs(unit(rng));
        for (size_t i = 0; i < 512; ++i) {
            const size_t at = w * 512 + i;
            if (k == 1) x[at] = a * unit(rng);
            if (k == 2) x[at] = a * std::sin(6.2831853f * hz * static_cast<float>(at) / 16000.0f);
        }
    }
    return x;
}

// Piece sizes run from 1 to max_piece and sum to exactly n, with the last one clipped. n of 0
// gives no pieces.
std::vector<size_t> random_pieces(size_t n, size_t max_piece, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> d(1, max_piece);
    std::vector<size_t> out;
    for (size_t total = 0; total < n;) {
        const size_t k = std::min(d(rng), n - total);
        out.push_back(k);
        total += k;
    }
    return out;
}

std::vector<float> load_test_signal() { return read_s16(TALVO_SILERO_DATA_DIR "/signal.s16"); }

// Blank lines and lines starting with '#' are skipped. A missing file gives an empty list, and a
// non-numeric line makes stof throw.
std::vector<float> load_v5_goldens() {
    std::ifstream in(TALVO_SILERO_DATA_DIR "/v5_probs.txt");
    std::vector<float> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(std::stof(line));
    }
    return out;
}

// A SKIPPED marker takes priority, and its first line is the reason, or default text if that line
// is empty. Otherwise each path is set only when its file exists.
RealWeights real_weights() {
    namespace fs = std::filesystem;
    const fs::path dir = TALVO_SILERO_REAL_DIR;
    RealWeights w;
    if (fs::exists(dir / "SKIPPED")) {
        std::ifstream in(dir / "SKIPPED");
        std::getline(in, w.skip_reason);
        if (w.skip_reason.empty()) w.skip_reason = "real silero weights unavailable";
        return w;
    }
    if (fs::exists(dir / "silero_v5.gguf")) w.gguf = (dir / "silero_v5.gguf").string();
    if (fs::exists(dir / "silero_v5.bin")) w.bin = (dir / "silero_v5.bin").string();
    return w;
}

}  // namespace talvo::test
