# What `cmake --install` puts where: the daemon and its man page. The Debian package's build (debian/rules)
# installs them so, and takes the package's other files from packaging/ and debian/.

install(TARGETS cairnvault RUNTIME DESTINATION bin)

# The man page: Markdown source, rendered by pandoc; the package compresses it.
find_program(PANDOC pandoc)
if(PANDOC)
  set(man_page ${CMAKE_BINARY_DIR}/man/cairnvault.8)
  add_custom_command(
    OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${PANDOC} --standalone --from markdown --to man -M "footer=cairnvault ${CAIRNVAULT_VERSION}" -M date=
            ${CMAKE_SOURCE_DIR}/packaging/cairnvault.8.md -o ${man_page}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/cairnvault.8.md
    COMMENT "Rendering the man page cairnvault(8)"
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION share/man/man8)
else()
  message(STATUS "pandoc not found: no man page is built or installed")
endif()
