// The dense-block kernels of the supernodal factorisation: the numeric
// factorisation of the panels and the selected inversion.  They are built
// twice, for the baseline instruction set and for AVX2 with FMA (chosen at
// run time), so this interface passes plain arrays only and pulls in no
// Eigen header: each build's Eigen code must stay in its own symbols.
#pragma once

#include "gmrfnorm/sparse.hpp"

namespace corvel::gmrf {

// Supernode s holds columns first[s] .. first[s + 1] - 1; its rows are
// rows[rowptr[s] .. rowptr[s + 1]) (its own columns first, then the rows
// below, ascending); its panel is a column-major (rows x width) matrix at
// offset panelptr[s].  snode[j] is the supernode of column j.
struct SupernodeLayout {
    SparseIndex n = 0;
    SparseIndex count = 0;
    const SparseIndex* first = nullptr;
    const SparseIndex* rowptr = nullptr;
    const SparseIndex* rows = nullptr;
    const SparseIndex* panelptr = nullptr;
    const SparseIndex* snode = nullptr;
};

// Doubles of scratch space the kernels need for this layout.
SparseIndex kernel_workspace(const SupernodeLayout& layout);

}  // namespace corvel::gmrf

// The kernels, declared once per build:
//   factorise_panels: Cholesky factorisation of the panels in place (they
//     hold the lower triangle of the permuted matrix on entry); false at a
//     non-positive or non-finite pivot.
//   selected_inverse: the entries S of L1^{-T} diag(dinv) L1^{-1} on the
//     factor's pattern, where L = L1 diag(d)^(1/2), written over the panels
//     (whose lower triangles then hold S), and the diagonal g of S.
//   solve_unit_lower(_transposed): x <- L1^{-1} x (L1^{-T} x).
// `relpos` holds n entries (any values) and `work` kernel_workspace()
// doubles (the solves need only as many as a supernode has rows).
#define CORVEL_SUPERNODAL_KERNELS_DECLARE(ns)                                                                      \
    namespace corvel::gmrf::ns {                                                                                   \
    bool factorise_panels(const SupernodeLayout& layout, double* panel, SparseIndex* relpos, double* work);        \
    void selected_inverse(const SupernodeLayout& layout, double* panel, const double* dinv, double* g,             \
                          SparseIndex* relpos, double* work);                                                      \
    void solve_unit_lower(const SupernodeLayout& layout, const double* panel, double* x, double* work);            \
    void solve_unit_lower_transposed(const SupernodeLayout& layout, const double* panel, double* x, double* work); \
    }

CORVEL_SUPERNODAL_KERNELS_DECLARE(kernels_baseline)
#if defined(CORVEL_AVX2_KERNELS)
CORVEL_SUPERNODAL_KERNELS_DECLARE(kernels_avx2)
#endif
