# Installation and the Debian packages.
#
#   <libdir>/libprocmng.so.0*              the library                           libprocmng0
#   <libdir>/libprocmng_host.so.0*         our host services, for agents
#                                          without their own                    libprocmng0
#   include/procmng/...                    the public headers                    libprocmng-dev
#   <libdir>/libprocmng{,_host}.so         link-time names                       libprocmng-dev
#   <libdir>/cmake/procmng/                find_package(procmng)                 libprocmng-dev
#   <libdir>/pkgconfig/procmng{,-host}.pc  pkg-config                            libprocmng-dev
#   lib/procmng/                           the application directory: the tool
#                                          with libcri.so and libcri_api.so      procmng
#   bin/procmng -> ../lib/procmng/procmng, its man page and bash completion     procmng
#
# <libdir> is lib/<multiarch> (CMakeLists.txt). The CRI client is loaded from
# the directory of the executable that hosts the library (the application
# directory), hence the tool's home in lib/procmng.

include(CMakePackageConfigHelpers)

# What an agent needs to embed the library: the exported classes and the
# records they pass, and the declarations of the host facilities the library
# calls (the agent implements them, or links ours and sets them up through
# standin/Standin.h). The rest (the manager's implementation class, the engine
# JSON helpers, the CRI client's interface, the sandbox reader and worker, the
# bus handler) is the library's own business.
set(PROCMNG_PUBLIC_HEADERS
  proc/ProcInfo.h proc/ProcMng.h proc/Proc_linux.h proc/ExecRecord.h
  container/registry/DockerInfo.h container/registry/DockerMng.h
  container/cri/ContainerMetadataCache.h
  container/runtime/CollectRule.h container/runtime/DockerContainerParser.h
  container/runtime/K8sSettings.h container/runtime/RuntimeSettings.h
  container/processor/DockerProcessor.h
  container/messages/DockerMetaSender.h
  net/NetLink.h net/TcpInetDiag.h
  budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h
  host/standin/Standin.h)
file(GLOB host_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/host/*.h)
list(APPEND PROCMNG_PUBLIC_HEADERS ${host_headers})
# Source name prefix = installed name prefix (below include/procmng/).
set(PROCMNG_HEADER_RENAMES "host/standin/=standin/")

set(public_list ${PROJECT_BINARY_DIR}/procmng-public-headers.txt)
string(REPLACE ";" "\n" public_lines "${PROCMNG_PUBLIC_HEADERS}")
file(WRITE ${public_list} "${public_lines}\n")
set(PROCMNG_HEADER_DIR ${PROJECT_BINARY_DIR}/include)
set(header_copies)
foreach(header IN LISTS PROCMNG_PUBLIC_HEADERS)
  set(name ${header})
  foreach(pair IN LISTS PROCMNG_HEADER_RENAMES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REGEX REPLACE "^${from}" "${to}" name "${name}")
  endforeach()
  set(copy ${PROCMNG_HEADER_DIR}/procmng/${name})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${header} -DOUT=${copy} -DNAME=${name}
            -DPUBLIC=${public_list} "-DPREFIX=${PROCMNG_HEADER_RENAMES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/PublicHeader.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${header} ${PROJECT_SOURCE_DIR}/cmake/PublicHeader.cmake ${public_list}
    VERBATIM)
  list(APPEND header_copies ${copy})
  get_filename_component(dir ${name} DIRECTORY)
  install(FILES ${copy} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/procmng/${dir} COMPONENT dev)
endforeach()
add_custom_target(procmng_public_headers ALL DEPENDS ${header_copies})

# Shared libraries are not executables (Debian policy 8.1).
set(lib_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set_target_properties(procmng_host PROPERTIES EXPORT_NAME host VERSION ${PROJECT_VERSION} SOVERSION 0)
install(TARGETS procmng procmng_host EXPORT procmngTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${lib_permissions}
          COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

set(PROCMNG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/procmng)
install(EXPORT procmngTargets NAMESPACE procmng:: DESTINATION ${PROCMNG_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/procmngConfig.cmake.in
  ${PROJECT_BINARY_DIR}/procmngConfig.cmake INSTALL_DESTINATION ${PROCMNG_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/procmngConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/procmngConfig.cmake ${PROJECT_BINARY_DIR}/procmngConfigVersion.cmake
  DESTINATION ${PROCMNG_CMAKE_DIR} COMPONENT dev)

# Relative to where the .pc files lie, so the tree may be installed anywhere.
file(RELATIVE_PATH PROCMNG_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PROCMNG_PC_TO_PREFIX "${PROCMNG_PC_TO_PREFIX}")
foreach(pc procmng procmng-host)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

if(TARGET procmng_tool)
  # The tool finds the libraries from its application directory; $ORIGIN keeps
  # that true under any prefix.
  file(RELATIVE_PATH tool_to_lib /${PROCMNG_INSTALL_APPDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(procmng_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${tool_to_lib}")
  install(TARGETS procmng_tool RUNTIME DESTINATION ${PROCMNG_INSTALL_APPDIR} COMPONENT tool)
  file(RELATIVE_PATH bin_to_tool /${CMAKE_INSTALL_BINDIR} /${PROCMNG_INSTALL_APPDIR}/procmng)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install-links)
  file(CREATE_LINK ${bin_to_tool} ${PROJECT_BINARY_DIR}/install-links/procmng SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/install-links/procmng DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
if(TARGET cri)
  install(TARGETS cri cri_api LIBRARY DESTINATION ${PROCMNG_INSTALL_APPDIR} PERMISSIONS ${lib_permissions}
          COMPONENT tool NAMELINK_SKIP)
endif()

# Documentation compressed as Debian ships it (gzip -9n: no name, no time stamp).
set(PROCMNG_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${PROCMNG_DOC_DIR})
set(doc_outputs)
function(procmng_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
  set(doc_outputs ${doc_outputs} ${output} PARENT_SCOPE)
endfunction()
set(PROCMNG_PACKAGE_CONTACT "procmng developers <procmng@example.org>" CACHE STRING
    "Maintainer of the Debian packages (name <address>)")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROCMNG_DOC_DIR}/changelog @ONLY)
procmng_gzip(${PROCMNG_DOC_DIR}/changelog ${PROCMNG_DOC_DIR}/changelog.Debian.gz)
set(PROCMNG_MAN_PAGE ${PROJECT_SOURCE_DIR}/tool/procmng.1)
set(PROCMNG_COMPLETION ${PROJECT_SOURCE_DIR}/tool/procmng.bash-completion)
if(TARGET procmng_tool AND EXISTS ${PROCMNG_MAN_PAGE})
  procmng_gzip(${PROCMNG_MAN_PAGE} ${PROCMNG_DOC_DIR}/procmng.1.gz)
  install(FILES ${PROCMNG_DOC_DIR}/procmng.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()
if(TARGET procmng_tool AND EXISTS ${PROCMNG_COMPLETION})
  install(FILES ${PROCMNG_COMPLETION} RENAME procmng
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)
endif()
add_custom_target(procmng_docs ALL DEPENDS ${doc_outputs})

# cpack -G DEB (from the build directory) builds the three packages; each has
# the copyright and changelog Debian asks for.
set(PROCMNG_DEB_LIB libprocmng0)
set(PROCMNG_DEB_DEV libprocmng-dev)
set(PROCMNG_DEB_TOOL procmng)
foreach(component lib dev tool)
  string(TOUPPER ${component} c)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROCMNG_DOC_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROCMNG_DEB_${c}} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_PACKAGE_NAME procmng)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE procmng)
set(CPACK_PACKAGE_CONTACT "${PROCMNG_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tool's dependency on the library package is declared; dpkg-shlibdeps
# finds the library itself in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${PROCMNG_DEB_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# libprocmng_host loads libcurl at its first request, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libcurl4")
set(CPACK_COMPONENT_LIB_DESCRIPTION "process manager library of a host-security agent
libprocmng keeps the process cache of a Linux host for the agent that loads
it: executable, command line, parent and command chain, service process,
session, ids, terminal and start time of every process, and the container
and Kubernetes pod it runs in, with the host's container picture around it.
.
This package also holds libprocmng_host, an implementation of the agent
facilities the library calls, for agents that have none of their own.")
# ldconfig runs through dpkg's trigger, not from maintainer scripts.
file(WRITE ${PROJECT_BINARY_DIR}/debian-lib/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian-lib/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${PROCMNG_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "process manager library of a host-security agent (development files)
libprocmng keeps the process cache and container picture of a Linux host
for the agent that loads it.
.
This package holds the public headers (include/procmng/), the CMake package
configuration (find_package(procmng)) and the pkg-config files procmng and
procmng-host.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${PROCMNG_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOL_DEPENDS lib)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "show what the procmng library knows about the live host
procmng hosts the process manager library the way an agent does and prints
what it knows: the process tree with users, terminals and containers, one
process in full, the containers of the detected runtime, the TCP sockets
with their owners, and live exec and exit events.")
include(CPack)
