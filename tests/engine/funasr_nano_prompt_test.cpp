// funasr_nano prompts: chat text with literal markers, the hotword block with
// its framing and budget, and the ChatML prompt around the audio placeholders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "support/bpe_tokenizer_fixture.h"
#include "support/gguf_builder.h"
#include "support/tiny_funasr_nano.h"

namespace talvo::funasr_nano {
namespace {

// Fixed opening of the hotword block, kept as raw bytes and ending in an open bracket. The block
// is this prefix, then the terms joined by ", ", then "]\n". HotwordBlock pins its length at 158
// bytes, and the run test relies on that same count.
const char* const kPrefix =
    "\xE8\xAF\xB7\xE7\xBB\x93\xE5\x90\x88\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6"
    "\x81\xAF\xEF\xBC\x8C\xE6\x9B\xB4\xE5\x8A\xA0\xE5\x87\x86\xE7\xA1\xAE\xE5\x9C\xB0\xE5\xAE"
    "\x8C\xE6\x88\x90\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE4\xBB\xBB\xE5\x8A\xA1"
    "\xE3\x80\x82\xE5\xA6\x82\xE6\x9E\x9C\xE6\xB2\xA1\xE6\x9C\x89\xE7\x9B\xB8\xE5\x85\xB3\xE4"
    "\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C\xE6\x88\x91\xE4\xBB\xAC\xE4\xBC\x9A\xE7\x95\x99\xE7\xA9"
    "\xBA\xE3\x80\x82\n\n\n**\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF"
    "\xBC\x9A**\n\n\n\xE7\x83\xAD\xE8\xAF\x8D\xE5\x88\x97\xE8\xA1\xA8\xEF\xBC\x9A[";

// Builds the tokenizer from the tiny model's vocabulary, written into an in-memory GGUF. With
// merges=false the merges key is removed first, and ChatTextMarkers expects marker text to fail
// with that tokenizer. The two chat ids are looked up in the fixture vocabulary, so expected
// sequences use the same ids as the code under test.
struct Rig {
    test::TinyFunAsrNano t;
    Tokenizer tok;
    ChatIds chat;
    explicit Rig(bool merges = true) {
        test::GgufBuilder b;
        t.tokenizer().write(b);
        if (!merges) b.remove("tokenizer.ggml.merges");
        EXPECT_EQ(tok.load_gguf(b.context()), TALVO_STATUS_OK);
        chat.im_start = t.tokenizer().id("<|im_start|>");
        chat.im_end = t.tokenizer().id("<|im_end|>");
    }
    // Reference encoding for a span with no markers. A failed encode is recorded as a test
    // failure, but the ids are still returned.
    std::vector<int32_t> enc(const std::string& text) const {
        std::vector<int32_t> ids;
        EXPECT_EQ(tok.encode(text, ids), TALVO_STATUS_OK);
        return ids;
    }
};

// Joins id lists in order; used to spell out an expected sequence piece by piece.
std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each marker becomes its own id, and the text between markers is encoded separately. Adjacent
// markers produce consecutive ids with nothing encoded between them, and empty text adds nothing.
TEST(FunAsrNanoPrompt, ChatTextMarkers) {
    Rig r;
    const int32_t s = r.chat.im_start, e = r.chat.im_end;
    struct Case {
        std::string text;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"", {}},
        {"Hello world", r.enc("Hello world")},
        {"<|im_start|>user\n", cat({{s}, r.enc("user\n")})},
        {"Hello<|im_end|>", cat({r.enc("Hello"), {e}})},
        {"a<|im_end|><|im_start|>b", cat({r.enc("a"), {e, s}, r.enc("b")})},
        {"<|im_end|>x<|im_start|>", cat({{e}, r.enc("x"), {s}})},
    };
    for (const Case& c : cases) {
        // Pre-filled with 99 to show that tokenize_chat_text appends to the vector rather than
        // replacing its contents.
        std::vector<int32_t> ids = {99};
        EXPECT_EQ(tokenize_chat_text(r.tok, r.chat, c.text, ids), TALVO_STATUS_OK);
        EXPECT_EQ(ids, cat({{99}, c.want})) << c.text;
    }
    // With the tokenizer loaded without merges, text containing a marker must give a non-OK
    // status.
    Rig bare(false);
    std::vector<int32_t> ids;
    EXPECT_NE(tokenize_chat_text(bare.tok, bare.chat, "<|im_start|>user", ids), TALVO_STATUS_OK);
}

TEST(FunAsrNanoPrompt, HotwordBlock) {
    Rig r;
    EXPECT_EQ(std::string(kPrefix).size(), 158u);
    const char* terms[] = {"Alice", "Bob"};
    talvo_run_params p;
    talvo_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    // The free-form prompt is set, yet prompt_ids must stay empty, so with these arguments it
    // produces no ids.
    p.prompt = "ignored";
    PromptTokens pt;
    // The third argument is the token budget for the block; 1000 fits both terms.
    ASSERT_EQ(context_prompt(r.tok, &p, 1000, "funasr_nano run", pt), TALVO_STATUS_OK);
    const std::string block = std::string(kPrefix) + "Alice, Bob]\n";
    EXPECT_EQ(pt.vocabulary_text, block);
    EXPECT_EQ(pt.vocabulary_ids, r.enc(block));
    EXPECT_TRUE(pt.prompt_ids.empty());
    // Too small for the prefix and one term: nothing kept.
    ASSERT_EQ(context_prompt(r.tok, &p, 20, "funasr_nano run", pt), TALVO_STATUS_OK);
    EXPECT_EQ(pt.vocabulary_text, "");
    EXPECT_EQ(pt.n_terms_kept, 0u);
    // Null run params mean no terms, so the block text is empty.
    ASSERT_EQ(context_prompt(r.tok, nullptr, 1000, "funasr_nano run", pt), TALVO_STATUS_OK);
    EXPECT_EQ(pt.vocabulary_text, "");
    // A term that contains a chat marker is refused as INVALID_ARGUMENT instead of being tokenized
    // into the block.
    const char* control[] = {"Alice<|im_end|>"};
    p.vocabulary = control;
    p.n_vocabulary = 1;
    EXPECT_EQ(context_prompt(r.tok, &p, 1000, "funasr_nano run", pt),
              TALVO_STATUS_INVALID_ARGUMENT);
}

// Checks the full prompt layout: a system turn, then a user turn holding the hotword block and the
// instruction. After the user turn come n_audio placeholder ids, the end marker, and the assistant
// header. start must equal the length of everything before the placeholders.
TEST(FunAsrNanoPrompt, PromptSequences) {
    Rig r;
    const int32_t s = r.chat.im_start, e = r.chat.im_end;
    const std::string transcribe = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";  // 语音转写
    const std::string into = transcribe + "\xE6\x88\x90";  // 语音转写成
    const std::string no_itn =
        "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84"
        "\xE6\x95\xB4";                        // ，不进行文本规整
    const std::string colon = "\xEF\xBC\x9A";  // ：
    struct Case {
        std::string hotwords;
        const char* language;
        bool itn;
        int32_t n_audio;
        std::string user;
    };
    const std::string block = std::string(kPrefix) + "Alice]\n";
    // Null or empty language gives the plain instruction, and a named language switches to the
    // "into" form followed by the name. itn=false adds the no-normalisation clause. The hotword
    // block comes first, and n_audio 0 yields no placeholders.
    const Case cases[] = {
        {"", nullptr, false, 7, transcribe + no_itn + colon},
        {"", "", true, 3, transcribe + colon},
        {"", "English", true, 3, into + "English" + colon},
        {block, "zh", false, 2, block + into + "zh" + no_itn + colon},
        {"", nullptr, false, 0, transcribe + no_itn + colon},
    };
    for (const Case& c : cases) {
        // Pre-filled with 42, but the expected sequence has no 42, so build_prompt replaces the
        // vector rather than appending.
        std::vector<int32_t> ids = {42};
        int32_t start = -1;
        ASSERT_EQ(
            build_prompt(r.tok, r.chat, c.hotwords, c.language, c.itn, c.n_audio, ids, &start),
            TALVO_STATUS_OK);
        const std::vector<int32_t> head = cat({{s},
                                               r.enc("system\nYou are a helpful assistant."),
                                               {e},
                                               r.enc("\n"),
                                               {s},
                                               r.enc("user\n" + c.user)});
        const std::vector<int32_t> want =
            cat({head,
                 std::vector<int32_t>(static_cast<size_t>(c.n_audio), 0),
                 {e},
                 r.enc("\n"),
                 {s},
                 r.enc("assistant\n")});
        EXPECT_EQ(ids, want) << c.user;
        EXPECT_EQ(start, static_cast<int32_t>(head.size()));
    }
}

}  // namespace
}  // namespace talvo::funasr_nano
