# The Debian package: `scripts/package` builds the daemon and runs CPack, giving
# build/zorlin-connector_<version>_<arch>.deb. Destinations are relative to the root of the
# installed system, so `cmake --install build --prefix /staging` lays out the same tree.

set(ZORLIN_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
# Installing needs only the daemon, not every test program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS connector RUNTIME DESTINATION usr/sbin)
install(FILES ${ZORLIN_PACKAGING}/zorlin-connector.service DESTINATION lib/systemd/system)
install(FILES ${ZORLIN_PACKAGING}/tmpfiles.conf DESTINATION usr/lib/tmpfiles.d
        RENAME zorlin-connector.conf)
# The configuration holds the API key.
install(FILES ${ZORLIN_PACKAGING}/connector-config.yaml DESTINATION opt/zorlin
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${ZORLIN_PACKAGING}/banner.txt DESTINATION opt/zorlin)
install(FILES ${ZORLIN_PACKAGING}/www/index.html DESTINATION opt/zorlin/www)
install(DIRECTORY ${ZORLIN_PACKAGING}/www/assets DESTINATION opt/zorlin/www)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/manual.md
              ${PROJECT_SOURCE_DIR}/docs/operations.md
        DESTINATION usr/share/doc/zorlin-connector)

# Every shipped file below /opt/zorlin is the operator's to edit: dpkg keeps an edited one on
# upgrade and reinstall instead of overwriting it.
file(GLOB_RECURSE ZORLIN_ASSETS RELATIVE ${ZORLIN_PACKAGING}/www ${ZORLIN_PACKAGING}/www/assets/*)
set(ZORLIN_CONFFILES "/opt/zorlin/connector-config.yaml\n/opt/zorlin/banner.txt\n/opt/zorlin/www/index.html\n")
foreach(asset IN LISTS ZORLIN_ASSETS)
  string(APPEND ZORLIN_CONFFILES "/opt/zorlin/www/${asset}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/package/conffiles ${ZORLIN_CONFFILES})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorlin-connector)
set(CPACK_PACKAGE_VENDOR "Zorlin")
set(CPACK_PACKAGE_CONTACT "Zorlin Connector maintainers <connector@zorlin.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "publishes a private network to the Zorlin zero-trust access service")
set(CPACK_PACKAGE_DESCRIPTION
    "A daemon that fetches its WireGuard tunnel configuration from the Zorlin command center,
builds the tunnel (kernel WireGuard or a userspace device over TUN), routes and NATs the access
tiers' traffic, serves DNS on the tunnel address, reports peer health, and runs an example SSH
and an example HTTPS service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zorlin.example/connector")
# The libraries it links, found by dpkg-shlibdeps; the programs it runs, named here: iptables,
# ip, sysctl and su at run time, ssh-keygen, openssl, useradd and deb-systemd-helper in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "iptables, iproute2, procps, util-linux, passwd, openssh-client, openssl, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-tools")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ZORLIN_PACKAGING}/debian/preinst
    ${ZORLIN_PACKAGING}/debian/postinst
    ${ZORLIN_PACKAGING}/debian/prerm
    ${ZORLIN_PACKAGING}/debian/postrm
    ${CMAKE_BINARY_DIR}/package/conffiles)
# The package must not own /opt, which CPack would put in it as the parent of /opt/zorlin.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebWithoutOpt.cmake)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
