// sensevoice greedy CTC decoding: collapsed ids, the language tag of the
// first token, texts and one segment over the whole utterance.
#include <cstring>
#include <string>

#include "arch/sensevoice/sensevoice.h"
#include "graph/ops.h"

namespace talvo::sensevoice {
namespace {

// Collapses per-frame CTC argmaxes into token ids. It can take a language from a leading control
// tag, and it stores pieces, text and one segment over the whole utterance on the session.
// decode_ctc walks the frames, dropping repeats and blank id 0, then decodes with the tokenizer,
// with or without control tokens. The helpers strip one leading space, decide whether detection is
// wanted and round the duration to milliseconds. Earlier results are replaced only when at least
// one id survives, but decode_us is always updated.
void drop_leading_space(std::string& text) {
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
}

// Null, empty or "auto" all ask for detection.
bool wants_detection(const char* language) {
    return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

// "<|en|>" -> "en" for the five languages the model tags; "" otherwise.
std::string language_of_tag(std::string tag) {
    drop_leading_space(tag);
    // The shortest valid tag is five characters, such as "<|x|>". Example: "<|yue|>" gives
    // substr(2, 3) = "yue".
    if (tag.size() < 5 || tag.compare(0, 2, "<|") != 0 ||
        tag.compare(tag.size() - 2, 2, "|>") != 0) {
        return {};
    }
    const std::string code = tag.substr(2, tag.size() - 4);
    for (const char* known : {"zh", "en", "yue", "ja", "ko"}) {
        if (code == known) return code;
    }
    return {};
}

// samples x 1000 / rate in milliseconds, to nearest with halves away from zero.
int64_t rounded_ms(int64_t samples, int32_t rate) {
    // A non-positive rate yields 0 instead of dividing by zero.
    if (rate <= 0) return 0;
    const int64_t num = samples * 1000;
    const int64_t q = num / rate, r = num % rate;
    if (r == 0) return q;
    const int64_t twice = 2 * (r < 0 ? -r : r);
    // Example: 8 samples at 16000 Hz gives num 8000, q 0 and r 8000. twice is 16000 >= 16000, so
    // the result rounds up to 1.
    if (twice >= rate) return num < 0 ? q - 1 : q + 1;
    return q;
}

}  // namespace

void decode_ctc(SenseVoiceSession& s, const SenseVoiceModel& model, const talvo_run_params* params,
                const float* log_probs, int32_t frames, int32_t V, const char* language,
                int64_t n_samples) {
    const int64_t t0 = ggml_time_us();
    s.ids.clear();
    int32_t prev = -1;
    // A null log_probs produces no ids and so no result.
    for (int32_t f = 0; log_probs != nullptr && f < frames; ++f) {
        int32_t id = 0;
        // With fewer than two classes, every frame counts as blank 0.
        if (V >= 2) {
            id = argmax_first(log_probs + static_cast<size_t>(f) * static_cast<size_t>(V), V);
            if (id < 0) id = 0;
        }
        // prev is updated even on blank, so a blank separates repeats. Example: frames 5,5,0,5,7
        // give ids 5,5,7.
        if (id != prev && id != 0) s.ids.push_back(id);
        prev = id;
    }

    // With no ids, the session's text, segments and has_result keep their earlier values.
    if (!s.ids.empty()) {
        const Tokenizer& tok = model.tok;
        const int32_t n = static_cast<int32_t>(s.ids.size());
        s.language.clear();
        // The language is set only when detection is wanted and the first id is a control token.
        // Tags outside the five known codes give "".
        if (wants_detection(language) && tok.is_control(s.ids[0])) {
            s.language = language_of_tag(tok.decode(s.ids.data(), 1));
        }

        s.tokens.clear();
        for (int32_t id : s.ids) {
            TokenEntry t;
            t.id = id;
            t.piece = tok.decode(&id, 1);
            s.tokens.push_back(std::move(t));
        }

        // Only bit 0 of keep_special_tokens is tested.
        const bool keep_special = params != nullptr && (params->keep_special_tokens & 1) != 0;
        std::string text;
        if (keep_special) {
            text = tok.decode(s.ids.data(), n);
        } else {
            std::vector<int32_t> plain;
            for (int32_t id : s.ids) {
                if (!tok.is_control(id)) plain.push_back(id);
            }
            text = tok.decode(plain.data(), static_cast<int32_t>(plain.size()));
        }
        drop_leading_space(text);

        SegmentEntry seg;
        seg.text = text;
        seg.t0_ms = 0;
        seg.t1_ms = rounded_ms(n_samples, model.hparams.sample_rate);
        seg.first_token = 0;
        seg.n_tokens = n;
        s.segments.clear();
        s.segments.push_back(std::move(seg));

        // raw_text always keeps control tokens, whatever keep_special says.
        s.raw_text = tok.decode(s.ids.data(), n);
        s.text = std::move(text);
        s.returned_timestamps = 0;
        s.has_result = 1;
    }
    s.decode_us = ggml_time_us() - t0;
}

}  // namespace talvo::sensevoice
