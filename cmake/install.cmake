# Install rules: the library with its header, documents, CMake package and pkg-config file;
# at the top level the sample host as well. One prefix holds one platform's build.
include(CMakePackageConfigHelpers)
set(TAVREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrel_helper)

# Three components, one Debian package each (the CPack section of CMakeLists.txt): Runtime
# the library under its SONAME, Development what building against it takes, Host the sample
# host. A plain install and the zips take all three.
install(TARGETS tavrel_helper EXPORT tavrel_helper_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/tavrel_helper.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development)
if(WIN32)
  # Beside the import library, so that MSVC users can make their own with lib /def:.
  install(FILES ${PROJECT_SOURCE_DIR}/src/os/windows/tavrel_helper.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)

install(EXPORT tavrel_helper_targets NAMESPACE tavrel_helper::
  FILE tavrel_helperTargets.cmake DESTINATION ${TAVREL_PACKAGE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavrel_helperConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavrel_helperConfig.cmake INSTALL_DESTINATION ${TAVREL_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrel_helperConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavrel_helperConfig.cmake ${PROJECT_BINARY_DIR}/tavrel_helperConfigVersion.cmake
  DESTINATION ${TAVREL_PACKAGE_DIR} COMPONENT Development)

# The .pc file names the prefix it is installed to, written at install time so that
# `cmake --install --prefix DIR` gives DIR, as an absolute path: a relative DIR is taken from
# the folder that cmake --install runs in, as the install itself takes it (there the current
# folder is CMAKE_CURRENT_SOURCE_DIR), since pkg-config reads the file from anywhere. A
# DESTDIR install names the prefix without DESTDIR, and an archive or a package names the
# configured prefix (/usr for the Debian packages) rather than CPack's staging folder; a copy
# moved elsewhere is found with pkgconf's --define-prefix, which takes the prefix from the
# .pc file's place when it lies in <prefix>/lib/pkgconfig.
set(TAVREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(TAVREL_PC_PREFIX "@TAVREL_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrel_helper.pc.in ${PROJECT_BINARY_DIR}/tavrel_helper.pc.in @ONLY)
set(pc_code [=[
  set(TAVREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  if(TAVREL_PC_PREFIX MATCHES "^@STAGING@")
    set(TAVREL_PC_PREFIX "@CONFIGURED@")
  elseif(NOT IS_ABSOLUTE "${TAVREL_PC_PREFIX}")
    get_filename_component(TAVREL_PC_PREFIX "${TAVREL_PC_PREFIX}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  # A file of its own for each place it goes, so that installs of this build into two
  # prefixes at once never give one the other's file.
  string(MD5 TAVREL_PC_PLACE "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}|${TAVREL_PC_PREFIX}")
  set(TAVREL_PC_FILE "@BUILD@/pkgconfig/${TAVREL_PC_PLACE}/tavrel_helper.pc")
  configure_file("@BUILD@/tavrel_helper.pc.in" "${TAVREL_PC_FILE}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/@PC_DIR@" TYPE FILE FILES "${TAVREL_PC_FILE}")
]=])
string(REPLACE "@STAGING@" "${PROJECT_BINARY_DIR}/_CPack_Packages/" pc_code "${pc_code}")
string(REPLACE "@CONFIGURED@" "${CMAKE_INSTALL_PREFIX}" pc_code "${pc_code}")
string(REPLACE "@BUILD@" "${PROJECT_BINARY_DIR}" pc_code "${pc_code}")
string(REPLACE "@PC_DIR@" "${TAVREL_PC_DIR}" pc_code "${pc_code}")
install(CODE "${pc_code}" COMPONENT Development)

if(TARGET tavrel_host)
  # Installed, the host finds the library in the prefix's library folder; a system folder
  # needs no search path of its own.
  if(NOT WIN32 AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH host_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
    # The build tree's host gets the installed search path too: CMake would otherwise pad an
    # empty one with room for it, whose empty entries name the current folder, and a host run in
    # a project would look there first for the C++ runtime.
    set_target_properties(tavrel_host PROPERTIES INSTALL_RPATH "$ORIGIN/${host_to_lib}" BUILD_WITH_INSTALL_RPATH ON)
  endif()
  install(TARGETS tavrel_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Host)
endif()

# What Debian's packages carry besides: the host's manual page, and in each package's
# documents folder the copyright file and a Debian changelog, gzipped without a name or
# time (gzip -9n), so that the packages are the same at every build.
if(NOT WIN32 AND TARGET tavrel_host)
  set(TAVREL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
  set(TAVREL_RELEASE_DATE_SHORT "")
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md release_line REGEX "^## ${PROJECT_VERSION} - " LIMIT_COUNT 1)
  string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+" TAVREL_RELEASE_DATE_SHORT "${release_line}")
  find_program(TAVREL_GZIP gzip)
  set(debian_out ${PROJECT_BINARY_DIR}/debian)
  file(MAKE_DIRECTORY ${debian_out})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${TAVREL_DEBIAN_DIR}/tavrel_host.1 ${TAVREL_DEBIAN_DIR}/changelog.in ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  configure_file(${TAVREL_DEBIAN_DIR}/tavrel_host.1 ${debian_out}/tavrel_host.1 @ONLY)
  if(TAVREL_GZIP)
    execute_process(COMMAND ${TAVREL_GZIP} -9nc INPUT_FILE ${debian_out}/tavrel_host.1
      OUTPUT_FILE ${debian_out}/tavrel_host.1.gz COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${debian_out}/tavrel_host.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Host)
  else()
    install(FILES ${debian_out}/tavrel_host.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Host)
  endif()
  if(TAVREL_PACKAGE_CONTACT AND TAVREL_GZIP)
    # A Debian changelog's trailer is RFC 5322's date, in English whatever the locale.
    execute_process(COMMAND date -u -R -d "${TAVREL_RELEASE_DATE_SHORT} 12:00:00 UTC"
      OUTPUT_VARIABLE TAVREL_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    configure_file(${TAVREL_DEBIAN_DIR}/changelog.in ${debian_out}/changelog @ONLY)
    execute_process(COMMAND ${TAVREL_GZIP} -9nc INPUT_FILE ${debian_out}/changelog
      OUTPUT_FILE ${debian_out}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
    # Only a component's own install, as CPack's DEB generator makes, takes these: a plain
    # install and the zips do not.
    foreach(component package IN ZIP_LISTS TAVREL_DEB_COMPONENTS TAVREL_DEB_PACKAGES)
      install(FILES ${TAVREL_DEBIAN_DIR}/copyright ${debian_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
    endforeach()
  endif()
endif()

# The command for build scripts beside the host, and the manual pages of the command and of
# the functions, gzipped as the host's page is.
if(TARGET tavrel_build_number)
  install(TARGETS tavrel_build_number RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Host)
  if(NOT WIN32)
    set(pages tavrel_build_number tavrel_helper)
    set(sections 1 3)
    set(page_components Host Development)
    foreach(page section component IN ZIP_LISTS pages sections page_components)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAVREL_DEBIAN_DIR}/${page}.${section})
      configure_file(${TAVREL_DEBIAN_DIR}/${page}.${section} ${debian_out}/${page}.${section} @ONLY)
      set(page_file ${debian_out}/${page}.${section})
      if(TAVREL_GZIP)
        execute_process(COMMAND ${TAVREL_GZIP} -9nc INPUT_FILE ${page_file}
          OUTPUT_FILE ${page_file}.gz COMMAND_ERROR_IS_FATAL ANY)
        set(page_file ${page_file}.gz)
      endif()
      install(FILES ${page_file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
    endforeach()
  endif()
endif()
