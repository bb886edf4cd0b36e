#include "gmrfnorm/supernodal.hpp"

#include "gmrfnorm/supernodal_kernels.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvel::gmrf {

namespace {

// The kernels built for AVX2 with FMA when the processor has both, unless
// CORVEL_BASELINE_KERNELS=1 in the environment asks for the baseline build
// (so that it can be tested on such a processor); the baseline build
// otherwise.  Decided once: the module's import asks first, holding the
// GIL, so the environment is read before any call can run unlocked.
bool use_avx2_kernels() {
#if defined(CORVEL_AVX2_KERNELS)
    static const bool yes = [] {
        const char* baseline = std::getenv("CORVEL_BASELINE_KERNELS");
        if (baseline != nullptr && std::strcmp(baseline, "1") == 0) return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return yes;
#else
    return false;
#endif
}

// The build of kernel `name` that use_avx2_kernels() picks.
#if defined(CORVEL_AVX2_KERNELS)
#define CORVEL_KERNEL(name) (use_avx2_kernels() ? &kernels_avx2::name : &kernels_baseline::name)
#else
#define CORVEL_KERNEL(name) (&kernels_baseline::name)
#endif

}  // namespace

const char* kernel_build() { return use_avx2_kernels() ? "avx2" : "baseline"; }

void SupernodalFactor::analyse(const SparseBlock& M) { pattern_ = analyse_pattern(M); }

// Supernodal Cholesky factorisation (Ng & Peyton 1993) on the analysed
// pattern, right-looking: the panels take the lower triangle of P M P^T,
// then the kernels factorise each panel and update those its rows reach.
bool SupernodalFactor::factorise(const SparseBlock& M) {
    std::vector<SparseIndex> relpos(static_cast<std::size_t>(pattern_.n), -1);
    assemble(M, relpos);
    const SupernodeLayout L = layout();
    const auto work = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(kernel_workspace(L)));
    if (!CORVEL_KERNEL(factorise_panels)(L, panel_.data(), relpos.data(), work.get())) return false;
    d_ = diagonal_pivots();
    return true;
}

// Lower triangle of P M P^T into the panels.
void SupernodalFactor::assemble(const SparseBlock& M, std::vector<SparseIndex>& relpos) {
    const SupernodalPattern& S = pattern_;
    const SparseIndex n = S.n, ns = S.count();
    panel_.assign(static_cast<std::size_t>(S.panelptr[ns]), 0.0);
    std::vector<SparseIndex> iperm(static_cast<std::size_t>(n));
    for (SparseIndex i = 0; i < n; ++i) iperm[S.perm[i]] = i;
    for (SparseIndex s = 0; s < ns; ++s) {
        for (SparseIndex q = S.rowptr[s]; q < S.rowptr[s + 1]; ++q) relpos[S.rows[q]] = q - S.rowptr[s];
        const SparseIndex ld = S.rowptr[s + 1] - S.rowptr[s];
        for (SparseIndex b = S.first[s]; b < S.first[s + 1]; ++b) {
            double* column = panel_.data() + S.panelptr[s] + (b - S.first[s]) * ld;
            const SparseIndex j = iperm[b];
            for (SparseIndex p = M.colptr[j]; p < M.colptr[j + 1]; ++p) {
                const SparseIndex a = S.perm[M.row[p]];
                if (a >= b) column[relpos[a]] += M.val[p];
            }
        }
    }
}

SupernodeLayout SupernodalFactor::layout() const {
    SupernodeLayout L;
    L.n = pattern_.n;
    L.count = pattern_.count();
    L.first = pattern_.first.data();
    L.rowptr = pattern_.rowptr.data();
    L.rows = pattern_.rows.data();
    L.panelptr = pattern_.panelptr.data();
    L.snode = pattern_.snode.data();
    return L;
}

SparseIndex kernel_workspace(const SupernodeLayout& L) {
    // Factorisation: the m x m update; selected inversion: Y (m x w), Z and
    // E (w x w) and S_RR (m x m).
    SparseIndex most = 0;
    for (SparseIndex s = 0; s < L.count; ++s) {
        const SparseIndex w = L.first[s + 1] - L.first[s];
        const SparseIndex m = L.rowptr[s + 1] - L.rowptr[s] - w;
        most = std::max(most, m * w + 2 * w * w + m * m);
    }
    return most;
}

// The squared diagonal of L.
std::vector<double> SupernodalFactor::diagonal_pivots() const {
    const SupernodalPattern& S = pattern_;
    std::vector<double> d(static_cast<std::size_t>(S.n));
    for (SparseIndex s = 0; s < S.count(); ++s) {
        const SparseIndex ld = S.rowptr[s + 1] - S.rowptr[s];
        for (SparseIndex c = 0; c < S.first[s + 1] - S.first[s]; ++c) {
            const double l = panel_[S.panelptr[s] + c * ld + c];
            d[S.first[s] + c] = l * l;
        }
    }
    return d;
}

void SupernodalFactor::solve_unit_lower(double* x) const {
    std::vector<double> work(static_cast<std::size_t>(pattern_.n));
    CORVEL_KERNEL(solve_unit_lower)(layout(), panel_.data(), x, work.data());
}

void SupernodalFactor::solve_unit_lower_transposed(double* x) const {
    std::vector<double> work(static_cast<std::size_t>(pattern_.n));
    CORVEL_KERNEL(solve_unit_lower_transposed)(layout(), panel_.data(), x, work.data());
}

// The supernodal form of the Takahashi recurrences (Takahashi, Fagan & Chin
// 1973; Erisman & Tinney 1975), supernode by supernode from the last, with
// dense blocks as in SelInv (Lin, Yang, Meza, Lu, Ying & E 2011): the
// inverse's entries overwrite the factor's on its own pattern.
std::vector<double> SupernodalFactor::selected_inverse_diag(const std::vector<double>& dinv) {
    const SupernodeLayout L = layout();
    std::vector<double> g(static_cast<std::size_t>(pattern_.n));
    std::vector<SparseIndex> relpos(static_cast<std::size_t>(pattern_.n), -1);
    const auto work = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(kernel_workspace(L)));
    CORVEL_KERNEL(selected_inverse)(L, panel_.data(), dinv.data(), g.data(), relpos.data(), work.get());
    panel_.clear();
    return g;
}

}  // namespace corvel::gmrf
