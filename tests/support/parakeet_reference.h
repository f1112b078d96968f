// Double-precision plain-loop references of the parakeet encoder pieces, fed
// with the weights a TinyParakeet wrote: subsampling, conformer layers, prompt
// head, speaker kernels and the voice-activity head.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/conformer_reference.h"
#include "support/graph_harness.h"
#include "support/graph_reference.h"
#include "support/tiny_parakeet.h"

namespace talvo::test::pk {

class Reference {
public:
    Reference(const TinyParakeet& m, GraphHarness& h);

    // The named tensor as the model sees it (absent: zeros of `shape`).
    ref::Array tensor(const std::string& name, std::array<int64_t, 4> shape) const;

    // mel [T_mel, n_mels, 1, B] -> [D, T, B].
    ref::Array pre_encode(const ref::Array& mel) const;

    // Attention of layer queries i over keys j: hidden pairs give -inf.
    using Visible = std::function<bool(int64_t i, int64_t j, int64_t b)>;
    // One layer over x [D, T, B]; conv_mask [T, 1, B] or NULL.
    ref::Array layer(int il, const ref::Array& x, const Visible& visible,
                     const ref::Array* conv_mask = nullptr) const;
    // pre_encode, xscaling and every layer.
    ref::Array encoder(const ref::Array& mel, const Visible& visible) const;

    ref::Array prompt(const ref::Array& x, const std::vector<int32_t>& ids) const;
    // spk, bg: per-frame masks or empty for none.
    ref::Array speaker_kernels(const ref::Array& x, const std::vector<double>& spk,
                               const std::vector<double>& bg) const;
    // [D, T] -> one probability per frame.
    std::vector<double> vad(const ref::Array& x) const;

    const TinyParakeet& model() const { return m_; }

private:
    const TinyParakeet& m_;
    std::vector<TinyTensor> list_;
    mutable std::vector<RandomConformer> layers_;
};

// Visible pairs of the chunked attention (C = right + 1, left / C chunks back).
Reference::Visible chunk_visibility(int32_t left, int32_t right);
// Every pair visible; narrowed: distances from +left down to -right.
Reference::Visible full_visibility(int32_t left = -1, int32_t right = -1);

}  // namespace talvo::test::pk
