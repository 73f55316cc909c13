# Read by cpack for each generator it runs. Debian packages install under /usr, never under /usr/local, and the
# programs find their companions and units by the prefix they were built for: a build configured for another
# prefix cannot be packed, unless CPACK_QUILLBRIDGE_ANY_PREFIX says it is meant for the build's own prefix: the
# microphone's package that every build makes for its host to carry, and the tests of what the packages hold.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr" AND
   NOT CPACK_QUILLBRIDGE_ANY_PREFIX)
  message(FATAL_ERROR
    "This build installs into ${CPACK_PACKAGING_INSTALL_PREFIX}, and Debian packages install into /usr: "
    "configure a build for packages with -DCMAKE_INSTALL_PREFIX=/usr (see the README).")
endif()
