// funasr_nano prompts: the hotword block, the ChatML prompt with its audio
// placeholders, and chat text whose literal markers become their ids.
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"

namespace talvo::funasr_nano {

// Builds the decoder's token prompts: an optional hotword block wrapped in fixed framing text, and
// a ChatML conversation whose user turn asks for transcription and holds placeholder ids for the
// audio. tokenize_chat_text turns literal im_start and im_end markers into their ids and encodes
// the text between them, and build_prompt uses it for the head and the tail around the
// placeholders.
talvo_status context_prompt(const Tokenizer& tok, const talvo_run_params* params, int32_t budget,
                            const char* tag, PromptTokens& out) {
    static const VocabularyTemplate kFraming{
        "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**"
        "上下文信息：**\n\n\n热词列表：[",
        ", ", "]\n"};
    // Tokenizes the caller's vocabulary terms inside kFraming, limited by budget tokens.
    return tokenize_prompt(tok, vocabulary_terms(params), kFraming, "", budget, tag, out);
}

// Splits text at whichever marker comes next, e.g. "a<|im_end|>b" gives encode("a"), im_end,
// encode("b"); npos compares above any index, so a missing marker never wins. Results are appended
// to ids, which is not cleared, and ids already appended stay when an encode fails.
talvo_status tokenize_chat_text(const Tokenizer& tok, const ChatIds& chat, const std::string& text,
                                std::vector<int32_t>& ids) {
    static const std::string kStart = "<|im_start|>";
    static const std::string kEnd = "<|im_end|>";
    std::vector<int32_t> piece;
    auto encode = [&](size_t from, size_t to) {
        if (to <= from) return TALVO_STATUS_OK;
        const talvo_status st = tok.encode(std::string_view(text).substr(from, to - from), piece);
        if (st == TALVO_STATUS_OK) ids.insert(ids.end(), piece.begin(), piece.end());
        return st;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t s = text.find(kStart, pos);
        const size_t e = text.find(kEnd, pos);
        if (s == std::string::npos && e == std::string::npos) return encode(pos, text.size());
        const bool end_first = e < s;
        const size_t at = end_first ? e : s;
        const talvo_status st = encode(pos, at);
        if (st != TALVO_STATUS_OK) return st;
        ids.push_back(end_first ? chat.im_end : chat.im_start);
        pos = at + (end_first ? kEnd.size() : kStart.size());
    }
    return TALVO_STATUS_OK;
}

talvo_status build_prompt(const Tokenizer& tok, const ChatIds& chat, const std::string& hotwords,
                          const char* language, bool itn_on, int32_t n_audio,
                          std::vector<int32_t>& out, int32_t* audio_start) {
    out.clear();
    if (audio_start != nullptr) *audio_start = 0;
    std::string user = hotwords;
    if (language != nullptr && language[0] != '\0') {
        user += "语音转写成";
        user += language;
    } else {
        user += "语音转写";
    }
    // Without ITN the instruction gains a fixed extra clause before the closing colon.
    if (!itn_on) user += "，不进行文本规整";
    user += "：";
    const std::string head =
        "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
    talvo_status st = tokenize_chat_text(tok, chat, head + user, out);
    if (st != TALVO_STATUS_OK) return st;
    // audio_start is the count of head tokens, so the n_audio zero placeholders start there; a
    // negative n_audio adds none.
    if (audio_start != nullptr) *audio_start = static_cast<int32_t>(out.size());
    out.insert(out.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), 0);
    return tokenize_chat_text(tok, chat, "<|im_end|>\n<|im_start|>assistant\n", out);
}

}  // namespace talvo::funasr_nano
