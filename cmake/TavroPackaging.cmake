# Debian packages of the client and the server, with CMake's own packager:
#   cpack -G DEB --config BUILD/CPackConfig.cmake
# gives tavro-client_<version>_amd64.deb and tavro-server_<version>_amd64.deb
# laid out under /usr, with their dependencies computed from the binaries.
# Version and changelog come from the project's one version.

set(pkg_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux)
set(pkg_gen ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(TAVRO_PACKAGE_MAINTAINER "Tavro maintainers <packages@${TAVRO_SITE_HOST}>"
    CACHE STRING "Maintainer named in the Debian packages")

# tavro-client: the program, its desktop module, the desktop entry that
# makes it the tavro: link handler, and its icon.
install(TARGETS tavro-client RUNTIME DESTINATION bin COMPONENT client)
if(TARGET tavro-client-desktop)
  install(TARGETS tavro-client-desktop LIBRARY DESTINATION lib/tavro-client COMPONENT client)
endif()
install(FILES ${pkg_src}/tavro-client.desktop DESTINATION share/applications COMPONENT client)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop/tools/icon/tavro.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME tavro-client.svg COMPONENT client)

# tavro-server: the program, its systemd unit and the unit's options.
install(TARGETS tavro-server RUNTIME DESTINATION bin COMPONENT server)
# These two go to fixed places outside the prefix, so only the package
# (an install of the component) takes them, never a plain `cmake --install`.
install(FILES ${pkg_src}/tavro-server.service DESTINATION /lib/systemd/system COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${pkg_src}/tavro-server.default DESTINATION /etc/default RENAME tavro-server COMPONENT server
        EXCLUDE_FROM_ALL)

# The changelog (native package: changelog.gz) and the copyright file.
string(TIMESTAMP pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(pkg tavro-client tavro-server)
  file(WRITE ${pkg_gen}/${pkg}/changelog
       "${pkg} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}.\n\n"
       " -- ${TAVRO_PACKAGE_MAINTAINER}  ${pkg_date}\n")
endforeach()
# And a manual page for each program.
set(pkg_docs "")
foreach(pkg tavro-client tavro-server)
  configure_file(${pkg_src}/${pkg}.1.in ${pkg_gen}/${pkg}/${pkg}.1 @ONLY)
  add_custom_command(
    OUTPUT ${pkg_gen}/${pkg}/changelog.gz ${pkg_gen}/${pkg}/${pkg}.1.gz
    COMMAND gzip -9nfk ${pkg_gen}/${pkg}/changelog ${pkg_gen}/${pkg}/${pkg}.1
    DEPENDS ${pkg_gen}/${pkg}/changelog ${pkg_gen}/${pkg}/${pkg}.1
    VERBATIM)
  list(APPEND pkg_docs ${pkg_gen}/${pkg}/changelog.gz)
endforeach()
add_custom_target(tavro_package_docs ALL DEPENDS ${pkg_docs})
foreach(comp client server)
  install(FILES ${pkg_gen}/tavro-${comp}/changelog.gz ${pkg_src}/copyright
          DESTINATION share/doc/tavro-${comp} COMPONENT ${comp})
  install(FILES ${pkg_gen}/tavro-${comp}/tavro-${comp}.1.gz DESTINATION share/man/man1 COMPONENT ${comp})
endforeach()

# The server's maintainer script: purging removes its keys and options.
configure_file(${pkg_src}/tavro-server.postrm ${pkg_gen}/tavro-server/postrm COPYONLY)
file(WRITE ${pkg_gen}/tavro-server/conffiles "/etc/default/tavro-server\n")
configure_file(${pkg_src}/tavro-client.postinst ${pkg_gen}/tavro-client/postinst COPYONLY)
configure_file(${pkg_src}/tavro-client.postinst ${pkg_gen}/tavro-client/postrm COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavro)
set(CPACK_PACKAGE_VENDOR "KALVE")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${TAVRO_SITE_HOST}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tavro-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# The client changes routes with `ip` from iproute2, and keeps the kill
# switch's block and its IPv6 drop with `nft` from nftables.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "iproute2, nftables")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "Tavro VPN client
Carries all of a host's IPv4 traffic through a TUN device to a Tavro
tunnel server over one TLS 1.3 connection, with routes and DNS pinned to
the tunnel while it is up. Offers a desktop window with a tray icon, the
tavro: link handler, and the command line (tavro-client up).")
# CPack would add ldconfig calls for the module under /usr/lib; it is not a
# library the dynamic linker looks for, so the client's scripts do nothing.
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA "${pkg_gen}/tavro-client/postinst;${pkg_gen}/tavro-client/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tavro-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA "${pkg_gen}/tavro-server/postrm;${pkg_gen}/tavro-server/conffiles")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Tavro tunnel server
Accepts Tavro VPN clients over TLS 1.3, assigns each an address from its
pool and forwards their packets through a TUN device. Ships a systemd unit
that reads its options from /etc/default/tavro-server.")

include(CPack)
