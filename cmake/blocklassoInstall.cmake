# Installing the library for C and C++ callers:
#   <prefix>/lib/libblocklasso.so.<version> (soname libblocklasso.so.<major>)
#   <prefix>/include/blocklasso/{blocklasso.h,hvutil.h}
#   <prefix>/lib/cmake/blocklasso/  find_package(blocklasso) -> blocklasso::blocklasso
#   <prefix>/lib/pkgconfig/blocklasso.pc
# (lib is CMAKE_INSTALL_LIBDIR, include CMAKE_INSTALL_INCLUDEDIR.)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(blocklasso PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  PUBLIC_HEADER "${PROJECT_SOURCE_DIR}/src/blocklasso.h;${PROJECT_SOURCE_DIR}/src/hvutil.h")

# The headers go to their own directory, which is what consumers get on
# their include path: #include "blocklasso.h" and "hvutil.h" as in the tree.
set(BLOCKLASSO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/blocklasso)
set(BLOCKLASSO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/blocklasso)

install(TARGETS blocklasso EXPORT blocklassoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${BLOCKLASSO_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${BLOCKLASSO_INSTALL_INCLUDEDIR})

install(EXPORT blocklassoTargets NAMESPACE blocklasso::
  DESTINATION ${BLOCKLASSO_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/blocklassoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/blocklassoConfig.cmake
  INSTALL_DESTINATION ${BLOCKLASSO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/blocklassoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/blocklassoConfig.cmake
              ${PROJECT_BINARY_DIR}/blocklassoConfigVersion.cmake
  DESTINATION ${BLOCKLASSO_INSTALL_CMAKEDIR})

# The pkg-config file names absolute directories, so it is written at
# install time, when the prefix is known (cmake --install --prefix may
# differ from the one configured).
install(CODE "
  set(BLOCKLASSO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(BLOCKLASSO_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(BLOCKLASSO_PC_INCLUDEDIR \"${BLOCKLASSO_INSTALL_INCLUDEDIR}\")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${BLOCKLASSO_PC_\${dir}}\")
      set(BLOCKLASSO_PC_\${dir} \"\\\${prefix}/\${BLOCKLASSO_PC_\${dir}}\")
    endif()
  endforeach()
  set(BLOCKLASSO_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/blocklasso.pc.in\"
                 \"${PROJECT_BINARY_DIR}/pkgconfig/blocklasso.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/blocklasso.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
