"""Regenerate the bundled example run directory ``vesk.model.example``.

The example stands for one finished engine run of a Gaussian regression with
three fixed effects and two hyperparameters, laid out as the ``collect``
module reads it (see its docstring).  Everything is computed from closed
formulas, so running this script again writes the same files: the text
files byte for byte, the float64 values of the ``.dat`` files within a
relative 1e-12 (numpy's elementary functions, such as exp, may differ in the
last few bits between numpy releases and processors)::

    python examples/make_example.py [OUTPUT_DIR]

OUTPUT_DIR defaults to ``examples/vesk.model.example`` beside this script.
Needs numpy only.
"""

import math
import sys
from pathlib import Path

import numpy as np

GRID_POINTS = 81
SUMMARY_COLUMNS = ("mean", "sd", "q0.025", "q0.5", "q0.975", "mode")


def normal(mean, sd):
    x = np.linspace(mean - 5.0 * sd, mean + 5.0 * sd, GRID_POINTS)
    return x, np.exp(-0.5 * ((x - mean) / sd) ** 2) / (sd * math.sqrt(2.0 * math.pi))


def skew_normal(loc, scale, alpha):
    x = np.linspace(loc - 2.0 * scale, loc + 4.5 * scale, GRID_POINTS)
    z = (x - loc) / scale
    phi = np.exp(-0.5 * z * z) / math.sqrt(2.0 * math.pi)
    cdf = 0.5 * (1.0 + np.array([math.erf(v) for v in alpha * z / math.sqrt(2.0)]))
    return x, 2.0 * phi * cdf / scale


def gamma(shape, rate):
    mean, sd = shape / rate, math.sqrt(shape) / rate
    x = np.linspace(max(mean - 4.0 * sd, 1e-3 * mean), mean + 6.0 * sd, GRID_POINTS)
    log_y = shape * math.log(rate) - math.lgamma(shape) + (shape - 1.0) * np.log(x) - rate * x
    return x, np.exp(log_y)


# name -> density on its grid; the names show what the report does with
# spaces, brackets and slashes in file names.
FIXED = {
    "(Intercept)": normal(1.52, 0.21),
    "age": normal(0.034, 0.011),
    "dose mg/kg": skew_normal(-0.41, 0.18, 2.5),
}
HYPERPAR = {
    "Precision for the observations": gamma(22.0, 22.0 / 4.1),
    "Precision for group": gamma(3.5, 3.5 / 12.0),
}


def integral(f, x):
    return float(np.sum(0.5 * (f[1:] + f[:-1]) * np.diff(x)))


def summary_row(x, y):
    """Mean, sd, 2.5/50/97.5% quantiles and mode of a density on a grid."""
    cdf = np.concatenate([[0.0], np.cumsum(0.5 * (y[1:] + y[:-1]) * np.diff(x))])
    mass = cdf[-1]
    w = y / mass
    mean = integral(x * w, x)
    second = integral(x * x * w, x)
    quantiles = [float(np.interp(p, cdf / mass, x)) for p in (0.025, 0.5, 0.975)]
    return [mean, math.sqrt(max(second - mean * mean, 0.0))] + quantiles + [float(x[np.argmax(y)])]


def vector_stream(densities):
    """The engine's "vector-of-vectors" stream: idx, n, x1, y1, ..., xn, yn per block."""
    values = []
    for idx, (x, y) in enumerate(densities.values()):
        values += [float(idx), float(len(x))]
        values += np.column_stack([x, y]).ravel().tolist()
    return np.asarray(values, dtype="<f8")


def write_block(folder, densities):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "names.txt").write_text("".join(name + "\n" for name in densities), encoding="utf-8")
    vector_stream(densities).tofile(folder / "marginals.dat")
    rows = [summary_row(x, y) for x, y in densities.values()]
    np.asarray(rows, dtype="<f8").tofile(folder / "summary.dat")


MODEL_INI = """\
; Example run directory bundled with corvel (written by examples/make_example.py).
[model]
family = gaussian
response = y
fixed = (Intercept), age, dose mg/kg
random = group (iid)
observations = 40

[results]
fixed = results.files/fixed
hyperpar = results.files/hyperpar
"""


def response_values():
    i = np.arange(40, dtype=float)
    age = 30.0 + (i * 7.0) % 41.0
    dose = 0.25 * (i % 8.0)
    group = i % 5.0
    return 1.52 + 0.034 * (age - 50.0) - 0.3 * dose + 0.2 * np.sin(group) + 0.45 * np.sin(2.3 * i)


def make_example(out_dir):
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "Model.ini").write_text(MODEL_INI, encoding="utf-8")
    data = out_dir / "data.files"
    data.mkdir(exist_ok=True)
    response_values().astype("<f8").tofile(data / "response.dat")
    write_block(out_dir / "results.files" / "fixed", FIXED)
    write_block(out_dir / "results.files" / "hyperpar", HYPERPAR)
    return out_dir


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent / "vesk.model.example"
    print("Wrote", make_example(target))
