# Install rules, by target name, for `cmake --install` and the packages:
#   component "plugin": the plugin (and the block-transfer library when it is
#     built) in <libdir>/quarvelin, stsctl, their man pages, completions and
#     the commented configuration sample;
#   component "sim": quarvelin-sim, its man page and systemd unit.
# stsctl finds the plugin relative to itself (<bindir>/../<libdir>/quarvelin),
# so any prefix works without --plugin.
include(GNUInstallDirs)

set(QV_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/quarvelin)
set(QV_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS stspiQUARVELIN LIBRARY DESTINATION ${QV_PLUGIN_INSTALL_DIR} COMPONENT plugin)
if(TARGET velt64)
  install(TARGETS velt64 LIBRARY DESTINATION ${QV_PLUGIN_INSTALL_DIR} COMPONENT plugin)
endif()
install(TARGETS stsctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plugin)
install(FILES ${QV_PKG_DIR}/man/stsctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT plugin)
install(FILES ${QV_PKG_DIR}/man/libstspiQUARVELIN.ini.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5
        COMPONENT plugin)
install(FILES ${QV_PKG_DIR}/completions/stsctl.bash DESTINATION
        ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME stsctl COMPONENT plugin)
install(FILES ${QV_PKG_DIR}/completions/_stsctl DESTINATION
        ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT plugin)
install(FILES ${QV_PKG_DIR}/libstspiQUARVELIN.ini.sample DESTINATION
        ${CMAKE_INSTALL_DATADIR}/doc/quarvelin-ost COMPONENT plugin)

if(TARGET quarvelin-sim)
  target_compile_definitions(quarvelin-sim PRIVATE QV_VERSION="${PROJECT_VERSION}")
  install(TARGETS quarvelin-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  install(FILES ${QV_PKG_DIR}/man/quarvelin-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT sim)
  # The unit names the program by its installed path.
  set(QV_SIM_BIN ${CMAKE_INSTALL_FULL_BINDIR}/quarvelin-sim)
  configure_file(${QV_PKG_DIR}/systemd/quarvelin-sim.service.in
                 ${CMAKE_BINARY_DIR}/packaging/quarvelin-sim.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/quarvelin-sim.service
          DESTINATION lib/systemd/system COMPONENT sim)
endif()
