// The legacy Silero .bin reader: header and record checks, record order, f16
// records, and equality with the GGUF form of the same weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "ggml.h"
#include "silero_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using talvo::test::LegacyRecord;
using talvo::test::LogCapture;
using talvo::test::RawFile;
using talvo::test::SileroSpec;
using talvo::test::TempDir;

// The exact error text that every refused or unreadable file must log at error level. Each refusal
// check below searches the captured log for it, so a change to the reader's wording has to be made
// here as well.
constexpr const char* kInvalid = "silero_vad: invalid or unsupported Silero .bin";

// Loads through the shared test loader, opens a VAD session and returns the probabilities from
// feeding the audio in pieces. A failed load records a test failure and returns an empty vector,
// so the caller's comparison then fails instead of using a null model.
std::vector<float> probs_of(const std::string& path, const std::vector<float>& audio) {
    talvo_status st;
    auto model = talvo::test::load_model(path, &st);
    EXPECT_EQ(st, TALVO_STATUS_OK) << path;
    if (model == nullptr) return {};
    auto vad = talvo::test::new_vad_session(model.get());
    return talvo::test::feed_pieces(vad.get(), audio);
}

// Every test gets a fresh temp dir and the same spec from seed 11, with records built from that
// spec. The GGUF test below expects 24 probabilities from this audio.
class SileroLegacy : public ::testing::Test {
protected:
    SileroSpec spec = talvo::test::random_silero_spec(11);
    std::vector<LegacyRecord> records = talvo::test::legacy_records(spec);
    std::vector<float> audio = talvo::test::varied_audio(24, 5);
    TempDir dir;
};

// Exactly two version triples are accepted here, 5.1.2 and 6.2.0. Each refused triple differs from
// an accepted one in a single component, or has major 7, and must fail with GGUF_LOAD_ERROR and
// the logged message.
TEST_F(SileroLegacy, VersionTriples) {
    struct Case {
        uint32_t major, minor, patch;
        const char* variant;  // NULL: refused
        const char* version;
    };
    const Case cases[] = {
        {5, 1, 2, "silero-vad-v5.1.2", "5.1.2"},
        {6, 2, 0, "silero-vad-v6.2.0", "6.2.0"},
        {5, 2, 0, nullptr, nullptr},
        {6, 1, 2, nullptr, nullptr},
        {7, 0, 0, nullptr, nullptr},
        {5, 1, 3, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The digits are joined without separators, so 5,1,2 gives "512.bin". Every triple in this
        // table gives a different name.
        const std::string name =
            std::to_string(c.major) + std::to_string(c.minor) + std::to_string(c.patch) + ".bin";
        const std::string path =
            talvo::test::write_legacy(dir.file(name), records, c.major, c.minor, c.patch);
        LogCapture log;
        talvo_status st;
        auto model = talvo::test::load_model(path, &st);
        // A refused triple stops after the status and log checks, because no model properties
        // exist to inspect.
        if (c.variant == nullptr) {
            EXPECT_EQ(st, TALVO_STATUS_GGUF_LOAD_ERROR) << name;
            EXPECT_TRUE(log.contains(kInvalid, TALVO_LOG_ERROR)) << name << log.dump();
            continue;
        }
        ASSERT_EQ(st, TALVO_STATUS_OK) << name << log.dump();
        EXPECT_EQ(model->variant, c.variant);
        EXPECT_EQ(model->roles, static_cast<uint32_t>(TALVO_ROLE_VAD));
        EXPECT_EQ(model->backend_name, "CPU");
        EXPECT_EQ(model->metadata.at("general.architecture"), "silero_vad");
        EXPECT_EQ(model->metadata.at("general.version"), c.version);
        EXPECT_EQ(model->metadata.at("stt.variant"), c.variant);
        // The cast to the Silero model type reaches hparams. Both accepted versions must give the
        // same n_freq_pad of 136 and the same time_steps.
        const auto* m = static_cast<const talvo::silero_vad::Model*>(model.get());
        EXPECT_EQ(m->hparams.n_freq_pad, 136);
        EXPECT_EQ(m->hparams.time_steps, (std::array<int32_t, 5>{4, 4, 2, 1, 1}));
    }
}

// The GGUF load of the same spec is the reference. The min != max check makes sure the reference
// is not constant, so matching it means something.
TEST_F(SileroLegacy, SameProbabilitiesAsGgufInAnyRecordOrder) {
    const std::vector<float> want =
        probs_of(talvo::test::write_silero_gguf(dir.file("m.gguf"), spec), audio);
    ASSERT_EQ(want.size(), 24u);
    EXPECT_NE(*std::min_element(want.begin(), want.end()),
              *std::max_element(want.begin(), want.end()));

    std::vector<LegacyRecord> reversed(records.rbegin(), records.rend());
    std::vector<LegacyRecord> shuffled = records;
    // A fixed seed of 3 makes the shuffled order the same on every run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    // Each order overwrites the same m.bin, and the comparison uses exact float equality. This
    // only passes if the reader places records by name and not by position.
    for (const auto& order : {records, reversed, shuffled}) {
        const std::string path = talvo::test::write_legacy(dir.file("m.bin"), order);
        EXPECT_EQ(probs_of(path, audio), want);
    }
}

TEST_F(SileroLegacy, HalfPrecisionRecordsEqualRoundedWeights) {
    // f16 records load as the f16-rounded values: a GGUF of those gives the
    // same probabilities exactly.
    SileroSpec rounded = spec;
    // Rounds every weight through f16 and back, giving the values that an f16 record holds.
    for (auto& [name, values] : rounded.tensors) {
        for (float& v : values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    const std::vector<float> want =
        probs_of(talvo::test::write_silero_gguf(dir.file("r.gguf"), rounded), audio);
    const std::string half =
        talvo::test::write_legacy(dir.file("h.bin"), talvo::test::legacy_records(spec, true));
    EXPECT_EQ(probs_of(half, audio), want);

    // Mixed: a few records f16, the others f32.
    std::vector<LegacyRecord> mixed = talvo::test::legacy_records(rounded);
    const std::vector<LegacyRecord> halves = talvo::test::legacy_records(spec, true);
    // Replaces records 0, 3, 6 and so on with their f16 form built from the unrounded spec. The
    // rest stay f32 but carry the pre-rounded values, so every record holds the same numbers as
    // the rounded GGUF.
    for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = halves[i];
    EXPECT_EQ(probs_of(talvo::test::write_legacy(dir.file("x.bin"), mixed), audio), want);
}

// Returns rs.size() when no record has the name.
size_t index_of(const std::vector<LegacyRecord>& rs, const std::string& name) {
    for (size_t i = 0; i < rs.size(); ++i) {
        if (rs[i].name == name) return i;
    }
    return rs.size();
}

// Type 0 is written as a 4-byte f32, and any other type as a 2-byte f16. For the element 77 used
// below, that is byte offset 308 or 154. The "f16 overflow" case stores 1e6, which is beyond f16's
// largest finite value of 65504.
void set_value(LegacyRecord& r, size_t i, float v) {
    if (r.type == 0) {
        std::memcpy(r.data.data() + 4 * i, &v, 4);
    } else {
        const ggml_fp16_t h = ggml_fp32_to_fp16(v);
        std::memcpy(r.data.data() + 2 * i, &h, 2);
    }
}

// Each case edits its own copy of the fixture records, because Edit takes the vector by value. The
// result is written to its own numbered file and handed straight to load_silero_bin.
TEST_F(SileroLegacy, Refusals) {
    using Edit = std::function<RawFile(std::vector<LegacyRecord>)>;
    // Builds the standard legacy header followed by the given records in the given order.
    auto file_of = [](const std::vector<LegacyRecord>& rs) {
        RawFile f = talvo::test::legacy_header();
        for (const LegacyRecord& r : rs) talvo::test::append_record(f, r);
        return f;
    };
    const std::string bias = "_model.decoder.decoder.2.bias";
    const std::string basis = "_model.stft.forward_basis_buffer";
    const std::string ih = "_model.decoder.rnn.weight_ih";
    // Makes an edit that sets element 77 of the named record to v. With f16 set, the incoming
    // records are first replaced by the all-f16 records of the spec, so the value is stored as a
    // half.
    auto with_value = [&](const std::string& name, float v, bool f16) {
        return [this, file_of, name, v, f16](std::vector<LegacyRecord> rs) {
            if (f16) rs = talvo::test::legacy_records(spec, true);
            set_value(rs[index_of(rs, name)], 77, v);
            return file_of(rs);
        };
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        Edit edit;
    };
    const std::vector<Case> cases = {
        {"repeated record",
         [&](std::vector<LegacyRecord> rs) {
             rs.push_back(rs[0]);
             return file_of(rs);
         }},
        {"repeated instead of another",
         [&](std::vector<LegacyRecord> rs) {
             // Record 3 now appears twice and record 1 is gone, with the record count unchanged.
             // Passing the count check alone must not be enough.
             rs[1] = rs[3];
             return file_of(rs);
         }},
        {"missing record",
         [&](std::vector<LegacyRecord> rs) {
             rs.pop_back();
             return file_of(rs);
         }},
        {"unknown name",
         [&](std::vector<LegacyRecord> rs) {
             // A name of the encoder form that is not among the model's records.
             rs[2].name = "_model.encoder.9.reparam_conv.bias";
             return file_of(rs);
         }},
        {"n_dims 4",
         [&](std::vector<LegacyRecord> rs) {
             LegacyRecord& r = rs[index_of(rs, basis)];
             r.dims = {256, 1, 258, 1};
             return file_of(rs);
         }},
        {"basis as 2-D",
         [&](std::vector<LegacyRecord> rs) {
             rs[index_of(rs, basis)].dims = {256, 258};
             return file_of(rs);
         }},
        {"basis dims swapped",
         [&](std::vector<LegacyRecord> rs) {
             rs[index_of(rs, basis)].dims = {258, 1, 256};
             return file_of(rs);
         }},
        {"head bias with one dim",
         [&](std::vector<LegacyRecord> rs) {
             rs[index_of(rs, bias)].dims = {1};
             return file_of(rs);
         }},
        {"name length 0",
         [&](std::vector<LegacyRecord> rs) {
             rs[index_of(rs, bias)].name.clear();
             return file_of(rs);
         }},
        {"name length 129",
         [&](std::vector<LegacyRecord> rs) {
             // Pads the bias name with 'x' to exactly 129 characters.
             rs[index_of(rs, bias)].name = bias + std::string(129 - bias.size(), 'x');
             return file_of(rs);
         }},
        {"element type 2",
         [&](std::vector<LegacyRecord> rs) {
             // Type 2 is neither of the two encodings that set_value writes, 0 for f32 and 1 for
             // f16.
             rs[index_of(rs, ih)].type = 2;
             return file_of(rs);
         }},
        {"one byte too many", [&](std::vector<LegacyRecord> rs) { return file_of(rs).u8(0); }},
        {"one byte too few",
         [&](std::vector<LegacyRecord> rs) {
             RawFile f = file_of(rs);
             // Removes the final byte, so the last record's data is one byte short.
             return f.truncate(f.data().size() - 1);
         }},
        {"f16 record with f32 size",
         [&](std::vector<LegacyRecord> rs) {
             rs[index_of(rs, ih)].type = 1;  // the next record's header is read as data
             return file_of(rs);
         }},
        {"header only", [&](std::vector<LegacyRecord>) { return talvo::test::legacy_header(); }},
        {"truncated header",
         [&](std::vector<LegacyRecord>) { return talvo::test::legacy_header().truncate(60); }},
        {"geometry word",
         [&](std::vector<LegacyRecord> rs) {
             RawFile f = file_of(rs);
             std::vector<uint8_t> b = f.data();
             // Overwrites the single byte at offset 30 + 4*17 = 98. The file is then rebuilt from
             // the edited bytes.
             b[30 + 4 * 17] = 64;  // head input size 128 -> 64
             return RawFile().bytes(b.data(), b.size());
         }},
        {"tag length 11",
         [&](std::vector<LegacyRecord> rs) {
             std::vector<uint8_t> b = file_of(rs).data();
             // Overwrites byte 4 of the header with 11.
             b[4] = 11;
             return RawFile().bytes(b.data(), b.size());
         }},
        {"NaN f32", with_value(ih, nan, false)},
        {"Inf f32", with_value(ih, -inf, false)},
        {"NaN f16", with_value(basis, nan, true)},
        {"Inf f16", with_value(ih, inf, true)},
        {"f16 overflow", with_value(ih, 1e6f, true)},
    };
    // Numbers the output files 0.bin, 1.bin and so on, so each case's file stays on disk apart
    // from the others.
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = c.edit(records).write(dir.file(std::to_string(n++) + ".bin"));
        LogCapture log;
        talvo_model* model = nullptr;
        // Straight to the reader: some of these files no longer look like
        // Silero files to the core's recognition.
        EXPECT_EQ(talvo::silero_vad::load_silero_bin(path.c_str(), nullptr, &model),
                  TALVO_STATUS_GGUF_LOAD_ERROR)
            << c.what;
        // A refusal must also leave the output model pointer null.
        EXPECT_EQ(model, nullptr) << c.what;
        EXPECT_TRUE(log.contains(kInvalid, TALVO_LOG_ERROR)) << c.what << "\n" << log.dump();
    }
}

// A path that was never created in the temp dir must give the same status and logged message as a
// malformed file.
TEST_F(SileroLegacy, UnreadableFile) {
    LogCapture log;
    talvo_model* model = nullptr;
    EXPECT_EQ(talvo::silero_vad::load_silero_bin(dir.file("absent.bin").c_str(), nullptr, &model),
              TALVO_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(kInvalid, TALVO_LOG_ERROR)) << log.dump();
}

}  // namespace
