# `cmake --install` gives the library, its headers, and two ways to find them:
#
#   find_package(Nexo) with the target Nexo::LivePusher, or pkg-config nexo-live-pusher.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

install(TARGETS NexoLivePusher EXPORT Nexo FILE_SET HEADERS)

# The library's own dependencies are private, so its exported target is the whole package.
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Nexo)
install(EXPORT Nexo NAMESPACE Nexo:: FILE NexoConfig.cmake DESTINATION ${package_dir})
write_basic_package_version_file(NexoConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NexoConfigVersion.cmake DESTINATION ${package_dir})

# Its paths are relative to the file, so that `--prefix` may be given at install time.
file(RELATIVE_PATH include_from_lib ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/nexo-live-pusher.pc.in nexo-live-pusher.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nexo-live-pusher.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
