// voxtral prompts (exact ids), the instruction text, the chunk geometry, the
// packed chunk word and the text/audio segments of a chunked prefill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "support/temp_dir.h"
#include "support/tiny_voxtral.h"

namespace talvo::voxtral {
namespace {

using test::TinyVoxtral;

// Members are built in declaration order, so the directory and tiny model exist before the
// constructor writes and loads the file. The constructor can only EXPECT, so tests ASSERT on model
// themselves.
struct Loaded {
    test::TempDir dir;
    TinyVoxtral t;
    test::VoxtralModelPtr model;
    Loaded() {
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_voxtral(t.write(dir.file("v.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
    }
    const VoxtralModel& m() const { return *static_cast<const VoxtralModel*>(model.get()); }
};

// The shared prompt head: bos, [INST], [BEGIN_AUDIO], then V [AUDIO] placeholders.
std::vector<int32_t> head(const TinyVoxtral& t, int32_t V) {
    std::vector<int32_t> ids = {t.id("<s>"), t.id("[INST]"), t.id("[BEGIN_AUDIO]")};
    ids.insert(ids.end(), static_cast<size_t>(V), t.id("[AUDIO]"));
    return ids;
}

TEST(VoxtralPrompt, TranscriptionPrompts) {
    Loaded l;
    ASSERT_NE(l.model, nullptr);
    const TinyVoxtral& t = l.t;
    std::vector<int32_t> ids;
    int32_t start = -1, suffix = -1;
    // start 3 is the index of the first audio token after the three head ids. suffix 2 counts
    // [/INST] and [TRANSCRIBE], giving 3 + 25 + 2 = 30 ids.
    ASSERT_EQ(build_recognition_prompt(l.m(), nullptr, 25, ids, start, suffix), TALVO_STATUS_OK);
    std::vector<int32_t> want = head(t, 25);
    want.insert(want.end(), {t.id("[/INST]"), t.id("[TRANSCRIBE]")});
    EXPECT_EQ(ids, want);
    EXPECT_EQ(ids.size(), 30u);
    EXPECT_EQ(start, 3);
    EXPECT_EQ(suffix, 2);
    ASSERT_EQ(build_recognition_prompt(l.m(), "", 25, ids, start, suffix), TALVO_STATUS_OK);
    EXPECT_EQ(ids, want);

    // The language hint is the tokenized text "lang:de", placed between [/INST] and [TRANSCRIBE]
    // and counted in the suffix.
    ASSERT_EQ(build_recognition_prompt(l.m(), "de", 25, ids, start, suffix), TALVO_STATUS_OK);
    std::vector<int32_t> hint;
    ASSERT_EQ(l.m().tok.encode("lang:de", hint), TALVO_STATUS_OK);
    want = head(t, 25);
    want.push_back(t.id("[/INST]"));
    want.insert(want.end(), hint.begin(), hint.end());
    want.push_back(t.id("[TRANSCRIBE]"));
    EXPECT_EQ(ids, want);
    EXPECT_EQ(suffix, static_cast<int32_t>(2 + hint.size()));
}

TEST(VoxtralPrompt, InstructionsAndTranslation) {
    struct Case {
        int32_t task;
        const char* target;
        const char* prompt;
        bool made;
        std::string text;
    };
    // "fr" is named in full while "sv" stays a code. A null or empty target defaults to English.
    // Instruct without a prompt makes nothing, and recognize makes nothing even with a target and
    // a prompt.
    const std::vector<Case> cases = {
        {TALVO_TASK_TRANSLATE, "fr", nullptr, true, "Translate this to French."},
        {TALVO_TASK_TRANSLATE, "sv", nullptr, true, "Translate this to sv."},
        {TALVO_TASK_TRANSLATE, nullptr, nullptr, true, "Translate this to English."},
        {TALVO_TASK_TRANSLATE, "", nullptr, true, "Translate this to English."},
        {TALVO_TASK_INSTRUCT, nullptr, "Summarise.", true, "Summarise."},
        {TALVO_TASK_INSTRUCT, nullptr, nullptr, false, ""},
        {TALVO_TASK_RECOGNIZE, "fr", "x", false, ""},
    };
    for (const Case& c : cases) {
        talvo_run_params p;
        talvo_run_params_init(&p);
        p.task = c.task;
        p.target_language = c.target;
        p.prompt = c.prompt;
        // Preset to "old" to show the text is overwritten, and cleared when no instruction is
        // made.
        std::string text = "old";
        EXPECT_EQ(instruction_text(&p, text), c.made) << c.text;
        EXPECT_EQ(text, c.text);
    }
    std::string text;
    EXPECT_FALSE(instruction_text(nullptr, text));

    Loaded l;
    ASSERT_NE(l.model, nullptr);
    std::vector<int32_t> ids, body;
    int32_t start = 0, suffix = 0;
    ASSERT_EQ(build_instruct_prompt(l.m(), "Translate this to French.", 25, ids, start, suffix),
              TALVO_STATUS_OK);
    ASSERT_EQ(l.m().tok.encode("Translate this to French.", body), TALVO_STATUS_OK);
    std::vector<int32_t> want = head(l.t, 25);
    want.insert(want.end(), body.begin(), body.end());
    want.push_back(l.t.id("[/INST]"));
    EXPECT_EQ(ids, want);
    // The suffix counts the instruction's tokens plus [/INST].
    EXPECT_EQ(suffix, static_cast<int32_t>(body.size() + 1));
    // A control token in the instruction is refused.
    EXPECT_EQ(build_instruct_prompt(l.m(), "do [INST] this", 25, ids, start, suffix),
              TALVO_STATUS_INVALID_ARGUMENT);
    // A refused instruction also leaves the id list empty.
    EXPECT_TRUE(ids.empty());
}

TEST(VoxtralPrompt, GeometryWordAndSegments) {
    Hparams hp;
    hp.frontend.sample_rate = 16000;
    hp.frontend.hop_length = 160;
    hp.max_source_positions = 1500;
    hp.downsample = 4;
    // 1500 positions / 4 gives 375 tokens per chunk. 3000 frames at hop 160 is 480000 samples, 30
    // s at 16 kHz. The 160000 samples asked for fit in one chunk.
    Geometry g = geometry(hp, 160000);
    EXPECT_EQ(g.chunk_samples, 480000);
    EXPECT_EQ(g.frames_per_chunk, 3000);
    EXPECT_EQ(g.tokens_per_chunk, 375);
    EXPECT_EQ(g.n_chunks, 1);
    // 31 s is 496000 samples, which rounds up to two chunks: 2 * 375 = 750 audio tokens.
    EXPECT_EQ(geometry(hp, 31 * 16000).n_audio, 750);
    EXPECT_EQ(geometry(hp, 480000).n_chunks, 1);
    EXPECT_EQ(geometry(hp, 480001).n_chunks, 2);
    hp.frontend.chunk_length = 10;
    // chunk_length is in seconds: 10 * 16000 = 160000 samples.
    EXPECT_EQ(geometry(hp, 1).chunk_samples, 160000);
    // Setting n_samples and nb_max_frames takes precedence over the computed chunk size and frame
    // count.
    hp.frontend.n_samples = 3200;
    hp.frontend.nb_max_frames = 100;
    g = geometry(hp, 1);
    EXPECT_EQ(g.chunk_samples, 3200);
    EXPECT_EQ(g.frames_per_chunk, 100);

    // The value fills the low 32 bits; the first flag sets bit 32 and the second bit 40.
    EXPECT_EQ(pack_chunk_word(5, false, false), 5u);
    EXPECT_EQ(pack_chunk_word(5, true, false), 5u | (1ull << 32));
    EXPECT_EQ(pack_chunk_word(0, true, true), (1ull << 32) | (1ull << 40));
    EXPECT_EQ(pack_chunk_word(0x7FFFFFFF, false, true), 0x7FFFFFFFull | (1ull << 40));

    struct Seg {
        int32_t before, audio, after;
    };
    auto check = [](int32_t T, int32_t c, int32_t V, const std::vector<Seg>& want) {
        // The audio starts at index 3. Each chunk splits into text before the audio, audio tokens
        // and text after it.
        const std::vector<ChunkSegments> got = chunk_segments(T, c, 3, V);
        ASSERT_EQ(got.size(), want.size()) << T;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].n_before, want[i].before) << T << " #" << i;
            EXPECT_EQ(got[i].n_audio, want[i].audio) << T << " #" << i;
            EXPECT_EQ(got[i].n_after, want[i].after) << T << " #" << i;
        }
    };
    // 30 tokens in chunks of 8: 3 head + 5 audio, then 8 and 8 audio, then the last 4 audio + 2
    // suffix. That is 5 + 8 + 8 + 4 = 25 audio tokens.
    check(30, 8, 25, {{3, 5, 0}, {0, 8, 0}, {0, 8, 0}, {0, 4, 2}});
    // 3 + 253 fills the first 256-token chunk, and the remaining 122 audio tokens come before the
    // 2 suffix tokens.
    check(380, 256, 375, {{3, 253, 0}, {0, 122, 2}});
    // A chunk of 64 holds all 30 tokens, so there is one segment.
    check(30, 64, 25, {{3, 25, 2}});
}

}  // namespace
}  // namespace talvo::voxtral
