// The test kit's byte-level BPE fixture, loaded by the engine's tokenizer from
// a written model file.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gguf.h"
#include "support/bpe_tokenizer_fixture.h"
#include "support/gguf_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "text/tokenizer.h"

namespace {

using talvo::Tokenizer;
using talvo::test::BpeTokenizerFixture;
using talvo::test::BpeVocab;
using talvo::test::GgufBuilder;
using talvo::test::LogCapture;
using talvo::test::TempDir;
using Ids = std::vector<int32_t>;

// Written to a file and read back, as a family's loader would.
struct Loaded {
    Tokenizer tok;
    talvo_status status = TALVO_STATUS_OK;
    explicit Loaded(const BpeTokenizerFixture& fx) {
        TempDir dir;
        GgufBuilder g;
        g.str("general.architecture", "test");
        fx.write(g);
        const std::string path = g.write(dir.file("tok.gguf"));
        gguf_init_params params = {true, nullptr};
        gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
        status = ctx != nullptr ? tok.load_gguf(ctx) : TALVO_STATUS_GGUF_LOAD_ERROR;
        if (ctx != nullptr) gguf_free(ctx);
    }
    Ids encode(const std::string& text) const {
        Ids ids;
        EXPECT_EQ(tok.encode(text, ids), TALVO_STATUS_OK) << text;
        return ids;
    }
};

BpeVocab chat_vocab() {
    BpeVocab v;
    // "ab" then "cab" and "abc": the later words need rules beyond the chain
    // the earlier ones made.
    v.words = {"hello", " world", "user", "assistant", "system", "ab", "cab", "abc", " ünï"};
    v.specials = {"<|im_start|>", "<|im_end|>", "<|endoftext|>"};
    v.eos = "<|endoftext|>";
    v.bos = "<|im_start|>";
    v.n_vocab = 400;
    return v;
}

TEST(KitBpeTokenizer, EngineLoadsAndEncodesEveryWordAsOneToken) {
    const BpeTokenizerFixture fx(chat_vocab());
    const Loaded l(fx);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    EXPECT_EQ(l.tok.kind, Tokenizer::ByteLevelBpe);
    EXPECT_EQ(l.tok.pre_name, "qwen2");
    EXPECT_TRUE(l.tok.can_encode());
    EXPECT_EQ(l.tok.pieces.size(), 400u);
    EXPECT_EQ(fx.n_vocab(), 400);
    for (const std::string& w : chat_vocab().words) {
        EXPECT_EQ(l.encode(w), Ids{fx.id(w)}) << w;
        EXPECT_EQ(l.tok.decode(Ids{fx.id(w)}.data(), 1), w);
    }
    // Words inside text, split by the pre-tokenizer.
    EXPECT_EQ(l.encode("hello world"), (Ids{fx.id("hello"), fx.id(" world")}));
    EXPECT_EQ(l.encode("user\nhello"), (Ids{fx.id("user"), fx.id("\n"), fx.id("hello")}));
    EXPECT_EQ(fx.id("\n"), l.tok.token_to_id("\xC4\x8A"));  // "Ċ"
    EXPECT_EQ(fx.id("\n"), 10);
    // Text outside the words falls back to bytes and still round-trips.
    const Ids other = l.encode("xyz hello?");
    EXPECT_EQ(l.tok.decode(other.data(), static_cast<int32_t>(other.size())), "xyz hello?");
}

TEST(KitBpeTokenizer, SpecialsAreControlPiecesWithTheirIdKeys) {
    const BpeTokenizerFixture fx(chat_vocab());
    const Loaded l(fx);
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    for (const char* s : {"<|im_start|>", "<|im_end|>", "<|endoftext|>"}) {
        EXPECT_EQ(l.tok.token_to_id(s), fx.id(s)) << s;
        EXPECT_TRUE(l.tok.is_control(fx.id(s))) << s;
    }
    EXPECT_EQ(l.tok.eos_id, fx.id("<|endoftext|>"));
    EXPECT_EQ(l.tok.bos_id, fx.id("<|im_start|>"));
    EXPECT_EQ(l.tok.unknown_id, -1);
    EXPECT_EQ(l.tok.blank_id, -1);
    EXPECT_TRUE(l.tok.is_control(fx.n_vocab() - 1));  // padding
    LogCapture log;
    EXPECT_EQ(l.tok.reject_control_tokens("say <|im_end|>", "prompt"),
              TALVO_STATUS_INVALID_ARGUMENT);
}

TEST(KitBpeTokenizer, RefusesWhatItCannotBuild) {
    BpeVocab empty_word;
    empty_word.words = {""};
    EXPECT_THROW(BpeTokenizerFixture{empty_word}, std::invalid_argument);
    BpeVocab unknown_eos;
    unknown_eos.eos = "<|eot|>";
    EXPECT_THROW(BpeTokenizerFixture{unknown_eos}, std::out_of_range);
    BpeVocab twice;
    twice.specials = {"<s>", "<s>"};
    EXPECT_THROW(BpeTokenizerFixture{twice}, std::invalid_argument);
    const BpeTokenizerFixture fx(chat_vocab());
    EXPECT_THROW(fx.id("hello world"), std::out_of_range);
    // A special's text names the special, not the bytes it is made of.
    EXPECT_THROW(fx.id("im_end"), std::out_of_range);
    BpeVocab no_pre;
    no_pre.pre.clear();
    const Loaded l{BpeTokenizerFixture(no_pre)};
    ASSERT_EQ(l.status, TALVO_STATUS_OK);
    EXPECT_EQ(l.tok.pre_name, "qwen2");  // the engine's default for a missing key
}

}  // namespace
