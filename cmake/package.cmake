# Debian package: cpack -G DEB in the build folder. Binaries are stripped, the manual page and
# the changelog are compressed as Debian expects.
function(vestara_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9nc '${source}' > '${output}'"
    DEPENDS ${source} VERBATIM)
endfunction()
vestara_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/vestara.1 ${CMAKE_CURRENT_BINARY_DIR}/vestara.1.gz)
vestara_gzip(${CMAKE_CURRENT_SOURCE_DIR}/data/changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_target(vestara_docs ALL
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vestara.1.gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vestara.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_SOURCE_DIR}/data/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME "vestara")
set(CPACK_PACKAGE_CONTACT "vestara developers <dev@vestara.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Per-grant report from a saved equity-portal RSU page (xlsx, CSV, summary)")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "vestara reads an equity plan administrator's RSU page, saved from the browser"
  "as HTML or as a single-file web archive, and writes an Excel workbook and a CSV"
  "file with one row per grant, and a summary of vested and unvested shares valued"
  "at the page's share price. It runs in the terminal, or with file dialogs on the"
  "desktop.")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ICU is loaded at run time, so the linker's dependencies do not name it.
string(REGEX MATCH "^[0-9]+" _icu_major "${ICU_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libicu${_icu_major}")
# The error dialog's link opens the browser through the desktop's URL opener.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
