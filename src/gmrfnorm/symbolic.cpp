#include "gmrfnorm/symbolic.hpp"

#include "gmrfnorm/ordering.hpp"

#include <algorithm>
#include <utility>

namespace corvel::gmrf {

namespace {

// The tunables of the analysis, in one place.
// Blocks of this many nodes or more also try nested dissection: on smaller
// ones minimum degree orders about as well, and a second analysis costs more
// than it could save.
constexpr SparseIndex kDissectionNodes = 2000;
// Nested dissection is taken only when it needs under this share of minimum
// degree's flops: the count ignores how the two orders' supernodes suit the
// dense kernels, so a small saving on paper is none in time.
constexpr double kDissectionFlopRatio = 0.8;
// Dissection stops at parts this small: they factorise as a few small
// supernodes whatever their order, so a further separator saves nothing.
constexpr std::size_t kDissectionLeaf = 64;
// Relaxed supernodes.  Up to this width a merge is taken whatever the zeros
// it stores: panels this narrow cost more in scatter and kernel calls than
// in the flops on their zeros.
constexpr double kMergeAnyWidth = 4;
// Up to this width, a merge that keeps under this share of the panel zero:
// the dense kernels gain more from the width than the zeros cost.
constexpr double kMergeModestWidth = 48;
constexpr double kMergeModestZeros = 0.1;
// Wider, only a nearly full panel: on nearly singular blocks the selected
// inversion works through the inverse of a wide, badly conditioned diagonal
// block, whose zeros cost accuracy as well as flops.
constexpr double kMergeWideZeros = 0.05;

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

// Elimination tree from the rows of the lower triangle, with path
// compression through `ancestor` (Liu 1986; Liu 1990 surveys the tree's
// uses).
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

// The entries of L below the diagonal, row by row: row k of L is its row
// subtree, the columns on the tree paths from the entries of row k of the
// lower triangle up to k (Liu 1986).  visit(j, k) once for each, k
// ascending.  The walk costs O(|L|); Gilbert, Ng & Peyton (1994) count
// without it, but the analysis needs each supernode's rows as well.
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

// Supernodes from the column counts (Liu, Ng & Peyton 1993), as the first
// column of each (and n at the end): a column joins its predecessor when it
// is the predecessor's parent and has one row fewer, so that both have one
// structure below the supernode.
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

// Relaxed supernodes (Ashcraft & Grimes 1989): a supernode merges into its
// parent when it sits just before it and the merge keeps the panel narrow or
// nearly full (the kMerge tunables), so that the dense kernels work on
// fewer, larger panels.  Each merge gives the child's columns the parent's
// rows.  The merged supernode's rows are its columns and the rows of its
// last column below them.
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
        if (!(w <= kMergeAnyWidth || (w <= kMergeModestWidth && z < kMergeModestZeros) || z < kMergeWideZeros)) {
            continue;
        }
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

// Minimum degree; for large blocks nested dissection instead, where it
// clearly saves work.
OrderAnalysis choose_order(const SparseBlock& M) {
    OrderAnalysis order = analyse_order(M, minimum_degree_order(M));
    if (M.n >= kDissectionNodes) {
        std::vector<SparseIndex> nd = dissection_order(M, kDissectionLeaf);
        if (!nd.empty()) {
            OrderAnalysis other = analyse_order(M, std::move(nd));
            if (other.flops < kDissectionFlopRatio * order.flops) order = std::move(other);
        }
    }
    return order;
}

// Renumbers `order` by a postorder of its elimination tree, so that
// supernodes are runs of columns.  A postorder gives the same filled graph
// (Liu 1990): the tree and the counts are only renumbered.
void postorder(const OrderAnalysis& order, std::vector<SparseIndex>& perm, std::vector<SparseIndex>& parent,
               std::vector<SparseIndex>& count) {
    const SparseIndex n = static_cast<SparseIndex>(order.perm.size());
    const std::vector<SparseIndex> pos = postorder_positions(order.parent);
    perm.resize(static_cast<std::size_t>(n));
    parent.resize(static_cast<std::size_t>(n));
    count.resize(static_cast<std::size_t>(n));
    for (SparseIndex i = 0; i < n; ++i) perm[i] = pos[order.perm[i]];
    for (SparseIndex j = 0; j < n; ++j) {
        parent[pos[j]] = order.parent[j] == -1 ? -1 : pos[order.parent[j]];
        count[pos[j]] = order.count[j];
    }
}

// Rows of each supernode: its own columns, then the rows of its last column
// below them (which hold those of all its columns).  The walk over the rows
// of L also counts each row's entries.
void supernode_rows(const SparseBlock& M, const std::vector<SparseIndex>& parent, const std::vector<SparseIndex>& count,
                    SupernodalPattern& S) {
    const SparseIndex n = M.n, ns = S.count();
    S.rowptr.assign(static_cast<std::size_t>(ns) + 1, 0);
    for (SparseIndex s = 0; s < ns; ++s) {
        S.rowptr[s + 1] = S.rowptr[s] + (S.first[s + 1] - S.first[s]) + count[S.first[s + 1] - 1];
    }
    S.rows.assign(static_cast<std::size_t>(S.rowptr[ns]), 0);
    std::vector<SparseIndex> fill(static_cast<std::size_t>(ns));
    for (SparseIndex s = 0; s < ns; ++s) {
        for (SparseIndex j = S.first[s]; j < S.first[s + 1]; ++j) S.rows[S.rowptr[s] + (j - S.first[s])] = j;
        fill[s] = S.rowptr[s] + (S.first[s + 1] - S.first[s]);
    }
    std::vector<SparseIndex> rptr, rcol;
    lower_rows(M, S.perm, rptr, rcol);
    S.row_terms.assign(static_cast<std::size_t>(n), 1.0);
    for_each_entry_of_L(n, rptr, rcol, parent, [&](SparseIndex j, SparseIndex k) {
        S.row_terms[k] += 1.0;
        if (S.first[S.snode[j] + 1] - 1 == j) S.rows[fill[S.snode[j]]++] = k;
    });
}

}  // namespace

SupernodalPattern analyse_pattern(const SparseBlock& M) {
    SupernodalPattern S;
    S.n = M.n;
    std::vector<SparseIndex> parent, count;
    postorder(choose_order(M), S.perm, parent, count);

    S.first = relaxed_supernodes(fundamental_supernodes(parent, count), parent, count);
    const SparseIndex ns = S.count();
    S.snode.assign(static_cast<std::size_t>(M.n), 0);
    for (SparseIndex s = 0; s < ns; ++s) std::fill(S.snode.begin() + S.first[s], S.snode.begin() + S.first[s + 1], s);
    supernode_rows(M, parent, count, S);

    S.panelptr.assign(static_cast<std::size_t>(ns) + 1, 0);
    for (SparseIndex s = 0; s < ns; ++s) {
        S.panelptr[s + 1] = S.panelptr[s] + (S.rowptr[s + 1] - S.rowptr[s]) * (S.first[s + 1] - S.first[s]);
    }
    return S;
}

}  // namespace corvel::gmrf
