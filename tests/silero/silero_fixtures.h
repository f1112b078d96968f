// Shared pieces of the silero_vad tests: random weights, the legacy .bin
// writer, model loading and feeding through the C API, and the committed
// test signal with its onnxruntime goldens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/energy_vad.h"
#include "support/raw_file.h"
#include "talvo.h"

namespace talvo::test {

// Weights drawn from a fixed seed, scaled by fan-in so the network's
// probabilities move with the audio.
SileroSpec random_silero_spec(uint32_t seed);

// One legacy tensor record.
struct LegacyRecord {
    std::string name;
    std::vector<uint32_t> dims;  // innermost first; empty for a scalar
    uint32_t type = 0;           // 0 f32, 1 f16
    std::vector<uint8_t> data;
};

// The 15 records of a legacy-geometry spec, in the order of the file table.
std::vector<LegacyRecord> legacy_records(const SileroSpec& spec, bool f16 = false);
// Header up to the geometry words; records follow with append_record.
RawFile legacy_header(uint32_t major = 5, uint32_t minor = 1, uint32_t patch = 2);
RawFile& append_record(RawFile& file, const LegacyRecord& record);
std::string write_legacy(const std::string& path, const std::vector<LegacyRecord>& records,
                         uint32_t major = 5, uint32_t minor = 1, uint32_t patch = 2);

struct ModelFree {
    void operator()(talvo_model* m) const { talvo_model_free(m); }
};
using ModelPtr = std::unique_ptr<talvo_model, ModelFree>;
struct VadFree {
    void operator()(talvo_vad_session* s) const { talvo_vad_session_free(s); }
};
using VadPtr = std::unique_ptr<talvo_vad_session, VadFree>;

// Loads a model file; the status goes to *status (and the model is NULL on failure).
ModelPtr load_model(const std::string& path, talvo_status* status,
                    int32_t backend = TALVO_BACKEND_AUTO);
VadPtr new_vad_session(talvo_model* model, int32_t n_threads = 0);

// Feeds the audio in pieces of the given sizes (the rest in one last piece)
// and returns every probability in stream order. Fails the test on an error.
std::vector<float> feed_pieces(talvo_vad_session* vad, const std::vector<float>& audio,
                               const std::vector<size_t>& pieces = {});
// Audio of n whole windows of 512: per window silence, noise or a tone of a
// random level, from a seed.
std::vector<float> varied_audio(size_t n_windows, uint32_t seed);
// Piece sizes in [1, max_piece] from a seed, covering n samples.
std::vector<size_t> random_pieces(size_t n, size_t max_piece, uint32_t seed);

// The committed test signal (16 kHz, from 16-bit samples) and the onnxruntime
// probabilities of the published v5 weights on it.
std::vector<float> load_test_signal();
std::vector<float> load_v5_goldens();

// Converted real weights, or empty with the reason the set-up gave for skipping.
struct RealWeights {
    std::string gguf;
    std::string bin;
    std::string skip_reason;
};
RealWeights real_weights();

}  // namespace talvo::test
