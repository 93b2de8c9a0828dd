# SPDX-License-Identifier: MIT
# cmake --install and cpack: the module (versioned, with the unversioned name hosts load), the
# stand-in host library, libxmltext, their headers under include/xmlfilter/, xmltext and its
# man page, a CMake package (find_package(xmlfilter)) and pkg-config files.
#
# Headers keep the tree's layout below include/xmlfilter/, so that "xmlfilter/xmlfilter.h" and
# "xmlfilter/host.h" include each other as they do here; xmltext.h is <xmlfilter/xmltext.h>.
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
  # Where Debian's python3 looks, for /usr and /usr/local alike: lib/python3, whatever the
  # library directory is (a multiarch one is not on Python's path). The package finds
  # libxmltext two directories up from there, or in the multiarch directory below that.
  install(DIRECTORY python/xmlfilter DESTINATION lib/python3/dist-packages
    COMPONENT runtime PATTERN __pycache__ EXCLUDE)
  list(APPEND XMLFILTER_PC_FILES xmltext)
endif()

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
# prefix and the package's /usr.
file(RELATIVE_PATH XMLFILTER_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
set(XMLFILTER_PC_PREFIX "\${pcfiledir}/${XMLFILTER_PC_UP}")
string(REGEX REPLACE "/$" "" XMLFILTER_PC_PREFIX "${XMLFILTER_PC_PREFIX}")
foreach(pc IN LISTS XMLFILTER_PC_FILES)
  configure_file(packaging/${pc}.pc.in ${CMAKE_BINARY_DIR}/packaging/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# cpack -G DEB: one package with everything above.
set(CPACK_PACKAGE_NAME xmlfilter)
set(CPACK_PACKAGE_VENDOR "xmlfilter")
set(CPACK_PACKAGE_CONTACT "xmlfilter developers <xmlfilter@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "XML filter module, stand-in host, libxmltext and xmltext")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libexpat1")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
include(CPack)
