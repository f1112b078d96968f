// A "position-keyed" tiny whisper: every decoder attention out-projection and
// fc2 (weights and biases) is zero and the final norm is the identity, so the
// decoder output at position p is LN(E[token] + P[p]) and the logits are E.h.
// P[p] = alpha * v_k with v_k = e_2k - e_2k+1 (k = p % 16, width 32): the
// token aimed at a position gets E[t] += beta * v_k and wins by about `margin`
// logits, whatever the audio and the input token. Positions p and p + 16 share
// a direction (and so their aims).
//
//   ScriptedWhisper s;
//   s.aim(2, ids.timestamp_begin).aim(3, 'a').aim(4, ids.timestamp_begin + 100).aim(5, ids.eot);
//   std::string path = s.spec().write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <vector>

#include "support/tiny_whisper.h"

namespace talvo::test {

class ScriptedWhisper {
public:
    static constexpr int kDirections = 16;

    ScriptedWhisper();

    // The token chosen at decoder position p (the logits row of position p),
    // `margin` logits above the others.
    ScriptedWhisper& aim(int position, int32_t token, float margin = 25.0f);

    // Layer counts, mels, windows, ids: edit before spec().
    TinyWhisper base;

    // The writer with the weights set as described above.
    TinyWhisper spec() const;

private:
    struct Aim {
        int position;
        int32_t token;
        float margin;
    };
    std::vector<Aim> aims_;
};

}  // namespace talvo::test
