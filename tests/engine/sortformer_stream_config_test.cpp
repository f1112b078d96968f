// sortformer streaming configuration: model defaults, presets, environment
// overrides, the "SFDR" extension check and its kind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "support/env_guard.h"

namespace {

using talvo::test::EnvGuard;
namespace sf = talvo::sortformer;

// The seven environment variables the resolver reads in these tests: a preset name and one
// override per geometry field. CleanEnv unsets them all so a value left in the shell cannot change
// the expected numbers.
const char* kVars[] = {"TALVO_SORTFORMER_STREAM_PRESET",
                       "TALVO_SORTFORMER_STREAM_CHUNK_LEN",
                       "TALVO_SORTFORMER_STREAM_FIFO_LEN",
                       "TALVO_SORTFORMER_STREAM_SPKCACHE_LEN",
                       "TALVO_SORTFORMER_STREAM_UPDATE_PERIOD",
                       "TALVO_SORTFORMER_STREAM_RC",
                       "TALVO_SORTFORMER_STREAM_LC"};

// Clears every stream variable for the test's life.
struct CleanEnv {
    EnvGuard guard;
    CleanEnv() {
        for (const char* v : kVars) guard.unset(v);
    }
};

// Builds a default core in which only the four stored stream lengths are set; lc and rc have no
// parameter because the resolver does not take them from the core.
sf::SortformerCore core_with(int32_t chunk, int32_t cache, int32_t fifo, int32_t period) {
    sf::SortformerCore core;
    core.hparams.stream_chunk_len = chunk;
    core.hparams.stream_spkcache_len = cache;
    core.hparams.stream_fifo_len = fifo;
    core.hparams.stream_spkcache_update_period = period;
    return core;
}

// chunk, lc, rc, fifo, cache, period
std::vector<int32_t> geometry(const sf::StreamConfig& c) {
    return {c.chunk_len, c.left_context, c.right_context,
            c.fifo_len,  c.spkcache_len, c.spkcache_update_period};
}

TEST(SortformerStreamConfig, DefaultsAndConstants) {
    CleanEnv env;
    // Index 0 asks for no preset, so the stored values decide: a stored 0 makes chunk, cache and
    // period fall back to 188, while the FIFO keeps its 0 and lc and rc resolve to 1.
    const sf::StreamConfig c = sf::resolve_stream_config(core_with(0, 0, 0, 0), 0);
    EXPECT_EQ(geometry(c), (std::vector<int32_t>{188, 1, 1, 0, 188, 188}));
    EXPECT_EQ(c.sil_frames_per_spk, 3);
    EXPECT_FLOAT_EQ(c.sil_threshold, 0.2f);
    EXPECT_FLOAT_EQ(c.pred_score_threshold, 0.25f);
    EXPECT_FLOAT_EQ(c.scores_boost_latest, 0.05f);
    EXPECT_FLOAT_EQ(c.strong_boost_rate, 0.75f);
    EXPECT_FLOAT_EQ(c.weak_boost_rate, 1.5f);
    EXPECT_FLOAT_EQ(c.min_pos_scores_rate, 0.5f);
    EXPECT_EQ(c.max_index, 99999);
    EXPECT_EQ(c.first_chunk_frames, 0);
    EXPECT_EQ(c.later_left_frames, 0);
    EXPECT_EQ(c.drop_encoded_frames, 0);
    // Negative stored values also take 188; the FIFO stays as stored.
    EXPECT_EQ(geometry(sf::resolve_stream_config(core_with(-3, -1, -2, -7), 0)),
              (std::vector<int32_t>{188, 1, 1, -2, 188, 188}));
    // Positive stored values pass through unchanged: chunk 4, cache 12, FIFO 4 and period 5 come
    // back as stored.
    EXPECT_EQ(geometry(sf::resolve_stream_config(core_with(4, 12, 4, 5), 0)),
              (std::vector<int32_t>{4, 1, 1, 4, 12, 5}));
}

// Indices 1, 2 and 3 replace the core's geometry entirely, while 0, 4 and 0xFFFFFFFF keep it. A
// recognised preset name in the environment outranks the index ("low_latency" yields index 3's
// geometry), whereas "Small" or an empty value leaves the index in force.
TEST(SortformerStreamConfig, PresetTable) {
    CleanEnv env;
    const sf::SortformerCore core = core_with(4, 12, 4, 5);
    const struct {
        uint32_t index;
        const char* env;
        std::vector<int32_t> want;
    } rows[] = {
        {1, nullptr, {340, 1, 40, 40, 188, 300}},
        {2, nullptr, {124, 1, 1, 124, 188, 124}},
        {3, nullptr, {6, 1, 7, 188, 188, 144}},
        {0, nullptr, {4, 1, 1, 4, 12, 5}},
        {4, nullptr, {4, 1, 1, 4, 12, 5}},
        {0xFFFFFFFFu, nullptr, {4, 1, 1, 4, 12, 5}},
        {2, "small", {20, 1, 1, 10, 24, 20}},  // the environment wins
        {0, "low_latency", {6, 1, 7, 188, 188, 144}},
        {1, "Small", {340, 1, 40, 40, 188, 300}},  // exact case only
        {1, "", {340, 1, 40, 40, 188, 300}},       // empty: ignored
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.index) + " " + (r.env ? r.env : "-"));
        // A fresh guard per row scopes the preset variable to that row, so a row without a name
        // sees it unset again.
        EnvGuard g;
        if (r.env != nullptr) g.set("TALVO_SORTFORMER_STREAM_PRESET", r.env);
        EXPECT_EQ(geometry(sf::resolve_stream_config(core, r.index)), r.want);
    }
}

// Each override replaces just its own field. Leading blanks and trailing text are tolerated ("
// 12abc" gives 12), a sign is honoured, and a value with no leading number is ignored; no range
// check happens here, so "-5" reaches the config unchanged.
TEST(SortformerStreamConfig, FieldOverrides) {
    CleanEnv env;
    const sf::SortformerCore core = core_with(4, 12, 4, 5);
    const struct {
        const char* var;
        const char* value;
        std::vector<int32_t> want;  // chunk, lc, rc, fifo, cache, period
    } rows[] = {
        {"TALVO_SORTFORMER_STREAM_CHUNK_LEN", " 12abc", {12, 1, 1, 4, 12, 5}},
        {"TALVO_SORTFORMER_STREAM_CHUNK_LEN", "abc", {4, 1, 1, 4, 12, 5}},
        {"TALVO_SORTFORMER_STREAM_CHUNK_LEN", "", {4, 1, 1, 4, 12, 5}},
        {"TALVO_SORTFORMER_STREAM_CHUNK_LEN", "-5", {-5, 1, 1, 4, 12, 5}},
        {"TALVO_SORTFORMER_STREAM_CHUNK_LEN", "+7", {7, 1, 1, 4, 12, 5}},
        {"TALVO_SORTFORMER_STREAM_FIFO_LEN", "9", {4, 1, 1, 9, 12, 5}},
        {"TALVO_SORTFORMER_STREAM_SPKCACHE_LEN", "30", {4, 1, 1, 4, 30, 5}},
        {"TALVO_SORTFORMER_STREAM_UPDATE_PERIOD", "2", {4, 1, 1, 4, 12, 2}},
        {"TALVO_SORTFORMER_STREAM_RC", "3", {4, 1, 3, 4, 12, 5}},
        {"TALVO_SORTFORMER_STREAM_LC", "0", {4, 0, 1, 4, 12, 5}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.var) + "=" + r.value);
        EnvGuard g(r.var, r.value);
        EXPECT_EQ(geometry(sf::resolve_stream_config(core, 0)), r.want);
    }
    // Overrides apply after the presets.
    EnvGuard g("TALVO_SORTFORMER_STREAM_PRESET", "small");
    // Trace: the "small" preset outranks index 1 and gives {20, 1, 1, 10, 24, 20}; the chunk and
    // lc overrides then replace only those two fields, leaving FIFO 10, cache 24 and period 20.
    g.set("TALVO_SORTFORMER_STREAM_CHUNK_LEN", "8");
    g.set("TALVO_SORTFORMER_STREAM_LC", "2");
    EXPECT_EQ(geometry(sf::resolve_stream_config(core, 1)),
              (std::vector<int32_t>{8, 2, 1, 10, 24, 20}));
}

// Laid out as a 24-byte extension record: an 8-byte size, a 4-byte kind, 4 bytes of padding, then
// the preset and a reserved word.
struct Record {
    uint64_t struct_size = 24;
    uint32_t kind = TALVO_EXT_SORTFORMER_DIARIZE;
    uint32_t padding = 0;
    int32_t preset = 0;
    int32_t reserved = 0;
};

// An absent extension passes. A size below 24 gives BAD_STRUCT_SIZE and a larger one is accepted;
// presets 0, 1 and 3 pass while 4 and -1 are refused, as is the other kind tried.
TEST(SortformerStreamConfig, CheckExtension) {
    talvo::DiarizeParams params;
    EXPECT_EQ(sf::check_ext(&params), TALVO_STATUS_OK);  // no record
    const struct {
        uint64_t size;
        uint32_t kind;
        int32_t preset;
        talvo_status want;
    } rows[] = {
        {24, TALVO_EXT_SORTFORMER_DIARIZE, 0, TALVO_STATUS_OK},
        {24, TALVO_EXT_SORTFORMER_DIARIZE, 3, TALVO_STATUS_OK},
        {32, TALVO_EXT_SORTFORMER_DIARIZE, 1, TALVO_STATUS_OK},
        {24, TALVO_EXT_SORTFORMER_DIARIZE, 4, TALVO_STATUS_INVALID_ARGUMENT},
        {24, TALVO_EXT_SORTFORMER_DIARIZE, -1, TALVO_STATUS_INVALID_ARGUMENT},
        {20, TALVO_EXT_SORTFORMER_DIARIZE, 0, TALVO_STATUS_BAD_STRUCT_SIZE},
        {12, TALVO_EXT_SORTFORMER_DIARIZE, 0, TALVO_STATUS_BAD_STRUCT_SIZE},
        {24, TALVO_EXT_KIND('S', 'F', 'D', 'X'), 0, TALVO_STATUS_INVALID_ARGUMENT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " " + std::to_string(r.preset));
        Record rec;
        rec.struct_size = r.size;
        rec.kind = r.kind;
        rec.preset = r.preset;
        // The same params object is reused, so each row points it at its own fresh record before
        // the check.
        params.extension = &rec;
        EXPECT_EQ(sf::check_ext(&params), r.want);
    }
}

// Among the cases tried, only a non-null model offered the SFDR kind in the diarize slot is
// accepted; the run and stream slots, another kind and a null model are all refused.
TEST(SortformerStreamConfig, AcceptsOnlyTheDiarizeRecord) {
    talvo_model* model = reinterpret_cast<talvo_model*>(&kVars);  // only compared with NULL
    EXPECT_TRUE(sf::accepts_ext_kind(model, TALVO_EXT_SLOT_DIARIZE, TALVO_EXT_SORTFORMER_DIARIZE));
    EXPECT_FALSE(sf::accepts_ext_kind(model, TALVO_EXT_SLOT_RUN, TALVO_EXT_SORTFORMER_DIARIZE));
    EXPECT_FALSE(sf::accepts_ext_kind(model, TALVO_EXT_SLOT_STREAM, TALVO_EXT_SORTFORMER_DIARIZE));
    EXPECT_FALSE(
        sf::accepts_ext_kind(model, TALVO_EXT_SLOT_DIARIZE, TALVO_EXT_KIND('S', 'F', 'D', 'X')));
    EXPECT_FALSE(
        sf::accepts_ext_kind(nullptr, TALVO_EXT_SLOT_DIARIZE, TALVO_EXT_SORTFORMER_DIARIZE));
}

}  // namespace
