#include "gmrfnorm/supernodal.hpp"

#include "gmrfnorm/supernodal_kernels.hpp"
#include "gmrfnorm/variance.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvel::gmrf {

namespace {

using Eigen::Index;
using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, SparseIndex>;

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

// Lower triangle of P M P^T by rows: for row k, the columns j < k.
void lower_rows(const SparseBlock& M, const std::vector<SparseIndex>& perm, std::vector<SparseIndex>& ptr,
                std::vector<SparseIndex>& col) {
    const SparseIndex n = M.n;
    ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    for (SparseIndex j = 0; j < n; ++j) {
        for (SparseIndex p = M.colptr[j]; p < M.colptr[j + 1]; ++p) {
            if (perm[M.row[p]] > perm[j]) ++ptr[perm[M.row[p]] + 1];
        }
    }
    for (SparseIndex k = 0; k < n; ++k) ptr[k + 1] += ptr[k];
    col.assign(static_cast<std::size_t>(ptr[n]), 0);
    std::vector<SparseIndex> next(ptr.begin(), ptr.end() - 1);
    for (SparseIndex j = 0; j < n; ++j) {
        for (SparseIndex p = M.colptr[j]; p < M.colptr[j + 1]; ++p) {
            const SparseIndex a = perm[M.row[p]], b = perm[j];
            if (a > b) col[next[a]++] = b;
        }
    }
}

// Elimination tree from the rows of the lower triangle (path compression).
std::vector<SparseIndex> elimination_tree(SparseIndex n, const std::vector<SparseIndex>& ptr,
                                          const std::vector<SparseIndex>& col) {
    std::vector<SparseIndex> parent(static_cast<std::size_t>(n), -1), ancestor(static_cast<std::size_t>(n), -1);
    for (SparseIndex k = 0; k < n; ++k) {
        for (SparseIndex p = ptr[k]; p < ptr[k + 1]; ++p) {
            SparseIndex j = col[p];
            while (j != -1 && j < k) {
                const SparseIndex up = ancestor[j];
                ancestor[j] = k;
                if (up == -1) parent[j] = k;
                j = up;
            }
        }
    }
    return parent;
}

// Position of each node in a postorder of the forest.
std::vector<SparseIndex> postorder_positions(const std::vector<SparseIndex>& parent) {
    const SparseIndex n = static_cast<SparseIndex>(parent.size());
    std::vector<SparseIndex> head(static_cast<std::size_t>(n), -1), next(static_cast<std::size_t>(n), -1);
    for (SparseIndex j = n - 1; j >= 0; --j) {
        if (parent[j] == -1) continue;
        next[j] = head[parent[j]];
        head[parent[j]] = j;
    }
    std::vector<SparseIndex> pos(static_cast<std::size_t>(n), -1), stack;
    SparseIndex k = 0;
    for (SparseIndex root = 0; root < n; ++root) {
        if (parent[root] != -1) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const SparseIndex j = stack.back();
            if (head[j] != -1) {
                const SparseIndex child = head[j];
                head[j] = next[child];
                stack.push_back(child);
            } else {
                stack.pop_back();
                pos[j] = k++;
            }
        }
    }
    return pos;
}

// Blocks of this many nodes or more also try nested dissection.
constexpr SparseIndex kDissectionNodes = 2000;

// The entries of L below the diagonal, row by row: row k of L holds the
// columns on the tree paths from the entries of row k of the lower triangle
// up to k.  visit(j, k) once for each, k ascending.
template <class Visit>
void for_each_entry_of_L(SparseIndex n, const std::vector<SparseIndex>& rptr, const std::vector<SparseIndex>& rcol,
                         const std::vector<SparseIndex>& parent, Visit visit) {
    std::vector<SparseIndex> mark(static_cast<std::size_t>(n), -1);
    for (SparseIndex k = 0; k < n; ++k) {
        mark[k] = k;
        for (SparseIndex p = rptr[k]; p < rptr[k + 1]; ++p) {
            for (SparseIndex j = rcol[p]; mark[j] != k; j = parent[j]) {
                mark[j] = k;
                visit(j, k);
            }
        }
    }
}

// Column counts of L below the diagonal.
std::vector<SparseIndex> column_counts(SparseIndex n, const std::vector<SparseIndex>& rptr,
                                       const std::vector<SparseIndex>& rcol, const std::vector<SparseIndex>& parent) {
    std::vector<SparseIndex> count(static_cast<std::size_t>(n), 0);
    for_each_entry_of_L(n, rptr, rcol, parent, [&count](SparseIndex j, SparseIndex) { ++count[j]; });
    return count;
}

// Fundamental supernodes, as the first column of each (and n at the end): a
// column joins its predecessor when it is the predecessor's parent and has
// one row fewer.
std::vector<SparseIndex> fundamental_supernodes(const std::vector<SparseIndex>& parent,
                                                const std::vector<SparseIndex>& count) {
    const SparseIndex n = static_cast<SparseIndex>(parent.size());
    std::vector<SparseIndex> first(1, 0);
    for (SparseIndex j = 1; j < n; ++j) {
        if (!(parent[j - 1] == j && count[j - 1] == count[j] + 1)) first.push_back(j);
    }
    first.push_back(n);
    return first;
}

// Relaxed supernodes: a supernode merges into its parent when it sits just
// before it and the merge keeps the panel small or nearly full, so that the
// dense kernels work on fewer, larger panels.  Each merge gives the child's
// columns the parent's rows: up to 4 columns merge whatever the zeros, up to
// 48 with under a tenth of the panel zero, more with under a twentieth.
// Merging wider sparse panels costs accuracy on nearly singular blocks: the
// selected inversion then works through the inverse of a wide, badly
// conditioned diagonal block.  The merged supernode's rows are its columns
// and the rows of its last column below them.
std::vector<SparseIndex> relaxed_supernodes(const std::vector<SparseIndex>& fund,
                                            const std::vector<SparseIndex>& parent,
                                            const std::vector<SparseIndex>& count) {
    const SparseIndex nf = static_cast<SparseIndex>(fund.size()) - 1;
    if (parent.empty()) return fund;
    std::vector<SparseIndex> of(parent.size());
    for (SparseIndex f = 0; f < nf; ++f) std::fill(of.begin() + fund[f], of.begin() + fund[f + 1], f);
    // Per supernode (the first of a merged run stands for it): parent
    // supernode, columns, rows and stored zeros.
    std::vector<SparseIndex> sparent(static_cast<std::size_t>(nf)), cols(static_cast<std::size_t>(nf)),
        rows(static_cast<std::size_t>(nf)), merged(static_cast<std::size_t>(nf), -1);
    std::vector<double> zeros(static_cast<std::size_t>(nf), 0.0);
    for (SparseIndex f = 0; f < nf; ++f) {
        const SparseIndex up = parent[fund[f + 1] - 1];
        sparent[f] = up == -1 ? -1 : of[up];
        cols[f] = fund[f + 1] - fund[f];
        rows[f] = cols[f] + count[fund[f + 1] - 1];
    }
    auto current = [&merged](SparseIndex f) {
        SparseIndex top = f;
        while (merged[top] != -1) top = merged[top];
        while (merged[f] != -1) {
            const SparseIndex next = merged[f];
            merged[f] = top;
            f = next;
        }
        return top;
    };
    for (SparseIndex f = nf - 2; f >= 0; --f) {
        if (sparent[f] == -1 || current(sparent[f]) != f + 1) continue;
        const double w = static_cast<double>(cols[f] + cols[f + 1]);
        const double ld = static_cast<double>(cols[f] + rows[f + 1]);
        const double added = static_cast<double>(cols[f]) * static_cast<double>(cols[f] + rows[f + 1] - rows[f]);
        // f itself is still fundamental: it stores no zeros.
        const double z = (zeros[f + 1] + added) / (w * (w + 1) / 2 + w * (ld - w));
        if (!(w <= 4 || (w <= 48 && z < 0.1) || z < 0.05)) continue;
        merged[f + 1] = f;
        zeros[f] = zeros[f + 1] + added;
        rows[f] = cols[f] + rows[f + 1];
        cols[f] += cols[f + 1];
        sparent[f] = sparent[f + 1];
    }
    std::vector<SparseIndex> first;
    for (SparseIndex f = 0; f < nf; ++f) {
        if (merged[f] == -1) first.push_back(fund[f]);
    }
    first.push_back(fund[nf]);
    return first;
}

// The elimination tree and column counts of L for the order `perm`, and the
// flops of the factorisation (the sum of the squared column counts).
struct OrderAnalysis {
    std::vector<SparseIndex> perm, parent, count;
    double flops = 0.0;
};

OrderAnalysis analyse_order(const SparseBlock& M, std::vector<SparseIndex> perm) {
    OrderAnalysis a;
    std::vector<SparseIndex> rptr, rcol;
    lower_rows(M, perm, rptr, rcol);
    a.parent = elimination_tree(M.n, rptr, rcol);
    a.count = column_counts(M.n, rptr, rcol, a.parent);
    for (SparseIndex c : a.count) a.flops += static_cast<double>(c + 1) * static_cast<double>(c + 1);
    a.perm = std::move(perm);
    return a;
}

// Nested dissection by level structures: each connected part is split by
// the middle level of a breadth-first search from a pseudo-peripheral node
// (the separator, numbered after both halves), down to parts of kLeaf nodes.
// On graphs of three dimensions and more, minimum degree fills far more.
// Returns perm (perm[i] = new position of node i), or an empty vector if
// the walk went wrong.
std::vector<SparseIndex> dissection_order(const SparseBlock& M) {
    constexpr std::size_t kLeaf = 64;
    const SparseIndex n = M.n;
    std::vector<SparseIndex> perm(static_cast<std::size_t>(n), -1);
    std::vector<SparseIndex> owner(static_cast<std::size_t>(n), 0), seen(static_cast<std::size_t>(n), -1),
        level(static_cast<std::size_t>(n), 0);
    SparseIndex next_id = 1, bfs_id = 0;
    struct Part {
        std::vector<SparseIndex> nodes;
        SparseIndex lo, id;
    };
    std::vector<Part> todo;
    {
        Part all{std::vector<SparseIndex>(static_cast<std::size_t>(n)), 0, 0};
        for (SparseIndex i = 0; i < n; ++i) all.nodes[static_cast<std::size_t>(i)] = i;
        todo.push_back(std::move(all));
    }
    // Breadth-first order of the nodes of part `id` reachable from `start`;
    // level[] holds their distances.
    auto bfs = [&](SparseIndex start, SparseIndex id, std::vector<SparseIndex>& order) {
        order.clear();
        ++bfs_id;
        order.push_back(start);
        seen[start] = bfs_id;
        level[start] = 0;
        for (std::size_t h = 0; h < order.size(); ++h) {
            const SparseIndex u = order[h];
            for (SparseIndex p = M.colptr[u]; p < M.colptr[u + 1]; ++p) {
                const SparseIndex v = M.row[p];
                if (owner[v] != id || seen[v] == bfs_id) continue;
                seen[v] = bfs_id;
                level[v] = level[u] + 1;
                order.push_back(v);
            }
        }
    };
    auto place = [&](const std::vector<SparseIndex>& nodes, SparseIndex lo) {
        for (std::size_t k = 0; k < nodes.size(); ++k) perm[nodes[k]] = lo + static_cast<SparseIndex>(k);
    };
    std::vector<SparseIndex> order;
    while (!todo.empty()) {
        Part part = std::move(todo.back());
        todo.pop_back();
        if (part.nodes.size() <= kLeaf) {
            place(part.nodes, part.lo);
            continue;
        }
        // A pseudo-peripheral start: the farthest node of a search from the
        // farthest node of a first search.
        SparseIndex start = part.nodes.front();
        for (int sweep = 0; sweep < 2; ++sweep) {
            bfs(start, part.id, order);
            start = order.back();
        }
        bfs(start, part.id, order);
        const SparseIndex lo = part.lo;
        if (order.size() < part.nodes.size()) {
            // Not connected: the reached component first, the rest after it.
            std::vector<SparseIndex> rest;
            for (SparseIndex v : part.nodes) {
                if (seen[v] != bfs_id) rest.push_back(v);
            }
            const SparseIndex a = next_id++, b = next_id++;
            for (SparseIndex v : order) owner[v] = a;
            for (SparseIndex v : rest) owner[v] = b;
            const SparseIndex reached = static_cast<SparseIndex>(order.size());
            todo.push_back({std::move(rest), lo + reached, b});
            todo.push_back({order, lo, a});
            continue;
        }
        const SparseIndex depth = level[order.back()] + 1;
        if (depth < 3) {
            place(order, lo);
            continue;
        }
        // The middle level by node count, kept off the two ends.
        std::vector<SparseIndex> per_level(static_cast<std::size_t>(depth), 0);
        for (SparseIndex v : order) ++per_level[level[v]];
        SparseIndex mid = 1, below = per_level[0];
        while (mid < depth - 2 && 2 * (below + per_level[mid]) < static_cast<SparseIndex>(order.size())) {
            below += per_level[mid++];
        }
        // Separator: the middle level's nodes that touch the level above it;
        // the others join the lower half.
        std::vector<SparseIndex> lower, upper, sep;
        const SparseIndex a = next_id++, b = next_id++;
        for (SparseIndex v : order) {
            if (level[v] < mid) {
                lower.push_back(v);
            } else if (level[v] > mid) {
                upper.push_back(v);
            } else {
                bool touches = false;
                for (SparseIndex p = M.colptr[v]; p < M.colptr[v + 1] && !touches; ++p) {
                    const SparseIndex w = M.row[p];
                    // The part is connected, so the search set the level of
                    // each of its nodes.
                    touches = owner[w] == part.id && level[w] == mid + 1;
                }
                (touches ? sep : lower).push_back(v);
            }
        }
        for (SparseIndex v : lower) owner[v] = a;
        for (SparseIndex v : upper) owner[v] = b;
        for (SparseIndex v : sep) owner[v] = -1;
        const SparseIndex nl = static_cast<SparseIndex>(lower.size()), nu = static_cast<SparseIndex>(upper.size());
        place(sep, lo + nl + nu);
        todo.push_back({std::move(upper), lo + nl, b});
        todo.push_back({std::move(lower), lo, a});
    }
    // Every node placed once, or no order at all.
    std::vector<char> taken(static_cast<std::size_t>(n), 0);
    for (SparseIndex v = 0; v < n; ++v) {
        const SparseIndex k = perm[v];
        if (k < 0 || k >= n || taken[k]) return {};
        taken[k] = 1;
    }
    return perm;
}

}  // namespace

const char* kernel_build() { return use_avx2_kernels() ? "avx2" : "baseline"; }

bool SupernodalFactor::factorise(const SparseBlock& blk) {
    const SparseIndex n = blk.n;
    n_ = n;
    OrderAnalysis order;
    {
        const SpMat M = Eigen::Map<const SpMat>(n, n, static_cast<Index>(blk.val.size()), blk.colptr.data(),
                                                blk.row.data(), blk.val.data());
        Eigen::AMDOrdering<SparseIndex> amd;
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, SparseIndex> Pinv;
        amd(M, Pinv);
        std::vector<SparseIndex> perm(static_cast<std::size_t>(n));
        if (Pinv.size() == n) {
            const Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, SparseIndex> P = Pinv.inverse();
            for (SparseIndex i = 0; i < n; ++i) perm[i] = P.indices()[i];
        } else {
            for (SparseIndex i = 0; i < n; ++i) perm[i] = i;
        }
        order = analyse_order(blk, std::move(perm));
    }
    // Large blocks: nested dissection instead, where it clearly saves work.
    if (n >= kDissectionNodes) {
        std::vector<SparseIndex> nd = dissection_order(blk);
        if (!nd.empty()) {
            OrderAnalysis other = analyse_order(blk, std::move(nd));
            if (other.flops < 0.8 * order.flops) order = std::move(other);
        }
    }
    // Postorder the elimination tree, so that supernodes are runs of columns.
    // A postorder gives the same filled graph: the tree and the counts are
    // only renumbered.
    std::vector<SparseIndex> parent(static_cast<std::size_t>(n)), count(static_cast<std::size_t>(n));
    {
        const std::vector<SparseIndex> pos = postorder_positions(order.parent);
        perm_.resize(static_cast<std::size_t>(n));
        for (SparseIndex i = 0; i < n; ++i) perm_[i] = pos[order.perm[i]];
        for (SparseIndex j = 0; j < n; ++j) {
            parent[pos[j]] = order.parent[j] == -1 ? -1 : pos[order.parent[j]];
            count[pos[j]] = order.count[j];
        }
    }
    std::vector<SparseIndex> rptr, rcol;
    lower_rows(blk, perm_, rptr, rcol);

    first_ = relaxed_supernodes(fundamental_supernodes(parent, count), parent, count);
    const SparseIndex ns = static_cast<SparseIndex>(first_.size()) - 1;
    snode_.assign(static_cast<std::size_t>(n), 0);
    for (SparseIndex s = 0; s < ns; ++s) std::fill(snode_.begin() + first_[s], snode_.begin() + first_[s + 1], s);

    // Rows of each supernode: its own columns, then the rows of its last
    // column below them (which hold those of all its columns).  The walk over
    // the rows of L also counts each row's entries.
    rowptr_.assign(static_cast<std::size_t>(ns) + 1, 0);
    for (SparseIndex s = 0; s < ns; ++s) {
        rowptr_[s + 1] = rowptr_[s] + (first_[s + 1] - first_[s]) + count[first_[s + 1] - 1];
    }
    rows_.assign(static_cast<std::size_t>(rowptr_[ns]), 0);
    std::vector<SparseIndex> fill(static_cast<std::size_t>(ns));
    for (SparseIndex s = 0; s < ns; ++s) {
        for (SparseIndex j = first_[s]; j < first_[s + 1]; ++j) rows_[rowptr_[s] + (j - first_[s])] = j;
        fill[s] = rowptr_[s] + (first_[s + 1] - first_[s]);
    }
    row_terms_.assign(static_cast<std::size_t>(n), 1.0);
    for_each_entry_of_L(n, rptr, rcol, parent, [&](SparseIndex j, SparseIndex k) {
        row_terms_[k] += 1.0;
        if (first_[snode_[j] + 1] - 1 == j) rows_[fill[snode_[j]]++] = k;
    });
    rptr.clear();
    rcol.clear();

    panelptr_.assign(static_cast<std::size_t>(ns) + 1, 0);
    for (SparseIndex s = 0; s < ns; ++s) {
        panelptr_[s + 1] = panelptr_[s] + (rowptr_[s + 1] - rowptr_[s]) * (first_[s + 1] - first_[s]);
    }
    panel_.assign(static_cast<std::size_t>(panelptr_[ns]), 0.0);

    // Lower triangle of P M P^T into the panels.
    std::vector<SparseIndex> iperm(static_cast<std::size_t>(n));
    for (SparseIndex i = 0; i < n; ++i) iperm[perm_[i]] = i;
    std::vector<SparseIndex> relpos(static_cast<std::size_t>(n), -1);
    auto locate = [&](SparseIndex s) {
        for (SparseIndex q = rowptr_[s]; q < rowptr_[s + 1]; ++q) relpos[rows_[q]] = q - rowptr_[s];
    };
    for (SparseIndex s = 0; s < ns; ++s) {
        locate(s);
        const SparseIndex ld = rowptr_[s + 1] - rowptr_[s];
        for (SparseIndex b = first_[s]; b < first_[s + 1]; ++b) {
            double* column = panel_.data() + panelptr_[s] + (b - first_[s]) * ld;
            const SparseIndex j = iperm[b];
            for (SparseIndex p = blk.colptr[j]; p < blk.colptr[j + 1]; ++p) {
                const SparseIndex a = perm_[blk.row[p]];
                if (a >= b) column[relpos[a]] += blk.val[p];
            }
        }
    }

    const SupernodeLayout L = layout();
    const auto work = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(kernel_workspace(L)));
    return CORVEL_KERNEL(factorise_panels)(L, panel_.data(), relpos.data(), work.get());
}

SupernodeLayout SupernodalFactor::layout() const {
    SupernodeLayout L;
    L.n = n_;
    L.count = static_cast<SparseIndex>(first_.size()) - 1;
    L.first = first_.data();
    L.rowptr = rowptr_.data();
    L.rows = rows_.data();
    L.panelptr = panelptr_.data();
    L.snode = snode_.data();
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

std::vector<double> SupernodalFactor::pivots() const {
    std::vector<double> d(static_cast<std::size_t>(n_));
    const SparseIndex ns = static_cast<SparseIndex>(first_.size()) - 1;
    for (SparseIndex s = 0; s < ns; ++s) {
        const SparseIndex ld = rowptr_[s + 1] - rowptr_[s];
        for (SparseIndex c = 0; c < first_[s + 1] - first_[s]; ++c) {
            const double l = panel_[panelptr_[s] + c * ld + c];
            d[first_[s] + c] = l * l;
        }
    }
    return d;
}

void SupernodalFactor::solve_unit_lower(double* x) const {
    std::vector<double> work(static_cast<std::size_t>(n_));
    CORVEL_KERNEL(solve_unit_lower)(layout(), panel_.data(), x, work.data());
}

void SupernodalFactor::solve_unit_lower_transposed(double* x) const {
    std::vector<double> work(static_cast<std::size_t>(n_));
    CORVEL_KERNEL(solve_unit_lower_transposed)(layout(), panel_.data(), x, work.data());
}

std::vector<double> SupernodalFactor::selected_inverse_diag(const std::vector<double>& dinv) {
    const SupernodeLayout L = layout();
    std::vector<double> g(static_cast<std::size_t>(n_));
    std::vector<SparseIndex> relpos(static_cast<std::size_t>(n_), -1);
    const auto work = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(kernel_workspace(L)));
    CORVEL_KERNEL(selected_inverse)(L, panel_.data(), dinv.data(), g.data(), relpos.data(), work.get());
    panel_.clear();
    return g;
}

}  // namespace corvel::gmrf
