# Install rules and the Debian package (CPack's DEB generator).
#
# Layout: the app and both services in <prefix>/libexec/tolvane, beside them
# libnerrin.so and the job family modules (the service opens both from its
# own folder, and the app starts the services that lie beside it);
# <prefix>/bin/tolvane is a link to the app there, so /proc/self/exe still
# names that folder. The compute service's socket and service units go to
# /lib/systemd/system; enabling the socket for a user is the owner's step, the
# package starts nothing.
include(GNUInstallDirs)
set(TOLVANE_INSTALL_LIBEXEC ${CMAKE_INSTALL_LIBEXECDIR}/tolvane)

install(TARGETS tolvane TolvaneComputeService TolvaneToolExecutorService RUNTIME DESTINATION ${TOLVANE_INSTALL_LIBEXEC})
install(TARGETS nerrin LIBRARY DESTINATION ${TOLVANE_INSTALL_LIBEXEC} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The compute service's own libraries, shared with its job family modules.
install(TARGETS tolvane_compute_service_base LIBRARY DESTINATION ${TOLVANE_INSTALL_LIBEXEC}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
get_property(_tolvane_families GLOBAL PROPERTY TOLVANE_JOB_FAMILIES)
# Every shipped binary resolves its symbols at load and then seals its
# relocation tables (full RELRO); the programs are position independent (the
# compiler's default on Debian, asked for here all the same). Link flags only,
# so every build gets them at no compile cost; package_test.sh reads them back.
set(_tolvane_shipped tolvane TolvaneComputeService TolvaneToolExecutorService nerrin tolvane_compute_service_base)
foreach(_family IN LISTS _tolvane_families)
  list(APPEND _tolvane_shipped tolvane_jobs_${_family})
endforeach()
foreach(_target IN LISTS _tolvane_shipped)
  target_link_options(${_target} PRIVATE -Wl,-z,relro -Wl,-z,now)
endforeach()
foreach(_target tolvane TolvaneComputeService TolvaneToolExecutorService)
  target_link_options(${_target} PRIVATE -pie)
endforeach()
# A release build links its programs and libraries stripped (the modules
# before their hash is taken); a test build keeps its symbols for crash
# reports and sanitizers.
if(NOT TOLVANE_TESTING)
  foreach(_target IN LISTS _tolvane_shipped)
    target_link_options(${_target} PRIVATE -s)
  endforeach()
endif()
foreach(_family IN LISTS _tolvane_families)
  # The service pins each module's hash as built: nothing may rewrite the
  # file on its way into the package (no RPATH edit, no strip).
  set_target_properties(tolvane_jobs_${_family} PROPERTIES SKIP_BUILD_RPATH ON BUILD_WITH_INSTALL_RPATH ON
                                                           INSTALL_RPATH "")
  install(TARGETS tolvane_jobs_${_family} LIBRARY DESTINATION ${TOLVANE_INSTALL_LIBEXEC}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

set(_tolvane_package_files ${PROJECT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${_tolvane_package_files})
file(CREATE_LINK ../libexec/tolvane/tolvane ${_tolvane_package_files}/tolvane SYMBOLIC)
install(FILES ${_tolvane_package_files}/tolvane DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/app/tolvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/app/ui/resources/icons/tolvane-mark.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME tolvane.svg)
install(FILES ${PROJECT_SOURCE_DIR}/compute-service/systemd/tolvane-compute-service@.service
              ${PROJECT_SOURCE_DIR}/compute-service/systemd/tolvane-compute-service@.socket
        DESTINATION /lib/systemd/system)

# Debian's documentation files: the copyright notice and a compressed
# changelog (gzip -n, so the package does not change with the build time).
set(_tolvane_doc ${CMAKE_INSTALL_DATADIR}/doc/tolvane)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${_tolvane_doc})
find_program(TOLVANE_GZIP gzip)
if(TOLVANE_GZIP)
  add_custom_command(OUTPUT ${_tolvane_package_files}/changelog.gz
    COMMAND ${TOLVANE_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${_tolvane_package_files}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
  add_custom_target(tolvane_package_changelog ALL DEPENDS ${_tolvane_package_files}/changelog.gz)
  install(FILES ${_tolvane_package_files}/changelog.gz DESTINATION ${_tolvane_doc})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Tolvane developers <packages@tolvane.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "provider of on-device compute for the Tolvane marketplace")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolvane turns this computer into a provider of on-device compute: the\n"
    "owner signs in, the app advertises what the machine can run, runs signed\n"
    "job assignments in a sandboxed compute service without network access,\n"
    "and reports results, earnings and the electricity cost of the work.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tolvane.net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries beside the programs resolve among themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/compute-service ${PROJECT_BINARY_DIR}/engine/library)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-jetbrains-mono")
# Capabilities whose data is its own package: advertised only when installed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "opencv-data")
# On-device speech transcription: the US-English recogniser model.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pocketsphinx-en-us")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
