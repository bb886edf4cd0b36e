// Fill-reducing orders of a sparse block for the supernodal factorisation:
// perm[i] is the new position of node i.  symbolic.cpp chooses between them.
#pragma once

#include "gmrfnorm/sparse.hpp"

#include <cstddef>
#include <vector>

namespace corvel::gmrf {

// Approximate minimum degree (Amestoy, Davis & Duff 1996), through Eigen.
std::vector<SparseIndex> minimum_degree_order(const SparseBlock& M);

// Nested dissection by level structures (George 1973; George & Liu 1978,
// 1981): parts of at most `leaf` nodes keep their order.  Empty if the walk
// went wrong.
std::vector<SparseIndex> dissection_order(const SparseBlock& M, std::size_t leaf);

}  // namespace corvel::gmrf
