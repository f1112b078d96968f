// Matrix products and matrix-vector products on the platform's BLAS (OpenBLAS here, Accelerate on
// macOS).
#pragma once

namespace talvo::platform {

// Row-major single-precision C[m x n] = alpha·op(A)·op(B) + beta·C, where op
// transposes when asked. Runs on the calling thread only: callers already
// spread their work over threads of their own.
void sgemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);

// Row-major single-precision y = alpha·op(A)·x + beta·y for A [m x n] with
// row stride lda; op transposes when asked (x then has m values and y n).
// Unit strides; the calling thread only, as sgemm.
void sgemv(bool trans_a, int m, int n, float alpha, const float* a, int lda, const float* x,
           float beta, float* y);

}  // namespace talvo::platform
