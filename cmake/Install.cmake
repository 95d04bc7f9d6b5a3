# What `cmake --install` gives: the library with its version in the file name, the public
# headers, a CMake package (find_package(Kivrel), target Kivrel::ki) and a pkg-config file
# (kivrel). Every installed file names its neighbours relative to itself, so the tree can be
# moved after it is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A new architecture number breaks hosts and plug-ins built before it; nothing else does.
set_target_properties(ki PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
                                    SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME ki)
# The inline vector functions of the public header use the C math library.
target_link_libraries(ki INTERFACE m)

install(TARGETS ki EXPORT KivrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

set(KI_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kivrel)
install(EXPORT KivrelTargets NAMESPACE Kivrel:: DESTINATION ${KI_PACKAGE_DIR})
configure_package_config_file(cmake/KivrelConfig.cmake.in ${CMAKE_BINARY_DIR}/package/KivrelConfig.cmake
                              INSTALL_DESTINATION ${KI_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/KivrelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/KivrelConfig.cmake ${CMAKE_BINARY_DIR}/package/KivrelConfigVersion.cmake
        DESTINATION ${KI_PACKAGE_DIR})

# pkg-config finds the prefix from where the file lies: as many folders up as the file is
# below the prefix.
set(KI_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
string(REGEX REPLACE "[^/]+" ".." KI_PKGCONFIG_TO_PREFIX ${KI_PKGCONFIG_DIR})
configure_file(cmake/kivrel.pc.in ${CMAKE_BINARY_DIR}/package/kivrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/kivrel.pc DESTINATION ${KI_PKGCONFIG_DIR})
