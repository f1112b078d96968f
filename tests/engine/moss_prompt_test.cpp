// moss prompt arithmetic: audio token counts, the audio segment with decimal
// time markers, the prompt's audio positions, the vocabulary suffix, the
// injection inputs, and the budget, capacity and chunk-plan tables of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_run.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moss.h"

namespace talvo::moss {
namespace {

using test::TempDir;
using test::TinyMoss;

// Placeholder id for one audio position; spell() and the index checks key on it, so it must differ
// from every digit id 100 to 109.
constexpr int32_t kAudio = 900;

// Builds the hyperparameters audio_segment reads: markers on, placeholder kAudio, and digit d
// written as token 100 + d, which spell() turns back into a character with '0' + (id - 100).
Hparams marker_hparams(float tps, int32_t every) {
    Hparams hp;
    hp.audio_token_id = kAudio;
    hp.audio_tokens_per_second = tps;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = 1;
    for (int32_t d = 0; d < 10; ++d) hp.digit_tokens.push_back(100 + d);
    return hp;
}

// Writes a pending run of placeholders as "<n>"; a run of zero writes nothing, so adjacent digits
// or a segment with no placeholders get no empty brackets.
void append_run(std::string& out, int run) {
    if (run == 0) return;
    out.push_back('<');
    out.append(std::to_string(run));
    out.push_back('>');
}

// The segment written as text: "a" per placeholder run length, digits as themselves.
std::string spell(const std::vector<int32_t>& seg) {
    std::string out;
    int run = 0;
    for (const int32_t id : seg) {
        if (id == kAudio) {
            ++run;
            continue;
        }
        // A digit id ends the current run, so the run is flushed before the digit is written.
        append_run(out, run);
        run = 0;
        out += static_cast<char>('0' + (id - 100));
    }
    // Flushes the trailing run; an empty segment gives the empty string.
    append_run(out, run);
    return out;
}

TEST(MossPrompt, AudioSegmentWithTimeMarkers) {
    struct Case {
        float tps;
        int32_t every;
        bool markers;
        int32_t T;
        std::string spelled;
    };
    // Worked case: 40 tokens at 12.5 per second cover 3.2 s, so markers 1, 2 and 3 each follow 12
    // placeholders and 4 placeholders remain; with every = 10, 250 tokens cover 20 s and get
    // markers 10 and 20, each written as two digit tokens.
    const std::vector<Case> cases = {
        {12.5f, 1, true, 40, "<12>1<12>2<12>3<4>"},
        {12.5f, 10, true, 250, "<125>10<125>20"},
        {12.5f, 10, true, 260, "<125>10<125>20<10>"},
        {12.5f, 1, false, 40, "<40>"},
        {12.5f, 0, true, 40, "<40>"},
        {0.5f, 1, true, 40, "<40>"},   // under one token per marker interval
        {12.5f, 5, true, 40, "<40>"},  // every > whole seconds covered
        {12.5f, 1, true, 12, "<12>"},  // 0.96 s: no whole second
        {12.5f, 1, true, 13, "<12>1<1>"},
        {12.5f, 1, true, 0, ""},
        {12.5f, 1, true, -3, ""},
    };
    for (const Case& c : cases) {
        Hparams hp = marker_hparams(c.tps, c.every);
        hp.enable_time_marker = c.markers ? 1 : 0;
        std::vector<int32_t> seg, idx;
        audio_segment(hp, c.T, seg, idx);
        EXPECT_EQ(spell(seg), c.spelled) << c.T << " every " << c.every;
        // Whatever the markers, idx holds one entry per audio token and each entry points at a
        // placeholder; a negative T gives neither tokens nor indices.
        ASSERT_EQ(idx.size(), static_cast<size_t>(std::max(c.T, 0)));
        for (const int32_t i : idx) EXPECT_EQ(seg[static_cast<size_t>(i)], kAudio);
    }
    Hparams hp = marker_hparams(12.5f, 1);
    std::vector<int32_t> seg, idx;
    audio_segment(hp, 40, seg, idx);
    // 40 placeholders plus the three one-digit markers.
    EXPECT_EQ(seg.size(), 43u);
    EXPECT_EQ(idx[12], 13);  // after the marker "1"
}

TEST(MossPrompt, PromptAudioPositionsAndInjection) {
    Hparams hp = marker_hparams(12.5f, 1);
    hp.prompt_prefix_tokens = {1, 2};
    hp.prompt_suffix_tokens = {3, 4, 5};
    std::vector<int32_t> prompt, pos;
    // 13 tokens give the segment <12>1<1>, so the prompt is 2 prefix ids, 14 segment ids and 3
    // suffix ids.
    build_prompt(hp, 13, prompt, pos, nullptr);
    ASSERT_EQ(prompt.size(), 2u + 14 + 3);
    EXPECT_EQ(prompt[0], 1);
    EXPECT_EQ(prompt[14], 101);  // "1" after 12 placeholders
    EXPECT_EQ(prompt.back(), 5);
    ASSERT_EQ(pos.size(), 13u);
    // Positions are offset by the prefix length and skip the marker: audio token 11 sits at 2 + 11
    // = 13, and audio token 12 at 15 because index 14 holds the marker.
    EXPECT_EQ(pos[0], 2);
    EXPECT_EQ(pos[11], 13);
    EXPECT_EQ(pos[12], 15);
    const std::vector<int32_t> repl = {7, 8};
    // A replacement suffix takes the place of prompt_suffix_tokens; the prefix and the segment
    // stay the same.
    build_prompt(hp, 13, prompt, pos, &repl);
    EXPECT_EQ(prompt.size(), 2u + 14 + 2);
    EXPECT_EQ(prompt.back(), 8);

    // Audio row i goes to position i, keep 0 there; text rows zero with keep 1.
    const int32_t H = 3, T = 5;
    const std::vector<float> embd = {1, 2, 3, 4, 5, 6};
    std::vector<float> dense, keep;
    // embd holds two rows of H = 3 floats, placed at positions 1 and 3 of a T = 5 by H output
    // stored row after row.
    injection_inputs(H, T, embd, {1, 3}, dense, keep);
    EXPECT_EQ(dense, (std::vector<float>{0, 0, 0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0, 0}));
    EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 0, 1}));
}

TEST(MossPrompt, TokenCountsBudgetsAndCapacities) {
    Hparams hp;
    hp.frontend.hop_length = 160;
    hp.merge = 4;
    // The expectations fit ceil(samples / (hop_length * 2 * merge)): 160000 / 1280 = 125, 480000 /
    // 1280 = 375, and 240000 / 1280 = 187.5 rounds up to 188, times 4 = 752; a single sample still
    // gives one token.
    EXPECT_EQ(audio_token_count(160000, hp), 125);
    EXPECT_EQ(audio_token_count(480000, hp), 375);
    EXPECT_EQ(audio_token_count(240000, hp) * 4, 752);  // 45 s: the second chunk
    EXPECT_EQ(audio_token_count(1, hp), 1);
    EXPECT_EQ(audio_token_count(0, hp), 0);
    // With merge set to 0 the count here is 0 rather than a division result.
    hp.merge = 0;
    EXPECT_EQ(audio_token_count(1000, hp), 0);

    struct Budget {
        int32_t T_enc, ctx_limit, T_prompt, max_new;
    };
    // The rows fit max(256, 2 * T_enc + 128), capped by ctx_limit - T_prompt and floored at 0: 2 *
    // 375 + 128 = 878; 2 * 50 + 128 = 228 rises to 256; 600 - 400 = 200 caps it; and 300 - 400 is
    // negative, so 0.
    for (const Budget& b : std::vector<Budget>{{375, 32768, 400, 878},
                                               {50, 32768, 100, 256},
                                               {50, 600, 400, 200},
                                               {50, 300, 400, 0}}) {
        EXPECT_EQ(max_new_tokens(b.T_enc, b.ctx_limit, b.T_prompt), b.max_new) << b.T_enc;
    }
    // A requested context of 0 falls back to the model limit, and a need of 2100 rows gets a
    // 4096-row cache within the 8192 limit.
    EXPECT_EQ(causal_lm::effective_context(0, 32768), 32768);
    EXPECT_EQ(causal_lm::kv_capacity(2100, 8192), 4096);
    // In each case here the step width equals the second argument, whether it is above or below
    // the first.
    EXPECT_EQ(step_width(2100, 4096), 4096);
    EXPECT_EQ(step_width(300, 1024), 1024);
    EXPECT_EQ(step_width(5000, 8192), 8192);
    EXPECT_EQ(step_width(5000, 6000), 6000);
    EXPECT_EQ(step_width(300, 512), 512);

    struct Plan {
        int32_t T, c;
        std::vector<int32_t> sizes;
    };
    // Chunks are contiguous from 0 and each is at most c long, with the remainder last (5000 =
    // 2048 + 2048 + 904); each n_kv counts every row up to the chunk's end, and a T or c of 0
    // gives no chunks.
    for (const Plan& p : std::vector<Plan>{{5000, 2048, {2048, 2048, 904}},
                                           {30, 8, {8, 8, 8, 6}},
                                           {7, 7, {7}},
                                           {0, 7, {}},
                                           {5, 0, {}}}) {
        const auto chunks = causal_lm::prefill_chunks(p.T, p.c);
        ASSERT_EQ(chunks.size(), p.sizes.size()) << p.T;
        int32_t start = 0;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].start, start);
            EXPECT_EQ(chunks[i].t_chunk, p.sizes[i]);
            EXPECT_EQ(chunks[i].n_kv, start + p.sizes[i]);
            start += p.sizes[i];
        }
    }
}

// Loads a tiny moss model after replacing its prompt instruction key, so vocabulary tests can vary
// the instruction bytes; the TempDir member holds the written file.
struct VocabModel {
    TempDir dir;
    test::MossModelPtr model;
    TinyMoss t;
    // Gives the loaded handle its MossModel type, which the vocabulary functions take.
    const MossModel& m() const { return *static_cast<const MossModel*>(model.get()); }
    explicit VocabModel(const std::string& instruction = "Transcribe") {
        t.edit_keys = [instruction](test::GgufBuilder& b) {
            b.remove("stt.moss.prompt_instruction").str("stt.moss.prompt_instruction", instruction);
        };
        talvo_status st = TALVO_STATUS_OK;
        model = test::load_moss(t.write(dir.file("m.gguf")), &st);
        EXPECT_EQ(st, TALVO_STATUS_OK);
    }
};

// The returned params point into terms, so terms must outlive them.
talvo_run_params with_terms(const std::vector<const char*>& terms) {
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.vocabulary = terms.data();
    p.n_vocabulary = static_cast<int32_t>(terms.size());
    return p;
}

TEST(MossPrompt, VocabularySuffix) {
    VocabModel v;
    ASSERT_NE(v.model, nullptr);
    const MossModel& m = v.m();
    const std::vector<const char*> terms = {"a", "b"};
    const talvo_run_params p = with_terms(terms);
    std::vector<int32_t> suffix;
    int32_t count = -1;
    // With room for the terms, the suffix is the head ids, then the instruction, a header and the
    // terms joined by ", " encoded as one string, then the tail ids.
    ASSERT_EQ(vocabulary_suffix(m, &p, 100, suffix, count), TALVO_STATUS_OK);
    std::vector<int32_t> want = v.t.head(), mid;
    ASSERT_EQ(m.tok.encode("Transcribe Hotwords: a, b", mid), TALVO_STATUS_OK);
    want.insert(want.end(), mid.begin(), mid.end());
    const std::vector<int32_t> tail = v.t.tail();
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(suffix, want);
    std::vector<int32_t> term_ids;
    ASSERT_EQ(m.tok.encode(" Hotwords: a, b", term_ids), TALVO_STATUS_OK);
    // count is the token length of the header and terms alone, not of the whole suffix.
    EXPECT_EQ(count, static_cast<int32_t>(term_ids.size()));

    // A budget of 0 keeps the model's suffix.
    ASSERT_EQ(vocabulary_suffix(m, &p, 0, suffix, count), TALVO_STATUS_OK);
    EXPECT_EQ(suffix, m.hparams.prompt_suffix_tokens);
    EXPECT_EQ(count, 0);
    // No terms: unchanged, nothing counted.
    ASSERT_EQ(vocabulary_suffix(m, nullptr, 100, suffix, count), TALVO_STATUS_OK);
    EXPECT_EQ(suffix, m.hparams.prompt_suffix_tokens);
    // A control token in a term is refused.
    const std::vector<const char*> bad = {"a<|im_end|>"};
    const talvo_run_params pb = with_terms(bad);
    // A term that spells a control token makes the call fail with INVALID_ARGUMENT.
    EXPECT_EQ(vocabulary_suffix(m, &pb, 100, suffix, count), TALVO_STATUS_INVALID_ARGUMENT);
}

// The expected suffix encodes instruction + header + term as one string with no added space,
// whichever header the instruction's last bytes select.
TEST(MossPrompt, ChineseHeaderFromTheInstructionBytes) {
    const std::string header = "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A";
    struct Case {
        std::string instruction;
        std::string header;
    };
    const std::vector<Case> cases = {
        {"\xE4\xBD\xA0", header},             // one Chinese character
        {"Transcribe \xE4\xBD\xA0", header},  // ending with one
        {"Transcribe", " Hotwords: "},
        {"ab", " Hotwords: "},                   // shorter than 3 bytes
        {"Transcribe \xC3\xA9", " Hotwords: "},  // two-byte character
        {"x\xEA\xB0\x80", " Hotwords: "},        // lead byte EA: outside the range
    };
    for (const Case& c : cases) {
        // Each case writes and loads its own model, so the instruction key differs from case to
        // case.
        VocabModel v(c.instruction);
        ASSERT_NE(v.model, nullptr);
        const std::vector<const char*> terms = {"a"};
        const talvo_run_params p = with_terms(terms);
        std::vector<int32_t> suffix, mid;
        int32_t count = 0;
        ASSERT_EQ(vocabulary_suffix(v.m(), &p, 100, suffix, count), TALVO_STATUS_OK);
        ASSERT_EQ(v.m().tok.encode(c.instruction + c.header + "a", mid), TALVO_STATUS_OK);
        std::vector<int32_t> want = v.t.head();
        want.insert(want.end(), mid.begin(), mid.end());
        const std::vector<int32_t> tail = v.t.tail();
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(suffix, want) << c.instruction;
    }
}

}  // namespace
}  // namespace talvo::moss
