# SPDX-License-Identifier: MIT
"""Runs the Python tests for ctest: exit 77 (a skip) when Debian's python3-pytest,
python3-dask or python3-distributed is missing, which .ci/run installs."""

import sys


def main():
    try:
        import dask.bag  # noqa: F401
        import distributed  # noqa: F401
        import pytest
    except ImportError as e:
        print(f"skipping the Python tests: {e}; .ci/run installs what they need",
              file=sys.stderr)
        return 77
    return pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])


# The Dask workers are spawned processes, which import this file again as __mp_main__.
if __name__ == "__main__":
    sys.exit(main())
