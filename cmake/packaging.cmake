# Installation layout and the Debian package (cpack -G DEB, or the "package" target).
#
# The package installs the daemon, a commented sample configuration (a conffile), the systemd unit,
# a tmpfiles.d rule that prunes log files older than 30 days and makes the rsync module and secrets
# directories of the sample configuration, and the man page. Its one maintainer script, postinst, applies
# that rule at installation. The unit is not enabled on installation, because the sample configuration
# cannot work before the operator has filled in the server and the credentials.

set(CAIRNVAULT_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS cairnvault RUNTIME DESTINATION bin)
install(FILES ${CAIRNVAULT_PACKAGING_DIR}/storage_config.toml DESTINATION /etc/cairnvault
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CAIRNVAULT_PACKAGING_DIR}/cairnvault.service DESTINATION /lib/systemd/system)
install(FILES ${CAIRNVAULT_PACKAGING_DIR}/cairnvault.tmpfiles DESTINATION lib/tmpfiles.d RENAME cairnvault.conf)
install(FILES ${CAIRNVAULT_PACKAGING_DIR}/copyright DESTINATION share/doc/cairnvault)
install(FILES ${CAIRNVAULT_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME cairnvault)

# The one place that names the maintainer: the package's Maintainer field and the changelog's entries.
set(CAIRNVAULT_PACKAGE_MAINTAINER "cairnvault maintainers <cairnvault@velmora.example>"
    CACHE STRING "Maintainer of the Debian package")

find_program(GZIP gzip REQUIRED)
configure_file(${CAIRNVAULT_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${changelog}
  COMMAND ${GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION share/doc/cairnvault)

# The man page: Markdown source, rendered by pandoc and compressed the way Debian wants it.
find_program(PANDOC pandoc)
if(PANDOC)
  set(man_page ${CMAKE_BINARY_DIR}/man/cairnvault.8)
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${PANDOC} --standalone --from markdown --to man -M "footer=cairnvault ${CAIRNVAULT_VERSION}" -M date=
            ${CAIRNVAULT_PACKAGING_DIR}/cairnvault.8.md -o ${man_page}
    COMMAND ${GZIP} -9nf ${man_page}
    DEPENDS ${CAIRNVAULT_PACKAGING_DIR}/cairnvault.8.md
    COMMENT "Rendering the man page cairnvault(8)"
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION share/man/man8)
else()
  message(STATUS "pandoc not found: no man page is built or packaged")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cairnvault)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CAIRNVAULT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "storage-node daemon of the cairnvault backup system")
set(CPACK_PACKAGE_DESCRIPTION
    "cairnvault runs on the machine whose disks hold the backups. It dials out\n"
    "over TLS to the central backup server and answers its requests: disk usage,\n"
    "backup sizes and listings, stored Windows ACLs, rsync endpoints for the\n"
    "rsync daemon beside it, and queued removal of backups.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives the library packages (libssl3, libsqlite3-0, libtomlplusplus3, libspdlog1.10,
# libfmt9, libsystemd0, ...) from the binary and adds them to the ones named here. libcurl4 is named: the daemon
# loads it at run time, when error reports are switched on, so the binary does not list it. df and
# find come from coreutils and findutils, which are Essential and need no declaration.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.16.2)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS rsync)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CAIRNVAULT_PACKAGING_DIR}/debian/conffiles
                                       ${CAIRNVAULT_PACKAGING_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
