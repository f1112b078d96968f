// Matrix products on the platform's BLAS (OpenBLAS here, Accelerate on macOS).
#pragma once

namespace talvo::platform {

// Row-major single-precision C[m x n] = alpha·op(A)·op(B) + beta·C, where op
// transposes when asked. Runs on the calling thread only: callers already
// spread their work over threads of their own.
void sgemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);

}  // namespace talvo::platform
