# Installation and the Debian package.
#
#   <prefix>/<libdir>/libprocmng.so*         the library
#   <prefix>/<libdir>/libprocmng_host.so*    our host services, for agents without their own
#   <prefix>/include/procmng/{proc,container,net,budget,host}/...   public headers
#   <prefix>/include/procmng/standin/Standin.h   the controls of libprocmng_host (not part
#                                            of the library's interface: host/standin stays out)
#   <prefix>/<libdir>/cmake/procmng/         find_package(procmng): procmng::procmng, procmng::host
#   <prefix>/<libdir>/pkgconfig/procmng.pc
#   <prefix>/lib/procmng/                    the application directory: the procmng tool with
#                                            libcri.so and libcri_api.so beside it
#   <prefix>/bin/procmng -> ../lib/procmng/procmng
#
# The CRI client is loaded from the directory of the executable that hosts the
# library (the application directory), hence the tool's home in lib/procmng.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS procmng procmng_host EXPORT procmngTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
set_target_properties(procmng_host PROPERTIES EXPORT_NAME host VERSION ${PROJECT_VERSION} SOVERSION 0)

foreach(dir proc container net budget host)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/procmng/${dir}
    FILES_MATCHING PATTERN "*.h"
    PATTERN "standin" EXCLUDE
    PATTERN "libcri" EXCLUDE)
endforeach()

# An agent that runs on our host services sets them up with these controls.
install(FILES ${PROJECT_SOURCE_DIR}/host/standin/Standin.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/procmng/standin)

set(PROCMNG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/procmng)
install(EXPORT procmngTargets NAMESPACE procmng:: DESTINATION ${PROCMNG_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/procmngConfig.cmake.in
  ${PROJECT_BINARY_DIR}/procmngConfig.cmake INSTALL_DESTINATION ${PROCMNG_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/procmngConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/procmngConfig.cmake ${PROJECT_BINARY_DIR}/procmngConfigVersion.cmake
  DESTINATION ${PROCMNG_CMAKE_DIR})

# Relative to where the .pc file lies, so the tree may be installed anywhere.
file(RELATIVE_PATH PROCMNG_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PROCMNG_PC_TO_PREFIX "${PROCMNG_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/procmng.pc.in ${PROJECT_BINARY_DIR}/procmng.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/procmng.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET procmng_tool)
  # The tool finds the libraries from its application directory.
  file(RELATIVE_PATH tool_to_lib /${PROCMNG_INSTALL_APPDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(procmng_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${tool_to_lib}")
  install(TARGETS procmng_tool RUNTIME DESTINATION ${PROCMNG_INSTALL_APPDIR})
  file(RELATIVE_PATH bin_to_tool /${CMAKE_INSTALL_BINDIR} /${PROCMNG_INSTALL_APPDIR}/procmng)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install-links)
  file(CREATE_LINK ${bin_to_tool} ${PROJECT_BINARY_DIR}/install-links/procmng SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/install-links/procmng DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# cpack -G DEB (from the build directory): a package whose procmng runs on a
# fresh Debian 12 machine; its library dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME procmng)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "procmng developers <procmng@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "process manager library of a host-security agent, and the procmng tool")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "libprocmng.so keeps the process cache and container picture of a Linux host for an\n agent that embeds it; procmng shows what the library knows about the live host.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
