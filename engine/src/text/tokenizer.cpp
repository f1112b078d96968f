// Tokenizer loading and id/piece lookups.
#include "text/tokenizer.h"

#include <cstring>

#include "gguf.h"
#include "gguf_read.h"
#include "log.h"

namespace talvo {
namespace {

// Byte placed between the two halves of a merge rule to form a merge_ranks key.
constexpr char kMergeJoin = '\x1F';

// ggml's array getters abort on a type mismatch, so the stored type is tested
// first. 0 absent, 1 stored, 2 wrong type or unreadable.
int read_f32_array(const gguf_context* ctx, const char* key, std::vector<float>& out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return 0;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return 2;
    if (gguf_get_arr_type(ctx, id) != GGUF_TYPE_FLOAT32) return 2;
    const size_t n = gguf_get_arr_n(ctx, id);
    const void* data = gguf_get_arr_data(ctx, id);
    // A non-empty array with no data is refused rather than copied from null. An empty array
    // yields an empty out and the result 1.
    if (data == nullptr && n != 0) return 2;
    out.resize(n);
    if (n != 0) std::memcpy(out.data(), data, n * sizeof(float));
    return 1;
}

// A refused tokenizer key, named for the family's load failure.
talvo_status bad_key(const char* key, const char* what) {
    log_printf(TALVO_LOG_ERROR, "tokenizer.load: \"%s\" %s", key, what);
    return TALVO_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

Tokenizer::Tokenizer() {
    // A maximum load factor of 1 averages at most one entry per bucket in each lookup table.
    piece_ids.max_load_factor(1.0f);
    special_ids.max_load_factor(1.0f);
    merge_ranks.max_load_factor(1.0f);
}

// Rebuilds the piece-to-id map from pieces. emplace keeps the first id when a piece text repeats,
// so token_to_id returns the lowest id of duplicates.
void Tokenizer::index_pieces() {
    piece_ids.clear();
    piece_ids.reserve(pieces.size());
    for (size_t id = 0; id < pieces.size(); ++id) {
        piece_ids.emplace(pieces[id], static_cast<int32_t>(id));
    }
}

// Keys are read in a fixed order and loading returns at the first bad one. Fields assigned before
// that point keep their new values, so a failed load is not rolled back.
talvo_status Tokenizer::load_gguf(const gguf_context* ctx) {
    if (ctx == nullptr) return TALVO_STATUS_INVALID_ARGUMENT;

    if (gguf_get_str(ctx, "tokenizer.ggml.model", model_name) != 1) {
        return bad_key("tokenizer.ggml.model", "missing or not a string");
    }
    // Unigram and bpe models share the SentencePiece kind. Any other model name is reported as not
    // implemented rather than as a load error.
    if (model_name == "unigram" || model_name == "bpe") {
        kind = SentencePiece;
    } else if (model_name == "gpt2") {
        kind = ByteLevelBpe;
    } else if (model_name == "char") {
        kind = RawBytes;
    } else {
        return TALVO_STATUS_NOT_IMPLEMENTED;
    }

    pre_name.clear();
    const int pre = gguf_get_str(ctx, "tokenizer.ggml.pre", pre_name);
    if (pre == 2) return bad_key("tokenizer.ggml.pre", "is not a string");
    // A missing pre-tokenizer name falls back to "qwen2"; a present value that is not a string is
    // an error.
    if (pre == 0) pre_name = "qwen2";

    std::vector<std::string> tokens;
    if (gguf_get_str_array(ctx, "tokenizer.ggml.tokens", tokens) != 1 || tokens.empty()) {
        return bad_key("tokenizer.ggml.tokens", "missing, empty or not an array of strings");
    }
    pieces = std::move(tokens);
    // Special tokens are cleared along with the old vocabulary, so add_special_token registrations
    // made before a load are lost.
    special_ids.clear();
    index_pieces();

    std::vector<float> new_scores;
    // Scores and token types are optional. Absent clears the old array; present must have exactly
    // one entry per piece.
    switch (read_f32_array(ctx, "tokenizer.ggml.scores", new_scores)) {
        case 0:
            scores.clear();
            break;
        case 1:
            scores = std::move(new_scores);
            if (scores.size() != pieces.size()) {
                return bad_key("tokenizer.ggml.scores", "count differs from the token count");
            }
            break;
        default:
            return bad_key("tokenizer.ggml.scores", "is not an array of f32");
    }

    std::vector<int32_t> types;
    switch (gguf_get_i32_array(ctx, "tokenizer.ggml.token_type", types)) {
        case 0:
            token_types.clear();
            break;
        case 1:
            token_types = std::move(types);
            if (token_types.size() != pieces.size()) {
                return bad_key("tokenizer.ggml.token_type", "count differs from the token count");
            }
            break;
        default:
            return bad_key("tokenizer.ggml.token_type", "is not an array of i32");
    }

    // merge_ranks is cleared even when the file has no merges, so a gpt2 model without merges
    // reports can_encode false.
    merge_ranks.clear();
    std::vector<std::string> merges;
    const int have_merges = gguf_get_str_array(ctx, "tokenizer.ggml.merges", merges);
    if (have_merges == 2) return bad_key("tokenizer.ggml.merges", "is not an array of strings");
    if (have_merges == 1) {
        merge_ranks.reserve(merges.size());
        for (size_t i = 0; i < merges.size(); ++i) {
            const std::string& rule = merges[i];
            // A leading space belongs to the left part.
            const size_t sep = rule.find(' ', 1);
            if (sep == std::string::npos) {
                log_printf(TALVO_LOG_ERROR,
                           "tokenizer.load: merge %zu has no space separator: \"%s\"", i,
                           rule.c_str());
                return TALVO_STATUS_GGUF_LOAD_ERROR;
            }
            // The key is the left part, kMergeJoin, then the right part: rule " a b" splits at
            // index 2 into " a" and "b". The rank is the rule's index, and emplace keeps the first
            // rank when a rule repeats.
            std::string key;
            key.reserve(rule.size());
            key.append(rule, 0, sep);
            key += kMergeJoin;
            key.append(rule, sep + 1);
            merge_ranks.emplace(std::move(key), static_cast<int32_t>(i));
        }
    }

    static const char* const kIdKeys[] = {
        "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.bos_token_id",
        "tokenizer.ggml.eos_token_id", "tokenizer.ggml.blank_token_id"};
    int32_t* const fields[] = {&unknown_id, &bos_id, &eos_id, &blank_id};
    for (size_t k = 0; k < 4; ++k) {
        // Only a present value of the wrong type fails; an absent key is not an error here.
        if (gguf_get_int(ctx, kIdKeys[k], *fields[k]) == 2) {
            return bad_key(kIdKeys[k], "is not a 32-bit integer");
        }
    }
    return TALVO_STATUS_OK;
}

// Installs a plain piece list as a RawBytes vocabulary with caller-given special ids. Every table
// taken from a GGUF file is cleared, so nothing from an earlier load_gguf remains.
talvo_status Tokenizer::load_raw_vocab(std::vector<std::string> new_pieces, int32_t unknown,
                                       int32_t bos, int32_t eos, int32_t blank) {
    if (new_pieces.empty()) return TALVO_STATUS_INVALID_ARGUMENT;
    pieces = std::move(new_pieces);
    index_pieces();
    kind = RawBytes;
    model_name.clear();
    pre_name.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    special_ids.clear();
    unknown_id = unknown;
    bos_id = bos;
    eos_id = eos;
    blank_id = blank;
    return TALVO_STATUS_OK;
}

void Tokenizer::add_special_token(const std::string& piece, int32_t id) { special_ids[piece] = id; }

// Out-of-range ids, negatives included, get a reference to one shared empty string that stays
// valid after the call.
const std::string& Tokenizer::token_piece(int32_t id) const {
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return empty;
    return pieces[static_cast<size_t>(id)];
}

// An ordinary piece wins over a special token with the same text; -1 when neither table has the
// piece.
int32_t Tokenizer::token_to_id(std::string_view piece) const {
    if (auto it = piece_ids.find(piece); it != piece_ids.end()) return it->second;
    if (auto it = special_ids.find(piece); it != special_ids.end()) return it->second;
    return -1;
}

// Ids outside token_types are never control, and that includes every id when the file had no token
// types.
bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() &&
           token_types[static_cast<size_t>(id)] == static_cast<int32_t>(TokenType::Control);
}

// True for a token typed Unknown or Control, for unknown_id, or for a token whose piece reads
// "<unk>". A negative id skips the first two tests, and its empty piece never matches.
bool Tokenizer::is_unknown_or_control(int32_t id) const {
    if (id >= 0) {
        if (static_cast<size_t>(id) < token_types.size()) {
            const int32_t type = token_types[static_cast<size_t>(id)];
            if (type == static_cast<int32_t>(TokenType::Unknown) ||
                type == static_cast<int32_t>(TokenType::Control)) {
                return true;
            }
        }
        if (id == unknown_id) return true;
    }
    return token_piece(id) == "<unk>";
}

// Encoding is possible only for gpt2 models that loaded merges, or for RawBytes vocabularies with
// pieces; the SentencePiece kind reports false.
bool Tokenizer::can_encode() const {
    return (model_name == "gpt2" && !merge_ranks.empty()) || (kind == RawBytes && !pieces.empty());
}

}  // namespace talvo
