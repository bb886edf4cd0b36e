#include "binary/decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sys/stat.h>

namespace corvel::binary {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Largest pair count whose (count, 2) float64 array has a byte size that fits
// Py_ssize_t; anything above cannot be allocated.
constexpr Py_ssize_t kMaxPairs = PY_SSIZE_T_MAX / 16;

[[noreturn]] void no_memory(const char* what) {
    PyErr_Format(PyExc_MemoryError, "Unable to allocate %s", what);
    throw py::error_already_set();
}

// The interpreter's round() of a stream value: ties to even, and the
// interpreter's own errors for NaN and infinities.
Py_ssize_t round_count(double v) {
    if (!std::isfinite(v)) {
        PyObject* r = PyLong_FromDouble(v);  // raises ValueError / OverflowError
        Py_XDECREF(r);
        throw py::error_already_set();
    }
    const double r = std::nearbyint(v);
    if (r <= 0) return 0;
    if (r > static_cast<double>(kMaxPairs)) no_memory("the padding of a truncated vector block");
    return static_cast<Py_ssize_t>(r);
}

py::array_t<double> new_pairs(Py_ssize_t rows) {
    return py::array_t<double>(std::vector<py::ssize_t>{rows, 2});
}

}  // namespace

py::array_t<double> empty_matrix() { return py::array_t<double>(std::vector<py::ssize_t>{0, 0}); }

Stream to_stream(py::handle np, py::handle vec) {
    py::object arr = np.attr("asarray")(vec, py::arg("dtype") = np.attr("float64"));
    Stream s;
    s.array = py::reinterpret_borrow<py::array_t<double>>(arr.attr("ravel")());
    s.base = reinterpret_cast<const char*>(s.array.data());
    s.stride = s.array.ndim() == 1 ? s.array.strides(0) : static_cast<Py_ssize_t>(sizeof(double));
    s.size = s.array.size();
    return s;
}

std::vector<Block> split(const Stream& s) {
    std::vector<Block> blocks;
    const Py_ssize_t n = s.size;
    Py_ssize_t i = 0;
    while (i + 1 < n) {
        Block b{s[i], round_count(s[i + 1]), i + 2, 0};
        i += 2;
        if (b.count > 0) {
            // count <= kMaxPairs, so 2 * count cannot overflow.
            const Py_ssize_t needed = 2 * b.count;
            b.present = std::min(needed, n - i);
            i = b.present < needed ? n : i + needed;
        }
        blocks.push_back(b);
    }
    return blocks;
}

py::array_t<double> copy_pairs(const Stream& s, const Block& b) {
    py::array_t<double> out = new_pairs(b.count);
    double* dst = out.mutable_data();
    for (Py_ssize_t k = 0; k < b.present; ++k) dst[k] = s[b.start + k];
    std::fill(dst + b.present, dst + 2 * b.count, kNaN);
    return out;
}

py::array pairs_view(const Stream& s, const Block& b) {
    if (b.count == 0 || b.present < 2 * b.count) return copy_pairs(s, b);
    const char* first = s.base + b.start * s.stride;
    return py::array(py::dtype::of<double>(), {b.count, static_cast<Py_ssize_t>(2)}, {2 * s.stride, s.stride},
                     reinterpret_cast<const double*>(first), s.array);
}

namespace {

// Allocates the dense result: (max_rows, 1 + 2 * n_blocks), NaN-filled, or
// zeros when every block is empty.
py::array_t<double> dense_frame(Py_ssize_t max_rows, std::size_t n_blocks) {
    const auto cols = static_cast<Py_ssize_t>(1 + 2 * n_blocks);
    if (max_rows > 0 && cols > PY_SSIZE_T_MAX / 8 / max_rows) no_memory("the dense block matrix");
    py::array_t<double> out(std::vector<py::ssize_t>{max_rows, cols});
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), max_rows == 0 ? 0.0 : kNaN);
    return out;
}

}  // namespace

py::array_t<double> dense(const Stream& s, const std::vector<Block>& blocks) {
    Py_ssize_t max_rows = 0;
    for (const Block& b : blocks) max_rows = std::max(max_rows, b.count);
    py::array_t<double> out = dense_frame(max_rows, blocks.size());
    if (max_rows == 0) return out;
    const Py_ssize_t cols = out.shape(1);
    double* o = out.mutable_data();
    // Values beyond `present` are padding: the cells stay NaN.
    const Block& first = blocks.front();
    for (Py_ssize_t k = 0; 2 * k < first.present; ++k) o[k * cols] = s[first.start + 2 * k];
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const Block& b = blocks[j];
        const Py_ssize_t cy = 1 + 2 * static_cast<Py_ssize_t>(j);
        for (Py_ssize_t v = 0; v < b.present; ++v) {
            const Py_ssize_t row = v / 2;
            // Even offsets are x (column 2 + 2k), odd ones y (column 1 + 2k).
            o[row * cols + (v % 2 == 0 ? cy + 1 : cy)] = s[b.start + v];
        }
    }
    return out;
}

py::object dense_from_python(py::handle np, py::handle blocks_obj) {
    py::list blocks = py::list(py::reinterpret_borrow<py::object>(blocks_obj));
    std::vector<py::array_t<double>> pairs;
    pairs.reserve(blocks.size());
    Py_ssize_t max_rows = 0;
    for (py::handle block : blocks) {
        py::object p = np.attr("asarray")(block[py::int_(1)], py::arg("dtype") = np.attr("float64"));
        auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(p.attr("reshape")(-1, 2));
        if (!arr) throw py::error_already_set();
        max_rows = std::max(max_rows, static_cast<Py_ssize_t>(arr.shape(0)));
        pairs.push_back(std::move(arr));
    }
    if (pairs.empty()) return empty_matrix();
    if (pairs.size() == 1) return pairs.front().attr("copy")();
    py::array_t<double> out = dense_frame(max_rows, pairs.size());
    if (max_rows == 0) return out;
    const Py_ssize_t cols = out.shape(1);
    double* o = out.mutable_data();
    for (Py_ssize_t r = 0; r < pairs.front().shape(0); ++r) o[r * cols] = pairs.front().data()[2 * r];
    for (std::size_t j = 0; j < pairs.size(); ++j) {
        const double* p = pairs[j].data();
        const Py_ssize_t cy = 1 + 2 * static_cast<Py_ssize_t>(j);
        for (Py_ssize_t r = 0; r < pairs[j].shape(0); ++r) {
            o[r * cols + cy] = p[2 * r + 1];
            o[r * cols + cy + 1] = p[2 * r];
        }
    }
    return out;
}

py::object read_binary_file(py::handle path_type, py::handle np, py::handle f8_le, py::handle path) {
    py::object p = path_type(path);
    if (!p.attr("exists")().cast<bool>()) return py::none();

    // Fast road: a regular file read straight into the result array.  Every
    // other case (a directory, a size that is not a multiple of 8, a file
    // that changes under us) takes the interpreter's road, so its errors are
    // exactly those of Path.read_bytes and numpy.frombuffer.
    py::bytes fs_path = py::module_::import("os").attr("fsencode")(p);
    std::FILE* f = std::fopen(PyBytes_AS_STRING(fs_path.ptr()), "rb");
    if (f != nullptr) {
        struct stat st {};
        py::array_t<double> out;
        bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size % 8 == 0;
        if (ok) {
            const auto n = static_cast<Py_ssize_t>(st.st_size / 8);
            out = py::array_t<double>(n);
            char* dst = reinterpret_cast<char*>(out.mutable_data());
            const std::size_t want = static_cast<std::size_t>(st.st_size);
            std::size_t got = 0;
            {
                py::gil_scoped_release release;
                while (got < want) {
                    const std::size_t r = std::fread(dst + got, 1, want - got, f);
                    if (r == 0) break;
                    got += r;
                }
                ok = got == want && std::fgetc(f) == EOF;
            }
            if (ok && PY_BIG_ENDIAN) {
                for (Py_ssize_t k = 0; k < n; ++k) {
                    std::reverse(dst + 8 * k, dst + 8 * k + 8);
                }
            }
        }
        std::fclose(f);
        if (ok) return out;
    }
    py::object raw = p.attr("read_bytes")();
    if (py::len(raw) == 0) return np.attr("empty")(0, py::arg("dtype") = np.attr("float64"));
    return np.attr("frombuffer")(raw, py::arg("dtype") = f8_le).attr("copy")();
}

}  // namespace corvel::binary
