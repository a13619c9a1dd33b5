# What `cmake --install` puts where, and the packages `cpack` makes from the
# installed tree (./zw package):
# - POSIX: the library (libzelwire.so.0.x.y, its soname link and the link
#   for linking), the header, the client `zelwire`, the host simulator as
#   `zelwire-hostsim`, `lockswap` and `zwrestart`, their manual pages, the
#   documentation, and the files
#   other projects find the library by: zelwire.pc for pkg-config and the
#   CMake package `zelwire` (target zelwire::zelwire).  cpack makes a Debian
#   package of it.
# - Windows: zelwire.dll, its message files, lockswap.exe and zelwire.exe side
#   by side (their own install rules), the header, the documentation and a
#   README.  cpack makes a zip archive of it.
set(ZW_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(CPACK_PACKAGE_NAME zelwire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "socket transport of a host-server communications stack")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)

if(WIN32)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "64")
    set(ZW_WINDOWS_ARCH x64)
  else()
    set(ZW_WINDOWS_ARCH x86)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/include/zelwire/zelwire.h
                ${ZW_GENERATED_INCLUDE}/zelwire/version.h
          DESTINATION include/zelwire)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/windows.md ${CMAKE_SOURCE_DIR}/docs/client.md
                ${CMAKE_SOURCE_DIR}/docs/lockswap.md ${CMAKE_SOURCE_DIR}/docs/library.md
          DESTINATION docs)
  # Text with CR-LF line ends, which every Windows editor shows as lines.
  configure_file(${ZW_PACKAGING}/windows/README.txt.in ${CMAKE_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zelwire-${PROJECT_VERSION}-windows-${ZW_WINDOWS_ARCH})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The library and the programs without their debugging information.
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

# --- POSIX: the library and the header ---
install(TARGETS zelwire EXPORT zelwire-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
target_include_directories(zelwire INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(FILES ${CMAKE_SOURCE_DIR}/include/zelwire/zelwire.h
              ${ZW_GENERATED_INCLUDE}/zelwire/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelwire)

# --- the programs ---
# The client as installed is tools/client's zelwire_cli_installed.  The host
# simulator gets a name that cannot clash with another package's program.
install(PROGRAMS $<TARGET_FILE:hostsim> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME zelwire-hostsim)
# lockswap registers its operations in the registry stand-in, as everything
# of this build keeps what Windows would keep in stand-ins; zwrestart,
# installed beside it, carries them out as a restart of Windows would (the
# manual pages say that nothing runs it at boot).
install(TARGETS lockswap zwrestart RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# --- the files other projects find the library by ---
# CMake: find_package(zelwire CONFIG) gives zelwire::zelwire, the library
# with the header's folder.  Every path in it is relative to where it lies.
include(CMakePackageConfigHelpers)
set(ZW_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelwire)
set_target_properties(zelwire PROPERTIES EXPORT_NAME zelwire)
install(EXPORT zelwire-targets NAMESPACE zelwire:: DESTINATION ${ZW_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zelwire-config.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/zelwire-config.cmake INSTALL_DESTINATION ${ZW_CMAKE_PACKAGE_DIR})
# The soname changes with the major version, so any version of the same
# major will do.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/zelwire-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/zelwire-config.cmake
              ${CMAKE_BINARY_DIR}/cmake/zelwire-config-version.cmake
        DESTINATION ${ZW_CMAKE_PACKAGE_DIR})

# pkg-config: zelwire.pc is written when installing, with the prefix
# installed to, so `cmake --install --prefix DIR` gives a file that names DIR.
install(CODE "set(ZW_PC_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/zelwire.pc.in\")
set(ZW_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(ZW_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(ZW_PC_VERSION \"${PROJECT_VERSION}\")")
install(CODE [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${ZW_PC_${kind}}")
      set(full_${kind} "${ZW_PC_${kind}}")
    else()
      set(full_${kind} "${prefix}/${ZW_PC_${kind}}")
    endif()
  endforeach()
  string(REPLACE "${prefix}/" "\${prefix}/" libdir "${full_LIBDIR}")
  string(REPLACE "${prefix}/" "\${prefix}/" includedir "${full_INCLUDEDIR}")
  set(version "${ZW_PC_VERSION}")
  set(pc "$ENV{DESTDIR}${full_LIBDIR}/pkgconfig/zelwire.pc")
  message(STATUS "Installing: ${pc}")
  configure_file("${ZW_PC_TEMPLATE}" "${pc}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc}")
]])

# --- manual pages, made with scdoc from docs/man/*.scd ---
find_program(ZW_SCDOC scdoc)
option(ZW_REQUIRE_MAN_PAGES "fail when scdoc is missing, rather than build no manual pages" OFF)
set(ZW_MAN_PAGES zelwire zelwire-hostsim lockswap zwrestart)
if(ZW_SCDOC)
  set(man_outputs)
  foreach(page ${ZW_MAN_PAGES})
    # The source, with the version and the documentation's folder filled in.
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.1.scd ${CMAKE_BINARY_DIR}/man/${page}.1.scd @ONLY)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${ZW_SCDOC} -DIN=${CMAKE_BINARY_DIR}/man/${page}.1.scd
              -DOUT=${CMAKE_BINARY_DIR}/man/${page}.1 -P ${CMAKE_SOURCE_DIR}/cmake/scdoc.cmake
      DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.1.scd ${CMAKE_SOURCE_DIR}/cmake/scdoc.cmake VERBATIM)
    list(APPEND man_outputs ${CMAKE_BINARY_DIR}/man/${page}.1)
  endforeach()
  add_custom_target(zw_man_pages ALL DEPENDS ${man_outputs})
  install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(ZW_REQUIRE_MAN_PAGES)
  message(FATAL_ERROR "scdoc is missing: it makes the manual pages (apt-get install scdoc)")
else()
  message(STATUS "scdoc not found: no manual pages are built or installed")
endif()

# --- documentation and examples ---
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/install.md
              ${CMAKE_SOURCE_DIR}/docs/library.md ${CMAKE_SOURCE_DIR}/docs/client.md
              ${CMAKE_SOURCE_DIR}/docs/hostsim.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/lockswap.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/load_at_run_time.c ${CMAKE_SOURCE_DIR}/examples/linked.cpp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# --- the Debian package (cpack, from a build configured with prefix /usr:
# the package preset) ---
set(ZW_PACKAGE_MAINTAINER "zelwire maintainers <zelwire@example.org>" CACHE STRING
    "the Maintainer of the Debian package and its changelog")
# Debian's changelog and copyright for the package's documentation folder;
# the pre-build script compresses the changelog as Debian wants it.
string(TIMESTAMP ZW_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${ZW_PACKAGING}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
install(FILES ${ZW_PACKAGING}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${ZW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
file(READ ${ZW_PACKAGING}/debian/description CPACK_PACKAGE_DESCRIPTION)
# Depends: from the libraries the binaries use (libssl3, libstdc++6, libc6...),
# by dpkg-shlibdeps.  The shlibs file tells other packages which package
# gives libzelwire.so.0; cpack adds the ldconfig trigger with it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The dynamic linker's cache is refreshed by dpkg's ldconfig trigger, the way
# Debian asks.  (cpack also writes postinst and postrm scripts that call
# ldconfig for a library in /usr/lib; that is redundant, and lintian says so.)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ZW_PACKAGING}/debian/triggers)
# Installed into the staging folder with DESTDIR and the configured prefix,
# so the pkg-config file names the prefix the package installs to.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Strips the binaries and compresses the manual pages and the changelog in
# the staging folder, as Debian's packaging tools do.
set(CPACK_PRE_BUILD_SCRIPTS ${ZW_PACKAGING}/debian/finish.cmake)
set(CPACK_ZW_STRIP ${CMAKE_STRIP})
set(CPACK_ZW_MANDIR ${CMAKE_INSTALL_FULL_MANDIR})
set(CPACK_ZW_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})
include(CPack)
