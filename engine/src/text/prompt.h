// Caller text for prompting a decoder: vocabulary terms, context prompt and the
// token budget both share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "talvo.h"

namespace talvo {

class Tokenizer;

// How a family writes its vocabulary terms into one text.
struct VocabularyTemplate {
    std::string prefix;     // before the first term
    std::string separator;  // between two terms
    std::string suffix;     // after the last term
};

struct PromptTokens {
    std::vector<int32_t> vocabulary_ids;  // ids of the kept terms' joined text
    std::vector<int32_t> prompt_ids;      // the prompt's last ids when trimmed
    uint64_t n_terms_kept = 0;            // a prefix of the caller's terms
    std::string vocabulary_text;          // joined text of the kept terms
};

// The run's vocabulary entries in order, without NULL and empty ones.
std::vector<std::string> vocabulary_terms(const talvo_run_params* params);

// Strips leading and trailing C-locale space bytes.
std::string trim_whitespace(std::string_view text);

// prefix + term 0 + (separator + term i)... + suffix over the first n terms; ""
// when n is 0.
std::string join_vocabulary_terms(const VocabularyTemplate& tmpl,
                                  const std::vector<std::string>& terms, size_t n);

// Checks and encodes the first n terms into out.vocabulary_ids.
talvo_status encode_vocabulary_terms(const Tokenizer& tokenizer, const VocabularyTemplate& tmpl,
                                     const std::vector<std::string>& terms, size_t n,
                                     PromptTokens& out);

// Encodes terms and prompt; when they exceed the budget, drops the oldest prompt
// ids first and then trailing terms, with a level-2 note under log_prefix.
talvo_status tokenize_prompt(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                             const VocabularyTemplate& tmpl, std::string_view prompt,
                             int32_t budget, const char* log_prefix, PromptTokens& out);

}  // namespace talvo
