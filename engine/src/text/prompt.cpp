// Control-token refusal, vocabulary joining and prompt budgets.
#include "text/prompt.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "log.h"
#include "text/tokenizer.h"

namespace talvo {
namespace {

// Longest bracketed span, brackets included, that reject_control_tokens will look up.
constexpr size_t kMaxMarkerBytes = 48;

// These are the six bytes std::isspace accepts in the C locale, tested directly so the current
// locale cannot change the result.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Each '<' or '[' starts a candidate span. A span is examined only when its whole text, closing
// bracket included, is a piece in the vocabulary or special table. A known span is refused when it
// has the bar shape, is the bos or eos id, or is typed control; other known pieces pass.
talvo_status Tokenizer::reject_control_tokens(std::string_view text, const char* name) const {
    for (size_t i = 0; i < text.size(); ++i) {
        const char open = text[i];
        if (open != '<' && open != '[') continue;
        // The first closer after the opener is used, so "<a<b>" is checked as "<a<b>" from index 0
        // and as "<b>" from index 2.
        const size_t close = text.find(open == '<' ? '>' : ']', i + 1);
        if (close == std::string_view::npos) continue;
        const size_t length = close - i + 1;
        if (length > kMaxMarkerBytes) continue;
        const std::string_view span = text.substr(i, length);
        const int32_t id = token_to_id(span);
        if (id < 0) continue;
        // Chat-template markers ("<|...|>", "[|...|]") are refused whatever their type.
        const bool bar_shape = length >= 4 && span[1] == '|' && span[length - 2] == '|';
        // The bar test needs at least four bytes, so "<||>" is the shortest span that matches;
        // "<|x|>" matches through span[1] and span[3].
        if (bar_shape || id == bos_id || id == eos_id || is_control(id)) {
            const std::string shown(span);
            log_printf(TALVO_LOG_ERROR,
                       "%s contains the control token \"%s\" (id %d); control tokens are not "
                       "accepted in prompting text",
                       name != nullptr ? name : "text", shown.c_str(), id);
            return TALVO_STATUS_INVALID_ARGUMENT;
        }
    }
    return TALVO_STATUS_OK;
}

// The check runs before out is cleared, so a refused text leaves out untouched. An empty text
// yields an empty out without calling encode.
talvo_status Tokenizer::encode_prompting_text(std::string_view text, std::vector<int32_t>& out,
                                              const char* name) const {
    const talvo_status st = reject_control_tokens(text, name);
    if (st != TALVO_STATUS_OK) return st;
    out.clear();
    if (text.empty()) return TALVO_STATUS_OK;
    return encode(text, out);
}

std::vector<std::string> vocabulary_terms(const talvo_run_params* params) {
    std::vector<std::string> terms;
    // A record of the oldest layout ends before the vocabulary fields.
    if (params == nullptr ||
        params->struct_size < offsetof(talvo_run_params, n_vocabulary) + sizeof(int32_t) ||
        params->vocabulary == nullptr || params->n_vocabulary <= 0) {
        return terms;
    }
    // Terms are copied into owned strings. NULL and empty entries are skipped, so positions can
    // shift: {"a", NULL, "b"} gives two terms.
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char* term = params->vocabulary[i];
        if (term != nullptr && term[0] != '\0') terms.emplace_back(term);
    }
    return terms;
}

// An all-space input returns an empty string.
std::string trim_whitespace(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_c_space(text[begin])) ++begin;
    while (end > begin && is_c_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string join_vocabulary_terms(const VocabularyTemplate& tmpl,
                                  const std::vector<std::string>& terms, size_t n) {
    // n above the term count is clamped. A single term gives prefix + term + suffix with no
    // separator.
    n = std::min(n, terms.size());
    if (n == 0) return std::string();
    std::string text = tmpl.prefix + terms[0];
    for (size_t i = 1; i < n; ++i) {
        text += tmpl.separator;
        text += terms[i];
    }
    text += tmpl.suffix;
    return text;
}

talvo_status encode_vocabulary_terms(const Tokenizer& tokenizer, const VocabularyTemplate& tmpl,
                                     const std::vector<std::string>& terms, size_t n,
                                     PromptTokens& out) {
    // Clearing first means that n of 0, or a refused text, leaves vocabulary_ids empty.
    out.vocabulary_ids.clear();
    if (n == 0) return TALVO_STATUS_OK;
    const std::string text = join_vocabulary_terms(tmpl, terms, n);
    const talvo_status st = tokenizer.reject_control_tokens(text, "vocabulary");
    if (st != TALVO_STATUS_OK) return st;
    return tokenizer.encode(text, out.vocabulary_ids);
}

// The full vocabulary and the prompt are encoded first and then fitted to the budget. Prompt ids
// are trimmed from the front. If the vocabulary alone still exceeds the budget, a search finds the
// longest leading run of terms that fits. The vocabulary is checked before the prompt, so a bad
// vocabulary is reported first.
talvo_status tokenize_prompt(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                             const VocabularyTemplate& tmpl, std::string_view prompt,
                             int32_t budget, const char* log_prefix, PromptTokens& out) {
    out = PromptTokens{};
    talvo_status st = TALVO_STATUS_OK;
    if (!terms.empty()) {
        const std::string text = join_vocabulary_terms(tmpl, terms, terms.size());
        st = tokenizer.reject_control_tokens(text, "vocabulary");
        if (st == TALVO_STATUS_OK) st = tokenizer.encode(text, out.vocabulary_ids);
        if (st != TALVO_STATUS_OK) return st;
    }
    st = tokenizer.reject_control_tokens(prompt, "prompt");
    if (st != TALVO_STATUS_OK) return st;
    if (!prompt.empty()) {
        st = tokenizer.encode(prompt, out.prompt_ids);
        if (st != TALVO_STATUS_OK) return st;
    }

    // A negative budget counts as 0, which leaves the prompt with no ids.
    const size_t b = budget < 0 ? 0 : static_cast<size_t>(budget);
    const size_t v = out.vocabulary_ids.size();
    const size_t p = out.prompt_ids.size();
    size_t k = terms.size();
    if (b < v + p) {
        // The prompt loses its oldest ids first; none survive when the
        // vocabulary alone is over budget.
        const size_t keep = v <= b ? std::min(p, b - v) : 0;
        out.prompt_ids.erase(out.prompt_ids.begin(),
                             out.prompt_ids.begin() + static_cast<std::ptrdiff_t>(p - keep));
        if (v > b) {
            // A single term over budget cannot be shortened by joining fewer terms, so it is
            // dropped without a search.
            if (k == 1) {
                k = 0;
                out.vocabulary_ids.clear();
            } else {
                // Binary search: hi terms are known to exceed b (all k terms did), and lo terms
                // are taken to fit (0 terms join to empty). With k 5 the first probe is m 2, then
                // 3 or 1. The result relies on more terms never encoding to fewer ids.
                size_t lo = 0;
                size_t hi = k;
                std::vector<int32_t> ids;
                while (hi - lo > 1) {
                    const size_t m = lo + (hi - lo) / 2;
                    const std::string text = join_vocabulary_terms(tmpl, terms, m);
                    st = tokenizer.reject_control_tokens(text, "vocabulary");
                    if (st == TALVO_STATUS_OK) st = tokenizer.encode(text, ids);
                    if (st != TALVO_STATUS_OK) return st;
                    (ids.size() > b ? hi : lo) = m;
                }
                // The chosen prefix is encoded again into out, because ids holds the last probe,
                // which need not be lo's.
                st = encode_vocabulary_terms(tokenizer, tmpl, terms, lo, out);
                if (st != TALVO_STATUS_OK) return st;
                k = lo;
            }
        }
        // A note is written only for what was actually dropped, and snprintf truncates any note
        // longer than its buffer.
        char terms_note[96] = "";
        char prompt_note[96] = "";
        if (k < terms.size()) {
            std::snprintf(terms_note, sizeof terms_note, "dropped %zu of %zu vocabulary terms",
                          terms.size() - k, terms.size());
        }
        if (keep < p) {
            std::snprintf(prompt_note, sizeof prompt_note,
                          "kept the last %zu of %zu context tokens", keep, p);
        }
        // The "; " separator appears only when both notes are present.
        const char* sep = (terms_note[0] != '\0' && prompt_note[0] != '\0') ? "; " : "";
        log_printf(TALVO_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)",
                   log_prefix != nullptr ? log_prefix : "", terms_note, sep, prompt_note, b);
    }
    // Both fields are set on every success, trimmed or not. vocabulary_text is rebuilt from the
    // kept prefix, so it is the text vocabulary_ids came from.
    out.n_terms_kept = k;
    out.vocabulary_text = join_vocabulary_terms(tmpl, terms, k);
    return TALVO_STATUS_OK;
}

}  // namespace talvo
