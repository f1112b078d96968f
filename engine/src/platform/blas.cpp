#include "platform/blas.h"

#include <cblas.h>

#include <mutex>

// Declared again in case the cblas.h found is not OpenBLAS's own.
extern "C" void openblas_set_num_threads(int num_threads);

namespace talvo::platform {

namespace {

// OpenBLAS would otherwise start its own pool inside every call, on top of
// the callers' worker threads.
void single_threaded() {
    static std::once_flag serial;
    std::call_once(serial, [] { openblas_set_num_threads(1); });
}

}  // namespace

void sgemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
    single_threaded();
    if (m <= 0 || n <= 0) return;
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans,
                trans_b ? CblasTrans : CblasNoTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemv(bool trans_a, int m, int n, float alpha, const float* a, int lda, const float* x,
           float beta, float* y) {
    single_threaded();
    if (m <= 0 || n <= 0) return;
    cblas_sgemv(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, m, n, alpha, a, lda, x, 1, beta,
                y, 1);
}

}  // namespace talvo::platform
