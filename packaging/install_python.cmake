# SPDX-License-Identifier: MIT
# Run by cmake --install: the Python package into the interpreter's directory for the prefix
# being installed to (install.cmake sets the XMLFILTER_PYTHON_* variables). A prefix equal to
# the interpreter's own gets its distribution's directory; any other, such as /usr/local or a
# scratch prefix laid out like it, the interpreter's default one below that prefix.
cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
cmake_path(SET system NORMALIZE "${XMLFILTER_PYTHON_SYSTEM_PREFIX}/")
set(dir "${XMLFILTER_PYTHON_INSTALL_DIR}")
if(NOT dir AND prefix STREQUAL system)
  set(dir "${XMLFILTER_PYTHON_SYSTEM_DIR}")
elseif(NOT dir)
  set(dir "${XMLFILTER_PYTHON_OTHER_DIR}")
endif()
if(NOT IS_ABSOLUTE "${dir}")
  set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
endif()
file(INSTALL DESTINATION "${dir}" TYPE DIRECTORY FILES "${XMLFILTER_PYTHON_PACKAGE}"
  PATTERN __pycache__ EXCLUDE)
