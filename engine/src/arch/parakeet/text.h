// Text assembly of parakeet results: hidden tokens, space collapsing and the
// tokens, words, segment and texts built from a decode.
#pragma once

#include <cstdint>
#include <string>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/hparams.h"
#include "session.h"
#include "talvo.h"
#include "text/tokenizer.h"

struct talvo_session;

namespace talvo::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// Unknown and control ids, and language tags such as <en-US> or <yue-Hant>.
bool is_hidden_token(const Tokenizer& tok, int32_t id);

// Runs of U+0020 become one space; leading and trailing spaces go.
void collapse_spaces(std::string& text);

// Milliseconds of an encoder frame boundary, rounded half away from zero.
int64_t frame_ms(double ms_per_frame, int64_t frame);

// Duration of one encoder frame in milliseconds; 0 without a sample rate.
double ms_per_encoder_frame(const Hparams& hp);

// A result token for a decoded one: its piece, confidence and frame times;
// segment 0, no word.
TokenEntry token_entry(const Tokenizer& tok, const DecodedToken& d, double ms_per_frame);

// Reduces the session's tokens, words and every segment to the timestamp
// granularity G: 0 none, 2 segment, 3 word; 4 or any other value keeps all.
void reduce_granularity(talvo_session& session, int32_t G);

// Builds the session's result from its decoded tokens and reduces it to the
// requested timestamp granularity. Always 0; with no token kept the result
// stays unmarked.
talvo_status assemble_result(ParakeetSession& session, const ParakeetModel& model,
                             const talvo_run_params* params);

}  // namespace talvo::parakeet
