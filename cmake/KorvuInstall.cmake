# `cmake --install`: the headers, the few sources the user targets compile (beside the headers, at their
# repository paths), the CMake package (korvu::core, korvu::udpcast, korvu::tcpcast, korvu::rmcast,
# korvu::netmap, for find_package(korvu CONFIG)) with its version file, and the licence. Nothing is compiled
# for it.
include(CMakePackageConfigHelpers)

file(GLOB_RECURSE korvu_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/korvu/*.hpp)
get_property(korvu_sources GLOBAL PROPERTY KORVU_USER_SOURCES)
list(REMOVE_DUPLICATES korvu_sources)
foreach(file IN LISTS korvu_headers korvu_sources)
    get_filename_component(dir ${file} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${file} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()

set(korvu_package_dir ${CMAKE_INSTALL_DATADIR}/cmake/korvu)
install(TARGETS korvu_core korvu_udpcast korvu_tcpcast korvu_rmcast korvu_netmap EXPORT korvuTargets)
install(EXPORT korvuTargets NAMESPACE korvu:: DESTINATION ${korvu_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvuConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/korvuConfig.cmake INSTALL_DESTINATION ${korvu_package_dir})
# 0.x: a new minor version may break what the one before offered.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvuConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/korvuConfig.cmake ${PROJECT_BINARY_DIR}/korvuConfigVersion.cmake
        DESTINATION ${korvu_package_dir})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
