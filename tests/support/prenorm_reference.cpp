/*
 * Plain double loops rebuild the pre-norm encoder pieces from loaded tensors: tensor_array turns
 * each weight into an Array, conv_front runs two GELU convolutions over the mel frames, and
 * prenorm_layer applies an attention block and a feed-forward block, each behind a layer norm and
 * a residual.
 */
#include "support/prenorm_reference.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "weights.h"

namespace talvo::test::ref {

Array tensor_array(const ggml_tensor* t) {
    std::vector<float> v;
    // A null tensor and a failed read both give an empty Array.
    if (t == nullptr || !read_tensor_f32(t, v)) return Array();
    return Array({t->ne[0], t->ne[1], t->ne[2], t->ne[3]}, v);
}

Array conv_front(const Array& x, const ggml_tensor* conv0_w, const ggml_tensor* conv0_b,
                 const ggml_tensor* conv1_w, const ggml_tensor* conv1_b) {
    auto conv = [](const Array& in, const ggml_tensor* k, const ggml_tensor* b, int stride) {
        const Array y = transpose(conv1d(in, tensor_array(k), stride, 1, 1, 1));  // [D, T']
        return gelu_erf(add_bias(y, tensor_array(b)));
    };
    const Array h = conv(x, conv0_w, conv0_b, 1);
    // The input has time first, so h is transposed back to that layout before the second
    // convolution. With k3 p1, stride 2 turns T = 10 into (10 + 2 - 3) / 2 + 1 = 5 frames.
    return conv(transpose(h), conv1_w, conv1_b, 2);
}

Array prenorm_layer(const prenorm::LayerWeights& l, const Array& x, int64_t heads) {
    // Only the first batch slice is read and written, since a is [D, T, 1, 1]. hd is D / heads in
    // integer division, so D must divide evenly.
    const int64_t D = x.ne[0], T = x.ne[1], hd = D / heads;
    auto lin = [](const ggml_tensor* w, const ggml_tensor* b, const Array& in) {
        const Array y = matmul(tensor_array(w), in);
        // Only biases are optional here; random_prenorm_layer, for one, may leave out the k bias.
        return b != nullptr ? add_bias(y, tensor_array(b)) : y;
    };
    const Array gw = tensor_array(l.norm_attn_w), gb = tensor_array(l.norm_attn_b);
    const Array h = layer_norm(x, &gw, &gb, 1e-5);
    const Array q = lin(l.q_w, l.q_b, h), k = lin(l.k_w, l.k_b, h), v = lin(l.v_w, l.v_b, h);
    Array a({D, T, 1, 1});
    for (int64_t hh = 0; hh < heads; ++hh)
        for (int64_t i = 0; i < T; ++i) {
            std::vector<double> s(static_cast<size_t>(T));
            // Each score row is shifted by its maximum before exp, so the softmax cannot overflow.
            // a must start at zero, because every head adds its weighted values into it.
            double mx = -1e300, sum = 0;
            for (int64_t j = 0; j < T; ++j) {
                double dot = 0;
                for (int64_t c = 0; c < hd; ++c) dot += q.at(hh * hd + c, i) * k.at(hh * hd + c, j);
                s[static_cast<size_t>(j)] = dot / std::sqrt(double(hd));
                mx = std::max(mx, s[static_cast<size_t>(j)]);
            }
            for (double& e : s) sum += (e = std::exp(e - mx));
            for (int64_t j = 0; j < T; ++j)
                for (int64_t c = 0; c < hd; ++c)
                    a.at(hh * hd + c, i) += s[static_cast<size_t>(j)] / sum * v.at(hh * hd + c, j);
        }
    const Array y = add(x, lin(l.out_w, l.out_b, a));
    const Array fw = tensor_array(l.norm_ffn_w), fb = tensor_array(l.norm_ffn_b);
    Array f = gelu_erf(lin(l.fc1_w, l.fc1_b, layer_norm(y, &fw, &fb, 1e-5)));
    return add(y, lin(l.fc2_w, l.fc2_b, f));
}

}  // namespace talvo::test::ref
