// Decoding of the engine's binary result files and block ("vector") streams.
#pragma once

#include "common/ndarray.hpp"

#include <pybind11/pybind11.h>

#include <vector>

namespace py = pybind11;

namespace corvel::binary {

// A flat float64 stream: numpy's array of the caller's value, as
// readable_array() vouches for it (aligned, C-contiguous, copied only when
// the caller's own array is not).  The array reference keeps the values
// alive while the GIL is released.
struct Stream {
    Array array;
    const double* values = nullptr;
    Py_ssize_t size = 0;

    double operator[](Py_ssize_t i) const { return values[i]; }
};

// One block of the stream: `count` pairs whose values start at `start`;
// only `present` of its 2 * count values are in the stream (the rest of a
// truncated last block is NaN padding).
struct Block {
    double idx;
    Py_ssize_t count;  // 0 for a block with a count of 0 or less
    Py_ssize_t start;
    Py_ssize_t present;
};

// np.asarray(vec, dtype=np.float64) with the module's `np`, checked, in
// row-major order.
Stream to_stream(py::handle np, py::handle vec);

// Splits the stream into blocks (without the GIL for long streams).  Raises
// the interpreter's ValueError for a NaN count, OverflowError for an
// infinite one, and MemoryError for a count whose padding could not be
// allocated.
std::vector<Block> split(const Stream& s);

// The block's pairs as a new (count, 2) float64 array, NaN-padded.
Array copy_pairs(const Stream& s, const Block& b);
// The block's pairs as `_split_vector_blocks` hands them out: a (count, 2)
// view into the stream for a complete block, else a new array.
Array pairs_view(const Stream& s, const Block& b);

// A float64 array of shape (0, 0).
Array empty_matrix();

// vesk_interpret_vector's result for the stream: (0, 0) without a block,
// the pairs of a single block, else the dense layout.  Keeps no per-block
// record: the headers are walked once for the shape and once to fill.
py::object interpret_dense(const Stream& s);

// Every block's pairs as a new C-contiguous (count, 2) array, NaN-padded.
// The arrays are disjoint, writable views of one buffer that nothing else
// references, so they behave as independent copies.
py::list pairs_list(const Stream& s, const std::vector<Block>& blocks);

// The same layouts from blocks that a replacement splitter returned as
// Python (idx, pairs) tuples.
py::object dense_from_python(py::handle np, py::handle blocks);

// Reads a .dat file; None when nothing exists at `path`.
py::object read_binary_file(py::handle path_type, py::handle np, py::handle f8_le, py::handle path);

}  // namespace corvel::binary
