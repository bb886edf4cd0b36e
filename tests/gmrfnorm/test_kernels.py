"""The two builds of the supernodal kernels: AVX2 with FMA, which runs where
the processor has both, and the baseline build, which
CORVEL_BASELINE_KERNELS=1 picks at import."""
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

CHILD = """
import sys
import numpy as np
import scipy.sparse as sp
import corvel.gmrfnorm as gm
Q = sp.load_npz(sys.argv[1])
np.save(sys.argv[2], gm.gmrfnorm_internal(Q, {"A": np.ones((1, Q.shape[0]))})["var"])
print(gm._KERNELS)
"""


def test_baseline_kernels_agree_with_the_avx2_build(gm, mats, tmp_path):
    if gm._KERNELS != "avx2":
        if os.environ.get("CORVEL_BASELINE_KERNELS") == "1":
            pytest.skip("CORVEL_BASELINE_KERNELS=1 is set: the baseline kernels would be compared with themselves")
        pytest.skip("the AVX2 kernels do not run here (a processor without AVX2 and FMA, or a build without them): "
                    "the baseline kernels would be compared with themselves")
    # A 3-D lattice: its factor has supernodes wide enough for the blocked
    # dense kernels, where the two builds round differently.
    Q = sp.csr_matrix(mats.lattice3(10))
    sp.save_npz(tmp_path / "Q.npz", Q)
    env = dict(os.environ, CORVEL_BASELINE_KERNELS="1")
    child = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "Q.npz"), str(tmp_path / "var.npy")],
                           env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["baseline"]
    got = gm.gmrfnorm_internal(Q, {"A": np.ones((1, Q.shape[0]))})["var"]
    np.testing.assert_allclose(np.load(tmp_path / "var.npy"), got, rtol=1e-12, atol=0)
