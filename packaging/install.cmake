# SPDX-License-Identifier: MIT
# cmake --install: the module (versioned, with the unversioned development link), the stand-in
# host library, libxmltext, their headers flat in include/xmlfilter/, xmltext and its man page,
# the Python package, a CMake package (find_package(xmlfilter)) and pkg-config files. The
# Debian packages (debian/) are cut from this same install into /usr.
include(CMakePackageConfigHelpers)

# The boundary headers, for hosts that drive the module themselves.
add_library(xmlfilter_headers INTERFACE)
target_include_directories(xmlfilter_headers INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(xmlfilter_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(xmlhost INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS xmlfilter LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(TARGETS xmlfilter_headers xmlhost EXPORT xmlfilterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(FILES module/xmlfilter.h host/host.h include/xmlfilter/constants.h
  include/xmlfilter/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xmlfilter
  COMPONENT dev)
set(XMLFILTER_PC_FILES xmlfilter xmlhost)
if(TARGET xmltext_lib)
  install(TARGETS xmltext_lib EXPORT xmlfilterTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
  install(TARGETS xmltext RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES include/xmlfilter/xmltext.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xmlfilter
    COMPONENT dev)
  install(FILES tools/xmltext.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

  # The Python package goes where the interpreter that will run it looks under the prefix
  # given at install time, by that interpreter's own install scheme. Debian's python3 has two:
  # its own packages under /usr (lib/python3/dist-packages) and everything else, /usr/local
  # among them (lib/python3.X/dist-packages); another interpreter has its own names. The
  # schemes are asked of the interpreter here, the choice made when the prefix is known.
  find_program(XMLFILTER_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(XMLFILTER_PYTHON3 python3)
  set(XMLFILTER_PYTHON_INSTALL_DIR "" CACHE STRING
    "Where the Python package is installed, absolute or below the install prefix (empty: by the install scheme of XMLFILTER_PYTHON3 for that prefix)")
  set(python_schemes "")
  if(XMLFILTER_PYTHON3)
    execute_process(COMMAND ${XMLFILTER_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/python_schemes.py
      OUTPUT_VARIABLE python_schemes OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${XMLFILTER_PYTHON3} could not tell its install schemes")
    endif()
  endif()
  if(NOT python_schemes)
    # No interpreter to ask: where Debian's python3 looks for /usr and /usr/local alike.
    set(python_schemes "/usr;lib/python3/dist-packages;lib/python3/dist-packages")
  endif()
  list(GET python_schemes 0 python_system_prefix)
  list(GET python_schemes 1 python_system_dir)
  list(GET python_schemes 2 python_other_dir)
  install(CODE "set(XMLFILTER_PYTHON_INSTALL_DIR [[${XMLFILTER_PYTHON_INSTALL_DIR}]])
    set(XMLFILTER_PYTHON_SYSTEM_PREFIX [[${python_system_prefix}]])
    set(XMLFILTER_PYTHON_SYSTEM_DIR [[${python_system_dir}]])
    set(XMLFILTER_PYTHON_OTHER_DIR [[${python_other_dir}]])
    set(XMLFILTER_PYTHON_PACKAGE [[${PROJECT_SOURCE_DIR}/python/xmlfilter]])"
    COMPONENT runtime)
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_python.cmake COMPONENT runtime)
  list(APPEND XMLFILTER_PC_FILES xmltext)
endif()

# Hosts load the module by its SONAME, the ABI they were written for.
set(XMLFILTER_MODULE_SONAME libxmlfilter.so.${PROJECT_VERSION_MAJOR})
set(XMLFILTER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/xmlfilter)
install(EXPORT xmlfilterTargets NAMESPACE xmlfilter:: DESTINATION ${XMLFILTER_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(packaging/xmlfilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/xmlfilterConfig.cmake INSTALL_DESTINATION ${XMLFILTER_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/xmlfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/xmlfilterConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/xmlfilterConfigVersion.cmake
  DESTINATION ${XMLFILTER_CMAKE_DIR} COMPONENT dev)
# The prefix is found from where the .pc file lies, so the same files serve an install to any
# prefix, a Debian package's /usr and a package unpacked elsewhere.
file(RELATIVE_PATH XMLFILTER_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
set(XMLFILTER_PC_PREFIX "\${pcfiledir}/${XMLFILTER_PC_UP}")
string(REGEX REPLACE "/$" "" XMLFILTER_PC_PREFIX "${XMLFILTER_PC_PREFIX}")
foreach(pc IN LISTS XMLFILTER_PC_FILES)
  configure_file(packaging/${pc}.pc.in ${CMAKE_BINARY_DIR}/packaging/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
