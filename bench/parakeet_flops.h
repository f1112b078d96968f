// Floating-point operations of the parakeet encoder's layer products, for the
// GFLOP/s the benches report against the sgemm ceiling.
#pragma once

namespace talvo::bench {

// 2 x multiply-adds of `n_layers` FastConformer layers over `frames` encoder
// frames that attend to `keys` frames each (the feed-forward pair, the
// attention projections and pointwise convolutions, scores and values, the
// depthwise convolution). Normalisations and softmax are left out.
inline double parakeet_layer_flops(double d_model, double d_ff, double conv_kernel, double n_layers,
                                   double frames, double keys) {
    const double D = d_model, F = d_ff, K = conv_kernel;
    const double per_frame = 8 * D * F + 18 * D * D + 8 * keys * D + 2 * K * D;
    return per_frame * frames * n_layers;
}

// Encoder frames of `seconds` of 16 kHz audio: 10 ms mel frames (centred),
// then three stride-2 convolutions.
inline double parakeet_encoder_frames(double seconds) {
    long long n = static_cast<long long>(seconds * 16000) / 160 + 1;
    for (int i = 0; i < 3; ++i) n = (n - 1) / 2 + 1;
    return static_cast<double>(n);
}

}  // namespace talvo::bench
