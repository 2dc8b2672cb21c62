# Writes an installation's launcher entry: TEMPLATE with @VT_PROGRAM@ naming the program in
# the installation folder FOLDER, into OUTPUT. Included by the install step with the three
# set; run by CPack before it packs the update archive, whose entry names the configured
# installation folder rather than CPack's staging folder.
if(DEFINED CPACK_TEMPORARY_INSTALL_DIRECTORY)
  set(TEMPLATE "${CPACK_VANTORELK_DESKTOP_TEMPLATE}")
  set(FOLDER "${CPACK_VANTORELK_INSTALL_FOLDER}")
  set(OUTPUT "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/share/applications/com.vantorelk.app.desktop")
endif()
set(VT_PROGRAM "${FOLDER}/bin/vantorelk")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
