// gigaam host decoders: greedy transducer decoding with an LSTM predictor and
// a chunked joint, greedy CTC, and the storing of the result.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/model.h"
#include "talvo.h"

namespace talvo::gigaam {

// Every encoder frame counts as 40 ms.
inline constexpr int64_t kFrameMs = 40;
// Symbols a frame may emit before decoding moves on.
inline constexpr int32_t kMaxSymbolsPerFrame = 10;
// Frames whose joint is evaluated together while nothing is emitted.
inline constexpr int32_t kJointChunk = 32;

// Decodes T rows of D floats with the model's head and stores text and tokens
// in the session. item is -1 for a single run, else the utterance index.
talvo_status decode(GigaamSession& session, const GigaamModel& model, const float* enc, int32_t T,
                    int32_t D, int32_t item);

// Greedy transducer decode; max_symbols < 1 means no per-frame limit. 0, or 1
// when the host weights do not have the sizes the hyper-parameters give.
talvo_status decode_rnnt(const HostDecoderWeights& w, const GigaamHparams& hp, const float* enc,
                         int32_t T, int32_t max_symbols, std::vector<int32_t>& ids,
                         std::vector<int32_t>& frames);

// Greedy CTC decode: 0, or 1 for bad input or a mis-sized head.
talvo_status decode_ctc(const HostDecoderWeights& w, const GigaamHparams& hp, const float* enc,
                        int32_t T, std::vector<int32_t>& ids, std::vector<int32_t>& frames);

// One LSTM cell step (gates i, f, g, o): h_out, c_out from x, h, c.
// Wx and Wh are 4H x H row-major, bias 4H; gates has room for 4H values.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh,
               const float* bias, int32_t H, float* h_out, float* c_out, float* gates);

}  // namespace talvo::gigaam
