// The supernodal kernels built for AVX2 with FMA (the build sets the flags
// and CORVEL_AVX2_KERNELS for this file on x86-64 with GCC or Clang; the
// factorisation picks this build at run time when the processor has both,
// unless CORVEL_BASELINE_KERNELS=1).
// Eigen's namespace is renamed here, before any header could pull Eigen in,
// so that none of its inline functions compiled for AVX2 shares a symbol
// with the baseline build's (the standard library's are not renamed: see
// CMakeLists.txt).
#if defined(CORVEL_AVX2_KERNELS)

#if !defined(__AVX2__) || !defined(__FMA__)
#error "supernodal_kernels_avx2.cpp must be compiled with -mavx2 -mfma"
#endif

#define Eigen corvel_eigen_avx2
#define CORVEL_KERNELS_NS kernels_avx2
#include "gmrfnorm/supernodal_kernels.cpp"

#endif
