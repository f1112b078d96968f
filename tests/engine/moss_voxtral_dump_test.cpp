// moss and voxtral with dumps on for the whole process (TALVO_DUMP_DIR is
// latched at the first use): the encoder, adaptor or projector, and decoder
// taps of one run, the eighth step's logits written once, and a chunked
// prefill that warns and dumps only its last logits, equal to the single
// shot's.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "arch/voxtral/voxtral.h"
#include "graph/ops.h"
#include "support/chirp.h"
#include "support/dump_dir.h"
#include "support/env_guard.h"
#include "support/graph_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tiny_moss.h"
#include "support/tiny_voxtral.h"

namespace talvo {
namespace {

const auto* const g_env = test::enable_dumps("dumps");

talvo_model* load(const test::TinyMoss& t, const std::string& path, talvo_status* st) {
    return test::load_moss(t.write(path), st).release();
}
talvo_model* load(const test::TinyVoxtral& t, const std::string& path, talvo_status* st) {
    return test::load_voxtral(t.write(path), st).release();
}
talvo_session* open_session(const test::TinyMoss&, talvo_model* m) {
    return test::moss_session(m).release();
}
talvo_session* open_session(const test::TinyVoxtral&, talvo_model* m) {
    return test::voxtral_session(m).release();
}

// A tiny model whose decoder emits the ten words, then end of text: the
// eighth step emits words[8].
template <class Tiny, class Session>
struct Rig {
    test::TempDir dir;
    Tiny t;
    std::vector<std::string> words;
    std::vector<int32_t> ids;
    std::unique_ptr<talvo_model, decltype(&talvo_model_free)> model{nullptr, &talvo_model_free};
    std::unique_ptr<talvo_session, decltype(&talvo_session_free)> session{nullptr,
                                                                          &talvo_session_free};

    explicit Rig(std::vector<std::string> w) : words(std::move(w)) {
        for (const std::string& x : words) ids.push_back(t.id(x));
        t.set_forced(test::ForcedOutput::sequence(ids, t.eos()));
        talvo_status st = TALVO_STATUS_OK;
        model.reset(load(t, dir.file("m.gguf"), &st));
        EXPECT_EQ(st, TALVO_STATUS_OK);
        if (model != nullptr) session.reset(open_session(t, model.get()));
    }
    Session& s() { return *static_cast<Session*>(session.get()); }
    // One 0.2-s chunk: 25 audio tokens.
    talvo_status run() {
        const std::vector<float> x = test::chirp(3200, 250, 550);
        return talvo_run(session.get(), x.data(), static_cast<int>(x.size()), nullptr);
    }
    size_t vocab() const { return static_cast<size_t>(t.vocab()); }
};

using MossRig = Rig<test::TinyMoss, moss::MossSession>;
using VoxtralRig = Rig<test::TinyVoxtral, voxtral::VoxtralSession>;

const std::vector<std::string> kMossWords = {" Hello", " Hi", " a", " b", "Alice",
                                             "x",      "y",   "z",  "q",  "w"};
const std::vector<std::string> kVoxtralWords = {" Hello", " Hi", " world", "lang", ":",
                                                "x",      "y",   "z",      "q",    "w"};

// The run's text, no chunk warning, the prompt pass's logits picking the first
// word and the eighth step's picking words[8] (a later step would have
// overwritten them with another word).
template <class R>
void expect_run_and_logits(R& r) {
    test::LogCapture log;
    ASSERT_EQ(r.run(), TALVO_STATUS_OK);
    std::string want;
    for (const std::string& w : r.words) want += w;
    EXPECT_EQ(talvo_raw_text(r.session.get()), want);
    EXPECT_EQ(log.count("exceeds the"), 0) << log.dump();
    const size_t V = r.vocab();
    const std::vector<float> logits = test::read_dump("dec.logits_raw");
    ASSERT_GE(logits.size(), V);
    EXPECT_EQ(argmax_first(logits.data() + logits.size() - V, static_cast<int64_t>(V)), r.ids[0]);
    const std::vector<float> gen8 = test::read_dump("dec.logits_raw.gen8");
    ASSERT_EQ(gen8.size(), V);
    EXPECT_EQ(argmax_first(gen8.data(), static_cast<int64_t>(V)), r.ids[8]);
}

void expect_sizes(const std::vector<std::pair<const char*, size_t>>& sizes) {
    for (const auto& [name, n] : sizes) EXPECT_EQ(test::read_dump(name).size(), n) << name;
}

// The audio rows of the injected prompt are the run's audio embeddings.
void expect_injected(size_t H, size_t T, size_t first, const std::vector<float>& audio) {
    const std::vector<float> injected = test::read_dump("dec.audio_injected");
    ASSERT_EQ(injected.size(), H * T);
    EXPECT_EQ(std::vector<float>(
                  injected.begin() + static_cast<std::ptrdiff_t>(first * H),
                  injected.begin() + static_cast<std::ptrdiff_t>(first * H + audio.size())),
              audio);
}

// With a 7-token prefill chunk: the family's warning, and the last chunk's
// logits dumped equal to the single shot's last row.
template <class R>
void expect_chunked_logits(R& r, const std::string& tag, size_t T) {
    ASSERT_EQ(r.run(), TALVO_STATUS_OK);
    const std::vector<float> single = test::read_dump("dec.logits_raw");
    const size_t V = r.vocab();
    ASSERT_GE(single.size(), V);
    const std::vector<float> last(single.end() - static_cast<std::ptrdiff_t>(V), single.end());
    std::filesystem::remove(test::dump_path() / "dec.logits_raw.f32");

    test::EnvGuard env("TALVO_PREFILL_CHUNK", "7");
    test::LogCapture log;
    ASSERT_EQ(r.run(), TALVO_STATUS_OK);
    EXPECT_TRUE(log.contains(tag + " run: T_prompt=" + std::to_string(T) +
                                 " exceeds the 7-token prefill chunk — only dec.logits_raw is "
                                 "dumped (per-chunk hidden states have no single-shot "
                                 "counterpart)",
                             TALVO_LOG_WARN))
        << log.dump();
    const std::vector<float> chunked = test::read_dump("dec.logits_raw");
    ASSERT_EQ(chunked.size(), V);
    EXPECT_TRUE(test::all_close(chunked, last, test::Tol::F16));  // F16 cache and mask
}

// prefix, 25 audio tokens with no marker inside 0.2 s, suffix
size_t moss_prompt_length(const test::TinyMoss& t) {
    return t.prefix().size() + 25 + t.suffix().size();
}

TEST(MossDump, OneRunWritesEveryTapAndTheEighthStepOnce) {
    MossRig r(kMossWords);
    ASSERT_NE(r.session, nullptr);
    expect_run_and_logits(r);
    const size_t H = 16, T_enc = 25, T = moss_prompt_length(r.t);
    EXPECT_EQ(test::read_dump("enc.mel.in"), r.s().mel);
    EXPECT_EQ(test::read_dump("enc.adaptor.out"), r.s().audio_embd);
    expect_sizes({{"enc.pos_add.out", H * 50},
                  {"enc.block.0.out", H * 50},
                  {"enc.ln_post.out", H * 50},
                  {"enc.merge.out", 2 * H * T_enc},
                  {"dec.token_emb", H * T},
                  {"dec.block.0.out", H * T},
                  {"dec.out_before_head", H * T}});
    expect_injected(H, T, r.t.prefix().size(), r.s().audio_embd);
}

TEST(MossDump, ChunkedPrefillWarnsAndDumpsTheLastLogits) {
    MossRig r(kMossWords);
    ASSERT_NE(r.session, nullptr);
    expect_chunked_logits(r, "moss", moss_prompt_length(r.t));
}

// bos, [INST], [BEGIN_AUDIO], 25 audio tokens, [/INST], [TRANSCRIBE]
TEST(VoxtralDump, OneRunWritesEveryTapAndTheEighthStepOnce) {
    VoxtralRig r(kVoxtralWords);
    ASSERT_NE(r.session, nullptr);
    expect_run_and_logits(r);
    const size_t D = 8, P = 50, H = 16, T = 30;
    EXPECT_EQ(test::read_dump("enc.mel.in"), r.s().mel);
    EXPECT_EQ(test::read_dump("proj.out"), r.s().audio_embd);  // one chunk
    expect_sizes({{"enc.block.0.out", D * P},
                  {"enc.out", D * P},
                  {"dec.token_emb", H * T},
                  {"dec.block.0.out", H * T},
                  {"dec.out_before_head", H * T}});
    expect_injected(H, T, 3, r.s().audio_embd);
}

TEST(VoxtralDump, ChunkedPrefillWarnsAndDumpsTheLastLogits) {
    VoxtralRig r(kVoxtralWords);
    ASSERT_NE(r.session, nullptr);
    expect_chunked_logits(r, "voxtral", 30);
}

}  // namespace
}  // namespace talvo
