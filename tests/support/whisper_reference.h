// Plain-loop double-precision whisper reference over a tiny model's weights:
// the encoder (two convolutions, positions, pre-norm blocks, final norm) and
// the decoder over a whole token sequence (causal self-attention,
// cross-attention, feed-forward, final norm, logits through the embedding).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/graph_reference.h"
#include "support/tiny_whisper.h"

namespace talvo::test::whisper_ref {

struct Model {
    int d_model = 0;
    int enc_heads = 0;
    int dec_heads = 0;
    int enc_layers = 0;
    int dec_layers = 0;
    std::map<std::string, ref::Array> t;  // every tensor, as the model sees it
    const ref::Array& operator[](const std::string& name) const;
};

// Reads the weights of a tiny model (after conversion to their types).
Model from_tiny(const TinyWhisper& m);

// mel {M, n_frames} (frame-major) -> {D, n_frames / 2}.
ref::Array encoder(const Model& m, const ref::Array& mel);
// Logits {V, n} for every position of the tokens over enc {D, T_enc}.
ref::Array decoder(const Model& m, const std::vector<int32_t>& tokens, const ref::Array& enc);

}  // namespace talvo::test::whisper_ref
