#include "binary/decode.hpp"

#include "common/arrays.hpp"
#include "common/pyutil.hpp"
#include "common/rounding.hpp"
#include "common/threads.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>

#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel::binary {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kNaNCell = kNaN;  // read in place of values a block does not hold

// Largest pair count whose (count, 2) float64 array has a byte size that fits
// Py_ssize_t; anything above cannot be allocated.
constexpr Py_ssize_t kMaxPairs = PY_SSIZE_T_MAX / 16;

[[noreturn]] void no_memory(const char* what) {
    PyErr_Format(PyExc_MemoryError, "Unable to allocate %s", what);
    throw py::error_already_set();
}

Array new_pairs(Py_ssize_t rows) { return new_array(npy_type::float64, {rows, 2}); }

// Streams shorter than this are decoded with the GIL held: releasing it
// costs more than the work.
constexpr Py_ssize_t kReleaseValues = Py_ssize_t{1} << 14;

template <class F>
void without_gil_if(bool release, F&& work) {
    if (release) {
        corvel::Unlocked nogil;
        work();
    } else {
        work();
    }
}

// The reader of the stream's values.
struct Contiguous {
    const double* p;
    double operator[](Py_ssize_t i) const { return p[i]; }
    std::uintptr_t address(Py_ssize_t i) const {
        return reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(i) * sizeof(double);
    }
};

// `address` when `take`, else `other`, without a branch.
inline const double* pick(bool take, std::uintptr_t address, std::uintptr_t other) {
    const std::uintptr_t mask = std::uintptr_t{0} - static_cast<std::uintptr_t>(take);
    return reinterpret_cast<const double*>((address & mask) | (other & ~mask));
}

template <class F>
void with_reader(const Stream& s, F&& work) {
    work(Contiguous{s.values});
}

// round() of a finite value (ties to even) where only a positive result
// matters, without a library call per block.
inline double round_half_even(double c) {
    if (!(c > 0.0)) return 0.0;
    if (c >= two_pow_52) return c;
    return round_below_2p52(c);
}

constexpr Py_ssize_t kPrefetchValues = 128;  // 1 KiB ahead

template <class R>
inline void prefetch(const R& v, Py_ssize_t i, Py_ssize_t n) {
#if defined(__GNUC__) && defined(__x86_64__)
    // GCC emitted no instruction for the builtin in this loop; the asm always is.
    if (i < n) asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(v.address(i))));
#elif defined(__GNUC__)
    if (i < n) __builtin_prefetch(reinterpret_cast<const void*>(v.address(i)));
#else
    (void)v, (void)i, (void)n;
#endif
}

// Why a split stopped early; the error is raised once the GIL is back.
enum class Fault { none, non_finite_count, count_too_large };

// Walks the stream header to header, handing each block to `on_block`.
template <class R, class F>
Fault walk(const R& v, Py_ssize_t n, double& bad, F&& on_block) {
    Py_ssize_t i = 0;
    while (i + 1 < n) {
        const double c = v[i + 1];
        if (!std::isfinite(c)) {
            bad = c;
            return Fault::non_finite_count;
        }
        // Each header's address depends on the count just read: fetch ahead
        // so that the walk does not wait on memory.
        prefetch(v, i + kPrefetchValues, n);
        const double r = round_half_even(c);
        Py_ssize_t count = 0;
        if (r > 0) {
            if (r >= static_cast<double>(kMaxPairs)) return Fault::count_too_large;
            count = static_cast<Py_ssize_t>(r);
        }
        Block b{v[i], count, i + 2, 0};
        i += 2;
        if (count > 0) {
            // count < kMaxPairs, so 2 * count cannot overflow.
            const Py_ssize_t needed = 2 * count;
            b.present = std::min(needed, n - i);
            i = b.present < needed ? n : i + needed;
        }
        on_block(b);
    }
    return Fault::none;
}

// Blocks per tile of the dense layout: the tile's source values stay in the
// first-level cache while each output row gets one sequential run of 2 *
// kTile values.
constexpr std::size_t kTile = 256;

constexpr Py_ssize_t rows_with_values(const Block& b) { return (b.present + 1) / 2; }

// Writes the columns of blocks k0 .. k0 + n - 1 (`tile`), row by row.
template <class R>
void fill_tile(const R& v, const Block* tile, std::size_t n, std::size_t k0, double* o, Py_ssize_t max_rows,
               Py_ssize_t cols) {
    const auto nan_cell = reinterpret_cast<std::uintptr_t>(&kNaNCell);
    Py_ssize_t tile_rows = 0;
    for (std::size_t k = 0; k < n; ++k) tile_rows = std::max(tile_rows, rows_with_values(tile[k]));
    tile_rows = std::min(tile_rows, max_rows);  // see fill_dense
    for (Py_ssize_t r = 0; r < tile_rows; ++r) {
        double* out = o + r * cols + 1 + 2 * static_cast<Py_ssize_t>(k0);
        const Py_ssize_t vx = 2 * r;
        for (std::size_t k = 0; k < n; ++k, out += 2) {
            const Block& b = tile[k];
            // Values beyond `present` are padding or rows the block lacks:
            // they are read from the NaN cell.  A masked address keeps the
            // loop free of branches that the row counts would mispredict.
            out[0] = *pick(vx + 1 < b.present, v.address(b.start + vx + 1), nan_cell);
            out[1] = *pick(vx < b.present, v.address(b.start + vx), nan_cell);
        }
    }
    for (Py_ssize_t r = tile_rows; r < max_rows; ++r) {
        double* row = o + r * cols + 1;
        std::fill(row + 2 * k0, row + 2 * (k0 + n), kNaN);
    }
}

// Second pass of the dense layout: walks the headers again and writes the
// result one tile of blocks at a time, so no per-block record is kept.  The
// stream is read without the GIL, so another thread may change it between
// the passes: nothing is written outside the (max_rows, cols) result
// whatever the second walk finds, and columns it does not reach are NaN.
template <class R>
void fill_dense(const R& v, Py_ssize_t n_values, const Block& first, double* o, Py_ssize_t max_rows, Py_ssize_t cols) {
    const auto n_blocks = static_cast<std::size_t>((cols - 1) / 2);
    for (Py_ssize_t r = 0; r < max_rows; ++r) {
        o[r * cols] = 2 * r < first.present ? v[first.start + 2 * r] : kNaN;
    }
    Block tile[kTile];
    std::size_t in_tile = 0;
    std::size_t k0 = 0;
    double unused = 0.0;
    walk(v, n_values, unused, [&](const Block& b) {
        if (k0 + in_tile == n_blocks) return;
        tile[in_tile++] = b;
        if (in_tile == kTile) {
            fill_tile(v, tile, in_tile, k0, o, max_rows, cols);
            k0 += in_tile;
            in_tile = 0;
        }
    });
    if (in_tile > 0) fill_tile(v, tile, in_tile, k0, o, max_rows, cols);
    k0 += in_tile;
    for (Py_ssize_t r = 0; k0 < n_blocks && r < max_rows; ++r) {
        std::fill(o + r * cols + 1 + 2 * k0, o + (r + 1) * cols, kNaN);
    }
}

[[noreturn]] void raise_fault(Fault fault, double bad) {
    if (fault == Fault::non_finite_count) {
        PyObject* r = PyLong_FromDouble(bad);  // the interpreter's ValueError / OverflowError
        Py_XDECREF(r);
        throw py::error_already_set();
    }
    no_memory("the padding of a truncated vector block");
}

}  // namespace

Array empty_matrix() { return new_array(npy_type::float64, {0, 0}); }

Stream to_stream(py::handle np, py::handle vec) {
    Stream s;
    s.array = corvel::checked_asarray(np, vec, np.attr("float64"), npy_type::float64);
    s.values = s.array.data_as<double>();
    s.size = s.array.size();
    return s;
}

std::vector<Block> split(const Stream& s) {
    std::vector<Block> blocks;
    Fault fault = Fault::none;
    double bad = 0.0;
    without_gil_if(s.size >= kReleaseValues, [&] {
        with_reader(s,
                    [&](const auto& v) { fault = walk(v, s.size, bad, [&](const Block& b) { blocks.push_back(b); }); });
    });
    if (fault != Fault::none) raise_fault(fault, bad);
    return blocks;
}

Array copy_pairs(const Stream& s, const Block& b) {
    Array out = new_pairs(b.count);
    double* dst = out.mutable_data_as<double>();
    for (Py_ssize_t k = 0; k < b.present; ++k) dst[k] = s[b.start + k];
    std::fill(dst + b.present, dst + 2 * b.count, kNaN);
    return out;
}

Array pairs_view(const Stream& s, const Block& b) {
    if (b.count == 0 || b.present < 2 * b.count) return copy_pairs(s, b);
    constexpr auto f8 = static_cast<Py_ssize_t>(sizeof(double));
    const Py_ssize_t shape[2] = {b.count, 2};
    const Py_ssize_t strides[2] = {2 * f8, f8};
    // The view is as writeable as the stream it shows.
    return array_view(npy_type::float64, 2, shape, strides, const_cast<double*>(s.values + b.start),
                      s.array.flags() & ~npy_flag::owndata, s.array);
}

namespace {

// Allocates the dense result: (max_rows, 1 + 2 * n_blocks), NaN-filled, or
// zeros when every block is empty.
Array dense_frame(Py_ssize_t max_rows, std::size_t n_blocks) {
    const auto cols = static_cast<Py_ssize_t>(1 + 2 * n_blocks);
    if (max_rows > 0 && cols > PY_SSIZE_T_MAX / 8 / max_rows) no_memory("the dense block matrix");
    Array out = new_array(npy_type::float64, {max_rows, cols});
    double* o = out.mutable_data_as<double>();
    std::fill(o, o + out.size(), max_rows == 0 ? 0.0 : kNaN);
    return out;
}

}  // namespace

py::object interpret_dense(const Stream& s) {
    // First pass: the result's shape (and any error) from the headers alone.
    Py_ssize_t n_blocks = 0;
    Py_ssize_t max_rows = 0;
    Block first{};
    Fault fault = Fault::none;
    double bad = 0.0;
    const bool release = s.size >= kReleaseValues;
    without_gil_if(release, [&] {
        with_reader(s, [&](const auto& v) {
            fault = walk(v, s.size, bad, [&](const Block& b) {
                if (n_blocks++ == 0) first = b;
                max_rows = std::max(max_rows, b.count);
            });
        });
    });
    if (fault != Fault::none) raise_fault(fault, bad);
    if (n_blocks == 0) return empty_matrix();
    if (n_blocks == 1) return copy_pairs(s, first);
    const Py_ssize_t cols = 1 + 2 * n_blocks;  // n_blocks <= size / 2
    if (max_rows == 0) return new_array(npy_type::float64, {0, cols});
    if (cols > PY_SSIZE_T_MAX / 8 / max_rows) no_memory("the dense block matrix");
    // Every cell is written exactly once, row by row, so no fill beforehand.
    Array out = new_array(npy_type::float64, {max_rows, cols});
    double* o = out.mutable_data_as<double>();
    without_gil_if(release || out.size() >= kReleaseValues,
                   [&] { with_reader(s, [&](const auto& v) { fill_dense(v, s.size, first, o, max_rows, cols); }); });
    return out;
}

py::list pairs_list(const Stream& s, const std::vector<Block>& blocks) {
    Py_ssize_t total = 0;
    for (const Block& b : blocks) {
        if (2 * b.count > PY_SSIZE_T_MAX / 8 - total) no_memory("the padding of a truncated vector block");
        total += 2 * b.count;
    }
    // One buffer for all blocks: one allocation and one sequential copy
    // instead of an allocation per block.
    Array buffer = new_array(npy_type::float64, {total});
    double* d = buffer.mutable_data_as<double>();
    without_gil_if(total >= kReleaseValues, [&] {
        with_reader(s, [&](const auto& v) {
            double* dst = d;
            for (const Block& b : blocks) {
                for (Py_ssize_t k = 0; k < b.present; ++k) dst[k] = v[b.start + k];
                std::fill(dst + b.present, dst + 2 * b.count, kNaN);
                dst += 2 * b.count;
            }
        });
    });
    constexpr int flags = npy_flag::c_contiguous | npy_flag::aligned | npy_flag::writeable;
    py::list out(blocks.size());
    double* data = d;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const Py_ssize_t dims[2] = {blocks[j].count, 2};
        // Each view keeps the shared buffer alive.
        Array a = array_view(npy_type::float64, 2, dims, nullptr, data, flags, buffer);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(j), a.release().ptr());
        data += 2 * blocks[j].count;
    }
    return out;
}

py::object dense_from_python(py::handle np, py::handle blocks_obj) {
    py::list blocks = py::list(py::reinterpret_borrow<py::object>(blocks_obj));
    std::vector<Array> pairs;
    pairs.reserve(blocks.size());
    Py_ssize_t max_rows = 0;
    for (py::handle block : blocks) {
        Array p = corvel::checked_asarray(np, block[py::int_(1)], np.attr("float64"), npy_type::float64);
        // numpy's own reshape of a C-contiguous array: a view, as readable.
        Array arr = corvel::readable_array(p.attr("reshape")(-1, 2), npy_type::float64);
        max_rows = std::max(max_rows, static_cast<Py_ssize_t>(arr.shape(0)));
        pairs.push_back(std::move(arr));
    }
    if (pairs.empty()) return empty_matrix();
    if (pairs.size() == 1) return pairs.front().attr("copy")();
    Array out = dense_frame(max_rows, pairs.size());
    if (max_rows == 0) return out;
    const Py_ssize_t cols = out.shape(1);
    double* o = out.mutable_data_as<double>();
    for (Py_ssize_t r = 0; r < pairs.front().shape(0); ++r) o[r * cols] = pairs.front().data_as<double>()[2 * r];
    for (std::size_t j = 0; j < pairs.size(); ++j) {
        const double* p = pairs[j].data_as<double>();
        const Py_ssize_t cy = 1 + 2 * static_cast<Py_ssize_t>(j);
        for (Py_ssize_t r = 0; r < pairs[j].shape(0); ++r) {
            o[r * cols + cy] = p[2 * r + 1];
            o[r * cols + cy + 1] = p[2 * r];
        }
    }
    return out;
}

namespace {

// An open file descriptor, closed on every way out of the scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly `want` bytes of the regular file `name` into `dst`; false
// when it cannot be opened, is no longer a regular file of that size, or
// holds more or fewer bytes.  Runs without the GIL: it touches no Python
// object.
bool read_regular(const std::string& name, char* dst, std::size_t want) {
    // O_NONBLOCK: should the path have become a FIFO since it was examined,
    // the open must not wait for a writer.
    Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st{};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != want) {
        return false;
    }
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::read(fd.get(), dst + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    char extra = 0;
    ssize_t r;
    do {
        r = ::read(fd.get(), &extra, 1);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

}  // namespace

py::object read_binary_file(py::handle path_type, py::handle np, py::handle f8_le, py::handle path) {
    py::object p = path_type(path);
    if (!p.attr("exists")().cast<bool>()) return py::none();

    // Fast road: a regular file read straight into the result array.  The
    // road is chosen from stat() before anything is opened: every other kind
    // of file (a FIFO, a device, a directory), a size that is not a multiple
    // of 8 and a file that changes under us take the interpreter's road,
    // which opens the path once, never blocks with the GIL held, and raises
    // exactly the errors of Path.read_bytes and numpy.frombuffer.
    const std::string name = py::bytes(py::module_::import("os").attr("fsencode")(p));
    if (name.find('\0') == std::string::npos) {
        struct stat st{};
        int rc = 0;
        {
            corvel::Unlocked nogil;
            rc = ::stat(name.c_str(), &st);
        }
        if (rc == 0 && S_ISREG(st.st_mode) && st.st_size % 8 == 0) {
            const auto n = static_cast<Py_ssize_t>(st.st_size / 8);
            // Allocated before the file is opened, so a MemoryError leaves
            // nothing open behind.
            Array out = new_array(npy_type::float64, {n});
            char* dst = out.mutable_data_as<char>();
            bool ok = false;
            {
                corvel::Unlocked nogil;
                ok = read_regular(name, dst, static_cast<std::size_t>(st.st_size));
                if (ok && PY_BIG_ENDIAN) {
                    for (Py_ssize_t k = 0; k < n; ++k) std::reverse(dst + 8 * k, dst + 8 * k + 8);
                }
            }
            if (ok) return out;
        }
    }
    py::object raw = p.attr("read_bytes")();
    if (py::len(raw) == 0) return np.attr("empty")(0, py::arg("dtype") = np.attr("float64"));
    return np.attr("frombuffer")(raw, py::arg("dtype") = f8_le).attr("copy")();
}

}  // namespace corvel::binary
