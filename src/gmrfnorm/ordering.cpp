#include "gmrfnorm/ordering.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include <utility>

namespace corvel::gmrf {

std::vector<SparseIndex> minimum_degree_order(const SparseBlock& blk) {
    using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, SparseIndex>;
    using Permutation = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, SparseIndex>;
    const SparseIndex n = blk.n;
    const SpMat M = Eigen::Map<const SpMat>(n, n, static_cast<Eigen::Index>(blk.val.size()), blk.colptr.data(),
                                            blk.row.data(), blk.val.data());
    Eigen::AMDOrdering<SparseIndex> amd;
    Permutation Pinv;
    amd(M, Pinv);
    std::vector<SparseIndex> perm(static_cast<std::size_t>(n));
    if (Pinv.size() == n) {
        const Permutation P = Pinv.inverse();
        for (SparseIndex i = 0; i < n; ++i) perm[i] = P.indices()[i];
    } else {
        for (SparseIndex i = 0; i < n; ++i) perm[i] = i;
    }
    return perm;
}

namespace {

// Nested dissection by level structures (George 1973; in the automatic form
// of George & Liu 1978 and of their book of 1981): each connected part is
// split by the middle level of a breadth-first search from a
// pseudo-peripheral node (after Gibbs, Poole & Stockmeyer 1976), that level
// being the separator, numbered after both halves.  On graphs of three dimensions
// and more, minimum degree fills far more.
class Dissection {
public:
    Dissection(const SparseBlock& M, std::size_t leaf)
        : M_(M),
          leaf_(leaf),
          perm_(static_cast<std::size_t>(M.n), -1),
          owner_(static_cast<std::size_t>(M.n), 0),
          seen_(static_cast<std::size_t>(M.n), -1),
          level_(static_cast<std::size_t>(M.n), 0) {}

    std::vector<SparseIndex> order() {
        Part all{std::vector<SparseIndex>(static_cast<std::size_t>(M_.n)), 0, 0};
        for (SparseIndex i = 0; i < M_.n; ++i) all.nodes[static_cast<std::size_t>(i)] = i;
        todo_.push_back(std::move(all));
        while (!todo_.empty()) {
            Part part = std::move(todo_.back());
            todo_.pop_back();
            split(part);
        }
        return checked(std::move(perm_));
    }

private:
    // Nodes that are numbered from lo on; owner_ marks them with id.
    struct Part {
        std::vector<SparseIndex> nodes;
        SparseIndex lo, id;
    };

    void split(const Part& part) {
        if (part.nodes.size() <= leaf_) return place(part.nodes, part.lo);
        // A pseudo-peripheral start: the farthest node of a search from the
        // farthest node of a first search.
        SparseIndex start = part.nodes.front();
        for (int sweep = 0; sweep < 2; ++sweep) {
            bfs(start, part.id);
            start = order_.back();
        }
        bfs(start, part.id);
        if (order_.size() < part.nodes.size()) return split_off_reached(part);
        const SparseIndex depth = level_[order_.back()] + 1;
        if (depth < 3) return place(order_, part.lo);
        split_at_middle_level(part, depth);
    }

    // Breadth-first order of the nodes of part `id` reachable from `start`
    // into order_; level_ holds their distances.
    void bfs(SparseIndex start, SparseIndex id) {
        order_.clear();
        ++bfs_id_;
        order_.push_back(start);
        seen_[start] = bfs_id_;
        level_[start] = 0;
        for (std::size_t h = 0; h < order_.size(); ++h) {
            const SparseIndex u = order_[h];
            for (SparseIndex p = M_.colptr[u]; p < M_.colptr[u + 1]; ++p) {
                const SparseIndex v = M_.row[p];
                if (owner_[v] != id || seen_[v] == bfs_id_) continue;
                seen_[v] = bfs_id_;
                level_[v] = level_[u] + 1;
                order_.push_back(v);
            }
        }
    }

    void place(const std::vector<SparseIndex>& nodes, SparseIndex lo) {
        for (std::size_t k = 0; k < nodes.size(); ++k) perm_[nodes[k]] = lo + static_cast<SparseIndex>(k);
    }

    // A part that is not connected: the component the last search reached
    // first, the rest after it.
    void split_off_reached(const Part& part) {
        std::vector<SparseIndex> rest;
        for (SparseIndex v : part.nodes) {
            if (seen_[v] != bfs_id_) rest.push_back(v);
        }
        const SparseIndex a = next_id_++, b = next_id_++;
        for (SparseIndex v : order_) owner_[v] = a;
        for (SparseIndex v : rest) owner_[v] = b;
        const SparseIndex reached = static_cast<SparseIndex>(order_.size());
        todo_.push_back({std::move(rest), part.lo + reached, b});
        todo_.push_back({order_, part.lo, a});
    }

    // A connected part whose last search found `depth` levels.
    void split_at_middle_level(const Part& part, SparseIndex depth) {
        // The middle level by node count, kept off the two ends.
        std::vector<SparseIndex> per_level(static_cast<std::size_t>(depth), 0);
        for (SparseIndex v : order_) ++per_level[level_[v]];
        SparseIndex mid = 1, below = per_level[0];
        while (mid < depth - 2 && 2 * (below + per_level[mid]) < static_cast<SparseIndex>(order_.size())) {
            below += per_level[mid++];
        }
        // Separator: the middle level's nodes that touch the level above it;
        // the others join the lower half.
        std::vector<SparseIndex> lower, upper, sep;
        const SparseIndex a = next_id_++, b = next_id_++;
        for (SparseIndex v : order_) {
            if (level_[v] < mid) {
                lower.push_back(v);
            } else if (level_[v] > mid) {
                upper.push_back(v);
            } else {
                bool touches = false;
                for (SparseIndex p = M_.colptr[v]; p < M_.colptr[v + 1] && !touches; ++p) {
                    const SparseIndex w = M_.row[p];
                    // The part is connected, so the search set the level of
                    // each of its nodes.
                    touches = owner_[w] == part.id && level_[w] == mid + 1;
                }
                (touches ? sep : lower).push_back(v);
            }
        }
        for (SparseIndex v : lower) owner_[v] = a;
        for (SparseIndex v : upper) owner_[v] = b;
        for (SparseIndex v : sep) owner_[v] = -1;
        const SparseIndex nl = static_cast<SparseIndex>(lower.size()), nu = static_cast<SparseIndex>(upper.size());
        place(sep, part.lo + nl + nu);
        todo_.push_back({std::move(upper), part.lo + nl, b});
        todo_.push_back({std::move(lower), part.lo, a});
    }

    // Every node placed once, or no order at all.
    std::vector<SparseIndex> checked(std::vector<SparseIndex> perm) const {
        const SparseIndex n = M_.n;
        std::vector<char> taken(static_cast<std::size_t>(n), 0);
        for (SparseIndex v = 0; v < n; ++v) {
            const SparseIndex k = perm[v];
            if (k < 0 || k >= n || taken[k]) return {};
            taken[k] = 1;
        }
        return perm;
    }

    const SparseBlock& M_;
    const std::size_t leaf_;
    std::vector<SparseIndex> perm_, owner_, seen_, level_;
    SparseIndex next_id_ = 1, bfs_id_ = 0;
    std::vector<Part> todo_;
    std::vector<SparseIndex> order_;  // the last search's nodes, in its order
};

}  // namespace

std::vector<SparseIndex> dissection_order(const SparseBlock& M, std::size_t leaf) {
    return Dissection(M, leaf).order();
}

}  // namespace corvel::gmrf
