# Install rules and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

set(FEE_DEPLOY ${PROJECT_SOURCE_DIR}/deploy)

# The production programs only: wx-gateway-sim is a test stand-in for the WeChat gateway and
# runs from the build tree.
foreach(t fee-alert fee-charge)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The unit names the installed program: written at install time, when the prefix is known
# (cpack installs under its own prefix, /usr).
install(CODE "
  set(FEE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${FEE_DEPLOY}/systemd/fee-alert.service.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/fee-alert.service\"
                 @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/fee-alert.service\")
")

install(FILES ${FEE_DEPLOY}/app.conf.example DESTINATION ${CMAKE_INSTALL_DATADIR}/fee-alert)
# The unit's drop-in for a port below 1024, copied by hand into /etc/systemd/system.
install(FILES ${FEE_DEPLOY}/systemd/low-port.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fee-alert/systemd)
install(FILES ${FEE_DEPLOY}/prometheus/fee-alert-rules.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fee-alert/prometheus)

# The maintainer of the package (its Maintainer field and changelog): set it for a release.
set(FEE_PACKAGE_MAINTAINER "fee-alert maintainers <fee-alert@example.org>"
    CACHE STRING "The package's maintainer, \"Name <address>\"")
# Debian revision of the package of this release: the package is 1.0.0-1, its changelog
# changelog.Debian.gz.
set(FEE_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")
set(FEE_DEB_VERSION ${PROJECT_VERSION}-${FEE_DEB_RELEASE})

# Compressed as Debian wants them (gzip -9n: best, no name or time stamp), at configure time.
function(fee_gzip in out)
  execute_process(COMMAND gzip -9n -c ${in} OUTPUT_FILE ${out} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${in} failed")
  endif()
endfunction()

set(FEE_VERSION ${PROJECT_VERSION})
foreach(page fee-alert fee-charge)
  configure_file(${FEE_DEPLOY}/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  fee_gzip(${PROJECT_BINARY_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
configure_file(${FEE_DEPLOY}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian
               @ONLY)
fee_gzip(${PROJECT_BINARY_DIR}/debian/changelog.Debian
         ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${FEE_DEPLOY}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/fee-alert)

# The package's conffile, /etc/fee-alert/app.conf from the example: only in a staged install
# (DESTDIR, as cpack makes it), never into the machine's own /etc.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    message(STATUS \"Skipping /etc/fee-alert/app.conf (no DESTDIR): copy it from app.conf.example\")
  else()
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/etc/fee-alert\")
    configure_file(\"${FEE_DEPLOY}/app.conf.example\" \"\$ENV{DESTDIR}/etc/fee-alert/app.conf\"
                   COPYONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}/etc/fee-alert/app.conf\")
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fee-alert)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${FEE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FEE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FEE_DEB_RELEASE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daily notification charging service of the monitoring platform")
# The control file's extended description (CPack takes it from this file).
set(CPACK_PACKAGE_DESCRIPTION_FILE ${FEE_DEPLOY}/debian/description)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Staged with DESTDIR, so the conffile under /etc lands in the package.
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server, redis-server, nats-server, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${FEE_DEPLOY}/debian/conffiles ${FEE_DEPLOY}/debian/postinst ${FEE_DEPLOY}/debian/prerm
    ${FEE_DEPLOY}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
