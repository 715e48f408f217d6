# Install rules: the library with its header, documents, CMake package and pkg-config file;
# at the top level the sample host as well. One prefix holds one platform's build.
include(CMakePackageConfigHelpers)
set(TAVREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrel_helper)

install(TARGETS tavrel_helper EXPORT tavrel_helper_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tavrel_helper.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # Beside the import library, so that MSVC users can make their own with lib /def:.
  install(FILES ${PROJECT_SOURCE_DIR}/src/os/tavrel_helper.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT tavrel_helper_targets NAMESPACE tavrel_helper::
  FILE tavrel_helperTargets.cmake DESTINATION ${TAVREL_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavrel_helperConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavrel_helperConfig.cmake INSTALL_DESTINATION ${TAVREL_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrel_helperConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavrel_helperConfig.cmake ${PROJECT_BINARY_DIR}/tavrel_helperConfigVersion.cmake
  DESTINATION ${TAVREL_PACKAGE_DIR})

# The .pc file finds the prefix from its own place, so it stays right wherever
# `cmake --install --prefix` puts it.
set(TAVREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TAVREL_PC_TO_PREFIX /prefix/${TAVREL_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" TAVREL_PC_TO_PREFIX "${TAVREL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrel_helper.pc.in ${PROJECT_BINARY_DIR}/tavrel_helper.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrel_helper.pc DESTINATION ${TAVREL_PC_DIR})

if(TARGET tavrel_host)
  if(NOT WIN32)
    # Installed, the host finds the library in the prefix's library folder.
    file(RELATIVE_PATH host_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(tavrel_host PROPERTIES INSTALL_RPATH "$ORIGIN/${host_to_lib}")
  endif()
  install(TARGETS tavrel_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
