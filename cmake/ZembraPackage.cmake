# Debian packages through CPack: "zembra", the receiver a support team hands its people (the
# program, its two libraries, desktop entry and icon), and "zembra-backend", the local backend.
# scripts/package builds them.
set(ZEMBRA_PACKAGE_MAINTAINER "Zembra <packages@zembra.invalid>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zembra)
set(CPACK_PACKAGE_VENDOR Zembra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZEMBRA_PACKAGE_MAINTAINER}")
# The desktop entry is written at install time for the final prefix, not the staging folder: the
# package is installed under DESTDIR, with the prefix it will have on the machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL receiver backend)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEMBRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Dependencies: the packages of the libraries the installed programs link, found by dpkg-shlibdeps
# from the binaries themselves; the private folder (relative to the package's root, where the tool
# runs) holds the two libraries of our own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(REGEX REPLACE "^/" "" _packaged_libdir "${CPACK_PACKAGING_INSTALL_PREFIX}/${ZEMBRA_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_packaged_libdir})
set(CPACK_DEBIAN_RECEIVER_PACKAGE_NAME zembra)
set(CPACK_DEBIAN_BACKEND_PACKAGE_NAME zembra-backend)
set(CPACK_COMPONENT_RECEIVER_DESCRIPTION "ricevi assistenza remota da un tecnico
Zembra - Ricevi assistenza mostra lo schermo a un tecnico del tuo supporto,
che ti aiuta da remoto con il puntatore, la tastiera, la chat e i file.")
set(CPACK_COMPONENT_BACKEND_DESCRIPTION "backend locale per i ricevitori Zembra
Il servizio a cui i ricevitori Zembra di un team si collegano: dispositivi,
sessioni, accesso dei tecnici e file del team.")
include(CPack)
