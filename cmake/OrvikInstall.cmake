# Install rules: headers, libraries, a CMake package (find_package(orvik)
# gives orvik::orvik and orvik::test) and pkg-config files (orvik and
# orvik-test).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvik)
set(_orvik_targets orvik)
if(TARGET orvik_test)
  list(APPEND _orvik_targets orvik_test)
endif()

install(TARGETS ${_orvik_targets} EXPORT orvikTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvik DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT orvikTargets NAMESPACE orvik:: DESTINATION ${ORVIK_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvikConfig.cmake INSTALL_DESTINATION ${ORVIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvikConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvikConfig.cmake ${PROJECT_BINARY_DIR}/orvikConfigVersion.cmake
  DESTINATION ${ORVIK_CMAKE_DIR})

# pkg-config: static builds list their private dependencies (libbacktrace is
# inside the static library). The files find the prefix from their own place
# (${pcfiledir}), so they stay right when installed with --prefix elsewhere.
set(ORVIK_PC_REQUIRES_PRIVATE "nlohmann_json")
set(ORVIK_PC_LIBS_PRIVATE "-pthread")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ORVIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  file(RELATIVE_PATH ORVIK_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _orvik_up "/_p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/_p")
  string(REGEX REPLACE "/$" "" _orvik_up "${_orvik_up}")
  set(ORVIK_PC_PREFIX "\${pcfiledir}/${_orvik_up}")
  set(ORVIK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  file(RELATIVE_PATH ORVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ORVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(ORVIK_WITH_TLS)
  string(APPEND ORVIK_PC_REQUIRES_PRIVATE " openssl")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvik.pc.in ${PROJECT_BINARY_DIR}/orvik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET orvik_test)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/orvik-test.pc.in ${PROJECT_BINARY_DIR}/orvik-test.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/orvik-test.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
