# `cmake --install` gives the effects library beside the pusher's: Nexo::Effects from the same
# find_package(Nexo), or pkg-config nexo-effects.
include(GNUInstallDirs)

install(TARGETS NexoEffects EXPORT Nexo FILE_SET HEADERS)

file(RELATIVE_PATH include_from_lib ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/nexo-effects.pc.in nexo-effects.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nexo-effects.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The built-in resources, where the installed library looks for them.
install(DIRECTORY ${NEXO_EFFECTS_RESOURCE_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/nexo-effects)
