/*
 * Checks the versioned record helpers of the C API: each _init writes its record's size and
 * defaults and zeroes the rest, overlay_params merges a caller's possibly shorter run-params
 * record over defaults, copy_result writes a result only as far as both layouts reach, and
 * talvo_ext_check validates an extension header's size and kind. Tests fill memory with marker
 * bytes first, so any byte a helper skips or writes out of bounds shows up in the comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "records.h"
#include "talvo.h"

namespace {

// Fills a record's bytes with a marker, runs its _init and returns the bytes.
template <class Record, class Init>
std::vector<uint8_t> init_bytes(Init init) {
    // Record is default-constructed only as raw storage; the memset below decides every byte
    // before init runs.
    Record r;
    // The 0xAB marker makes any byte that init leaves alone visible, since a correct init turns
    // every gap into zero or a default.
    std::memset(static_cast<void*>(&r), 0xAB, sizeof r);
    // Each _init returns the record it filled, and given NULL returns NULL; the second call is
    // made after the copy so it cannot affect the bytes returned.
    EXPECT_EQ(init(&r), &r);
    std::vector<uint8_t> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    EXPECT_EQ(init(nullptr), nullptr);
    return out;
}

// Builds the bytes an init should leave: all zero, struct_size as an 8-byte value at offset 0, and
// for each pair the first width bytes of the value at its offset. On a little-endian host {64,
// 0xFFFFFFFF} with width 4 writes four 0xFF bytes, the 32-bit -1 of family_option.
std::vector<uint8_t> expected_bytes(size_t size, std::initializer_list<std::pair<size_t, int64_t>> i32s,
                                    size_t width = 4) {
    std::vector<uint8_t> out(size, 0);
    uint64_t s = size;
    std::memcpy(out.data(), &s, 8);
    for (auto [offset, value] : i32s) std::memcpy(out.data() + offset, &value, width);
    return out;
}

// Every record is expected to hold exactly its size in the first 8 bytes and zero elsewhere,
// padding included, apart from the two run-params defaults listed.
TEST(Records, InitWritesSizeDefaultsAndZeroGaps) {
    EXPECT_EQ(init_bytes<talvo_model_load_params>(talvo_model_load_params_init),
              expected_bytes(24, {}));
    EXPECT_EQ(init_bytes<talvo_session_params>(talvo_session_params_init), expected_bytes(24, {}));
    // timestamps AUTO at 12, family_option -1 at 64.
    EXPECT_EQ(init_bytes<talvo_run_params>(talvo_run_params_init),
              expected_bytes(104, {{12, 1}, {64, 0xFFFFFFFF}}));
    EXPECT_EQ(init_bytes<talvo_timings>(talvo_timings_init), expected_bytes(24, {}));
    EXPECT_EQ(init_bytes<talvo_segment>(talvo_segment_init), expected_bytes(56, {}));
    EXPECT_EQ(init_bytes<talvo_word>(talvo_word_init), expected_bytes(48, {}));
    EXPECT_EQ(init_bytes<talvo_token>(talvo_token_init), expected_bytes(48, {}));
    EXPECT_EQ(init_bytes<talvo_speaker_segment>(talvo_speaker_segment_init),
              expected_bytes(32, {}));
    EXPECT_EQ(init_bytes<talvo_vad_info>(talvo_vad_info_init), expected_bytes(16, {}));
    EXPECT_EQ(init_bytes<talvo_vad_session_params>(talvo_vad_session_params_init),
              expected_bytes(16, {}));
    EXPECT_EQ(init_bytes<talvo_vad_result>(talvo_vad_result_init), expected_bytes(32, {}));
    EXPECT_EQ(init_bytes<talvo_vad_segment>(talvo_vad_segment_init), expected_bytes(24, {}));
}

TEST(Records, RunParamsDefaultsByName) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    EXPECT_EQ(p.struct_size, 104u);
    EXPECT_EQ(p.task, TALVO_TASK_RECOGNIZE);
    EXPECT_EQ(p.timestamps, TALVO_TIMESTAMPS_AUTO);
    EXPECT_EQ(p.family_option, -1);
    EXPECT_EQ(p.language, nullptr);
    EXPECT_EQ(p.extension, nullptr);
    EXPECT_EQ(p.vocabulary, nullptr);
    EXPECT_EQ(p.transcript_prefix, nullptr);
}

// A caller built against the smallest accepted layout must still get defaults for every field past
// its own struct_size, whatever its memory holds there.
TEST(Records, OldestRunParamsLayoutKeepsDefaultsBeyondItsSize) {
    talvo_run_params defaults;
    talvo_run_params_init(&defaults);
    // A caller of the oldest layout: memory past byte 68 holds garbage.
    talvo_run_params caller;
    std::memset(static_cast<void*>(&caller), 0x5A, sizeof caller);
    // kMinRunParams is 68 here, the value got.struct_size is checked against below.
    caller.struct_size = talvo::kMinRunParams;
    caller.task = TALVO_TASK_TRANSLATE;
    caller.family_option = 3;
    // overlay_params takes the caller's bytes up to its struct_size and the defaults after that;
    // the result keeps the caller's 68 rather than the full size.
    talvo_run_params got = talvo::overlay_params(defaults, &caller);
    EXPECT_EQ(got.struct_size, 68u);
    EXPECT_EQ(got.task, TALVO_TASK_TRANSLATE);
    EXPECT_EQ(got.family_option, 3);
    EXPECT_EQ(got.vocabulary, nullptr);
    EXPECT_EQ(got.n_vocabulary, 0);
    EXPECT_EQ(got.prompt, nullptr);
    EXPECT_EQ(got.transcript_prefix, nullptr);

    // With no caller record the result is the defaults byte for byte.
    talvo_run_params none = talvo::overlay_params(defaults, static_cast<talvo_run_params*>(nullptr));
    EXPECT_EQ(std::memcmp(&none, &defaults, sizeof none), 0);
}

TEST(Records, ResultCopyKeepsCallerSizeAndWritesNoFurther) {
    talvo_segment full;
    talvo_segment_init(&full);
    full.t0_ms = 10;
    full.speaker = 2;

    // Oldest segment layout: 48 bytes, no speaker; byte 48 onward untouched.
    talvo_segment small;
    std::memset(static_cast<void*>(&small), 0xEE, sizeof small);
    small.struct_size = 48;
    // copy_result writes only up to the smaller of the caller's size and its own, and leaves the
    // caller's struct_size as it was.
    talvo::copy_result(full, &small);
    EXPECT_EQ(small.struct_size, 48u);
    EXPECT_EQ(small.t0_ms, 10);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&small);
    for (size_t i = 48; i < sizeof small; ++i) EXPECT_EQ(bytes[i], 0xEE) << i;

    // A caller with a larger, newer layout keeps reading its own size.
    struct {
        talvo_word word;
        uint8_t tail[152];
    } big;
    std::memset(&big, 0xEE, sizeof big);
    big.word.struct_size = 200;
    talvo_word w;
    talvo_word_init(&w);
    w.n_tokens = 4;
    // The caller claims 200 bytes, more than talvo_word holds, so copying stops at this version's
    // size and the tail keeps its marker.
    talvo::copy_result(w, &big.word);
    EXPECT_EQ(big.word.struct_size, 200u);
    EXPECT_EQ(big.word.n_tokens, 4);
    for (uint8_t b : big.tail) EXPECT_EQ(b, 0xEE);
}

// Cases are ordered to show the precedence: a header under 16 bytes fails on size whatever the
// kind, a complete header with the wrong kind fails on kind before size, and only then is min_size
// compared.
TEST(ExtCheck, OrderOfChecks) {
    const uint32_t pkst = TALVO_EXT_KIND('P', 'K', 'S', 'T');
    // The kind packs its four characters so that their bytes in memory spell the code in order, as
    // the next test checks for each named kind.
    EXPECT_EQ(pkst, 0x54534B50u);
    struct Ext {
        uint64_t struct_size;
        uint32_t kind;
        uint32_t pad;
        uint64_t body;
    };
    const struct {
        uint64_t size;
        uint32_t kind;
        uint64_t min_size;
        talvo_status want;
    } cases[] = {
        {24, pkst, 24, TALVO_STATUS_OK},
        {16, pkst, 24, TALVO_STATUS_BAD_STRUCT_SIZE},            // right kind, too small
        {16, TALVO_EXT_KIND('W', 'H', 'R', 'N'), 24, TALVO_STATUS_INVALID_ARGUMENT},  // kind first
        {8, pkst, 24, TALVO_STATUS_BAD_STRUCT_SIZE},             // header incomplete
        {8, 0, 0, TALVO_STATUS_BAD_STRUCT_SIZE},
        {15, pkst, 0, TALVO_STATUS_BAD_STRUCT_SIZE},
        {16, pkst, 16, TALVO_STATUS_OK},
        {~0ull, pkst, 24, TALVO_STATUS_OK},                      // sizes compare unsigned
    };
    for (const auto& c : cases) {
        // The header's struct_size and kind take the first 16 bytes; body exists only so sizes up
        // to 24 stay inside the object.
        Ext ext{c.size, c.kind, 0, 0};
        EXPECT_EQ(talvo_ext_check(&ext, pkst, c.min_size), c.want) << c.size << " " << c.kind;
    }
    // A NULL extension means none was given and passes.
    EXPECT_EQ(talvo_ext_check(nullptr, pkst, 24), TALVO_STATUS_OK);
}

TEST(ExtCheck, KindsSpellTheirCodeInMemory) {
    const struct {
        uint32_t kind;
        const char* code;
    } kinds[] = {
        {TALVO_EXT_WHISPER_RUN, "WHRN"},
        {TALVO_EXT_PARAKEET_STREAM, "PKST"},
        {TALVO_EXT_PARAKEET_BUFFERED, "PKBS"},
        {TALVO_EXT_VOXTRAL_REALTIME_STREAM, "VRST"},
        {TALVO_EXT_MOONSHINE_STREAMING_STREAM, "MSST"},
        {TALVO_EXT_SORTFORMER_DIARIZE, "SFDR"},
    };
    // Comparing the kind's memory with the code string checks the byte order, not only the numeric
    // value.
    for (const auto& k : kinds) EXPECT_EQ(std::memcmp(&k.kind, k.code, 4), 0) << k.code;
}

}  // namespace
