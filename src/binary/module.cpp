// corvel.binary: the engine's .dat result files and its "vector" and
// "vector-of-vectors" block streams, decoded into float64 arrays.
#include "binary/decode.hpp"
#include "common/function.hpp"
#include "common/module.hpp"

namespace cb = corvel::binary;
using corvel::arg;
using corvel::Call;

namespace {

// The splitter's blocks: natively while `_split_vector_blocks` is ours,
// otherwise the (idx, pairs) tuples of whatever the module name holds now.
struct Split {
    // Set only on the native path; the blocks' `start` indices point into this stream's values,
    // and its array reference keeps those values alive while pairs_list reads them.
    cb::Stream stream;
    std::vector<cb::Block> blocks;
    py::object python_blocks;  // set when the splitter was rebound
};

// Chooses the path by whether the module's `_split_vector_blocks` is still the native function;
// otherwise it calls whatever that name holds now and turns the result into a list, leaving
// `stream` and `blocks` empty.
Split split_blocks(const Call& c, py::handle vec) {
    Split out;
    if (c.is_original("_split_vector_blocks")) {
        out.stream = cb::to_stream(c.global("np"), vec);
        out.blocks = cb::split(out.stream);
    } else {
        out.python_blocks = py::list(c.global("_split_vector_blocks")(vec));
    }
    return out;
}

// Complete blocks come back as views into the stream, so writing to them reaches the converted
// array. Truncated or empty blocks come back as new NaN-padded copies.
py::object split_vector_blocks(const Call& c) {
    py::object np = c.global("np");
    cb::Stream s = cb::to_stream(np, c["vec"]);
    py::list blocks;
    py::object float64 = np.attr("float64");
    for (const cb::Block& b : cb::split(s)) {
        blocks.append(py::make_tuple(float64(b.idx), cb::pairs_view(s, b)));
    }
    return blocks;
}

py::object interpret_vector(const Call& c) {
    // None is passed through before any conversion or splitter call.
    if (c["vec"].is_none()) return py::none();
    if (c.is_original("_split_vector_blocks")) return cb::interpret_dense(cb::to_stream(c.global("np"), c["vec"]));
    return cb::dense_from_python(c.global("np"), c.global("_split_vector_blocks")(c["vec"]));
}

py::object interpret_vector_list(const Call& c) {
    if (c["vec"].is_none()) return py::none();
    Split sp = split_blocks(c, c["vec"]);
    // A null `python_blocks` marks the native path. An empty split gives None on both paths, not
    // an empty list.
    if (!sp.python_blocks) {
        if (sp.blocks.empty()) return py::none();
        return cb::pairs_list(sp.stream, sp.blocks);
    }
    py::list out;
    // Copying element 1 of each tuple keeps the result from sharing memory with the arrays the
    // replacement splitter returned.
    for (py::handle block : sp.python_blocks) out.append(block[py::int_(1)].attr("copy")());
    if (out.empty()) return py::none();
    return out;
}

}  // namespace

CORVEL_MODULE(binary, m) {
    m.doc() = py::none();
    py::module_ pathlib = py::module_::import("pathlib");
    m.attr("Path") = pathlib.attr("Path");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"List", "Optional", "Sequence", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("np") = py::module_::import("numpy");
    // The little-endian float64 dtype that read_binary_file passes to numpy.frombuffer when it
    // falls back to the interpreter.
    m.attr("_F8_LE") = py::str("<f8");

    corvel::def(m, {"vesk_read_binary_file", std::nullopt, {arg("path", "str | Path")}, "Optional[np.ndarray]"},
                [](const Call& c) {
                    // Path, np and _F8_LE are looked up on the module at each call, so rebinding
                    // them changes what this call uses.
                    return cb::read_binary_file(c.global("Path"), c.global("np"), c.global("_F8_LE"), c["path"]);
                });
    corvel::def(
        m, {"_split_vector_blocks", std::nullopt, {arg("vec", "Sequence[float]")}, "List[Tuple[float, np.ndarray]]"},
        split_vector_blocks);
    corvel::def(
        m, {"vesk_interpret_vector", std::nullopt, {arg("vec", "Optional[Sequence[float]]")}, "Optional[np.ndarray]"},
        interpret_vector);
    corvel::def(m,
                {"vesk_interpret_vector_list",
                 std::nullopt,
                 {arg("vec", "Optional[Sequence[float]]")},
                 "Optional[List[np.ndarray]]"},
                interpret_vector_list);
}
