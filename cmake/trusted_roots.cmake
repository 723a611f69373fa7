# The trusted roots built into the daemon: Debian's copy of the Mozilla root list, turned into a generated
# source at build time. The host's certificate store is never read at run time.
set(CAIRNVAULT_MOZILLA_ROOTS_DIR /usr/share/ca-certificates/mozilla
    CACHE PATH "Directory holding the Mozilla root certificates (*.crt) to build in")
file(GLOB CAIRNVAULT_ROOT_FILES CONFIGURE_DEPENDS ${CAIRNVAULT_MOZILLA_ROOTS_DIR}/*.crt)
if(NOT CAIRNVAULT_ROOT_FILES)
  message(FATAL_ERROR "No root certificates in ${CAIRNVAULT_MOZILLA_ROOTS_DIR} (install ca-certificates)")
endif()

set(CAIRNVAULT_ROOTS_SOURCE ${CMAKE_BINARY_DIR}/generated/trusted_roots.cc)
add_custom_command(
  OUTPUT ${CAIRNVAULT_ROOTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${CAIRNVAULT_MOZILLA_ROOTS_DIR} -DOUTPUT=${CAIRNVAULT_ROOTS_SOURCE}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_trusted_roots.cmake
  DEPENDS ${CAIRNVAULT_ROOT_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_trusted_roots.cmake
  COMMENT "Embedding the trusted root certificates"
  VERBATIM)
set(CAIRNVAULT_GENERATED_SOURCES ${CAIRNVAULT_ROOTS_SOURCE})
