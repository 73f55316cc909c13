# Read by cpack for each generator it runs. Debian packages install under /usr, never under /usr/local, and the
# programs find their companions and units by the prefix they were built for: a build configured for another
# prefix cannot be packed. The microphone's package that every build carries for its host (made while building,
# for the build's own prefix) is the exception.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr" AND
   NOT CPACK_QUILLBRIDGE_CARRIED_PACKAGE)
  message(FATAL_ERROR
    "This build installs into ${CPACK_PACKAGING_INSTALL_PREFIX}, and Debian packages install into /usr: "
    "configure a build for packages with -DCMAKE_INSTALL_PREFIX=/usr (see the README).")
endif()
