# SPDX-License-Identifier: MIT
"""Prints where this interpreter installs pure-Python packages, below an install prefix, as a
CMake list: its own prefix; the directory for that prefix (the scheme its distribution's own
packages use); the directory for any other prefix (its default scheme, /usr/local's on Debian).
"""

import os
import sys
import sysconfig


def below_prefix(scheme):
    """The scheme's package directory relative to its prefix (the scheme's "data" path)."""
    paths = sysconfig.get_paths(scheme, vars={"base": sys.prefix, "platbase": sys.prefix})
    return os.path.relpath(paths["purelib"], paths["data"])


def default_scheme():
    if hasattr(sysconfig, "get_default_scheme"):
        return sysconfig.get_default_scheme()
    return sysconfig._get_default_scheme()  # before 3.10


def main():
    other = default_scheme()
    # Debian's own packages go to deb_system; elsewhere the prefix scheme serves sys.prefix.
    own = "deb_system" if "deb_system" in sysconfig.get_scheme_names() else "posix_prefix"
    if sys.prefix != sys.base_prefix:  # a virtual environment: one scheme for all
        own = other
    print(";".join([os.path.normpath(sys.prefix), below_prefix(own), below_prefix(other)]))


if __name__ == "__main__":
    main()
