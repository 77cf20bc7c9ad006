# CPack: two Debian packages from the install components.
#   quarvelin-ost  the plugin and stsctl (component plugin)
#   quarvelin-sim  the simulated appliance and its systemd unit (component sim)
# Build them from a Release tree configured with -DCMAKE_INSTALL_PREFIX=/usr:
#   cmake --build build/release && (cd build/release && cpack -G DEB)
# scripts/check-packages.sh installs, upgrades and removes them in a
# scratch dpkg root.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvelin)
set(CPACK_PACKAGE_VENDOR "QUARVELIN")
set(CPACK_PACKAGE_CONTACT "QUARVELIN plugin maintainers <quarvelin@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME quarvelin-ost)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "QUARVELIN OpenStorage plugin and stsctl\n The storage-server plugin libstspiQUARVELIN.so that backup hosts load, and\n stsctl, a command-line host to back up, restore, inspect and diagnose.")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/quarvelin-ost/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/quarvelin-ost/postrm)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME quarvelin-sim)
set(CPACK_DEBIAN_SIM_DESCRIPTION
    "Simulated QUARVELIN backup appliance\n A test peer that answers the QUARVELIN management and data mover\n protocols, with a systemd unit.")
set(CPACK_DEBIAN_SIM_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/quarvelin-sim/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/quarvelin-sim/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/quarvelin-sim/postrm)
set(CPACK_DEBIAN_SIM_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
