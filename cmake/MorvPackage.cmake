# Install rules and package files for libmorv.so: the library with its
# SONAME, the public C headers, a pkg-config file (morv.pc) and a CMake
# package config, so that a host project links it through
# `pkg-config --cflags --libs morv` or `find_package(morv)` + `morv::morv`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/morv)

install(TARGETS morv EXPORT morvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/tarvik.h ${PROJECT_SOURCE_DIR}/include/tarvik_errcode.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT morvTargets NAMESPACE morv:: DESTINATION ${MORV_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/morvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/morvConfig.cmake INSTALL_DESTINATION ${MORV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/morvConfig.cmake ${PROJECT_BINARY_DIR}/morvConfigVersion.cmake
  DESTINATION ${MORV_INSTALL_CMAKEDIR} COMPONENT development)

# Paths in morv.pc are relative to its own place, so the installed tree can
# be moved (and installed into a temporary prefix by CI).
file(RELATIVE_PATH MORV_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/morv.pc.in ${PROJECT_BINARY_DIR}/morv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/morv.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
