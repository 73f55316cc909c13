# Debian packages of the three programs, one each, made by `cpack -G DEB` in a build folder:
# quillbridge-host, quillbridge-camera-extension and quillbridge-microphone. The programs record the install
# prefix they were configured with, so a build meant for packages is configured with -DCMAKE_INSTALL_PREFIX=/usr
# and the packages install there. Each package's version is the project's version followed by the build
# number ("0.1.0+412"), so every build upgrades the one before it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbridge)
set(CPACK_PACKAGE_VENDOR "Moss Harbor")
set(CPACK_PACKAGE_CONTACT "Moss Harbor <support@mossharbor.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(QUILLBRIDGE_BUILD_NUMBER)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}+${QUILLBRIDGE_BUILD_NUMBER})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL host camera_extension microphone)
# The shared libraries each program links decide its dependencies (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION video)

set(CPACK_DEBIAN_HOST_PACKAGE_NAME quillbridge-host)
# The updater installs new packages through pkexec; the advertisement needs the Avahi daemon; the headset's
# camera and microphone reach desktop apps through the two companion programs.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "pkexec")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "avahi-daemon, quillbridge-camera-extension, quillbridge-microphone")
set(CPACK_DEBIAN_CAMERA_EXTENSION_PACKAGE_NAME quillbridge-camera-extension)
set(CPACK_DEBIAN_MICROPHONE_PACKAGE_NAME quillbridge-microphone)

# --- Debian package descriptions, binaries and documents --------------------------------------------------------
# Each package's description: its own summary line, then lines of at most 80 characters (lintian's limits).
set(CPACK_DEBIAN_HOST_DESCRIPTION [=[streaming host that shares this desktop with a paired headset
Quillbridge Host turns an X11 desktop into a streaming host for a headset
that runs the Quillbridge client app. It pairs once with a 6-digit code, then
streams a display and the system audio, carries out the headset's mouse,
keyboard and clipboard, and lends the headset's camera and microphone to
desktop apps. It lives in the system tray.]=])
# (CPack takes a double quote for a list separator: none in these texts.)
set(CPACK_DEBIAN_CAMERA_EXTENSION_DESCRIPTION [=[virtual camera that lends a headset's camera to desktop apps
The camera extension of Quillbridge Host publishes the PipeWire video source
Quillbridge Persona Camera, which desktop apps record from like any camera.
The host feeds it the headset's camera while an app records from it.]=])
set(CPACK_DEBIAN_MICROPHONE_DESCRIPTION [=[virtual microphone that lends a headset's microphone to desktop apps
The microphone of Quillbridge Host publishes the PipeWire audio source
Quillbridge Microphone, which desktop apps record from like any microphone,
while the host shares a connected headset's microphone.]=])
# Binaries are installed stripped: the packages carry no debug symbols.
set(CPACK_STRIP_FILES ON)
# The microphone's user service is enabled for every user while its package is installed.
set(CPACK_DEBIAN_MICROPHONE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/src/microphone_plugin/linux/package/postinst
  ${PROJECT_SOURCE_DIR}/src/microphone_plugin/linux/package/postrm)
set(CPACK_DEBIAN_MICROPHONE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# --- end of Debian package descriptions, binaries and documents ----------------------------------------------------
include(CPack)

# --- Debian documents: copyright, changelog and manual pages -----------------------------------------------------
# Every package has the machine-readable copyright file and the changelog (gzipped, as Debian policy wants) in
# share/doc/<package>/, and its program's manual page. `cmake --install` installs them too.
include(GNUInstallDirs)
set(debian_documents ${CMAKE_BINARY_DIR}/debian-documents)
file(MAKE_DIRECTORY ${debian_documents}/man)
set(QUILLBRIDGE_PACKAGE_VERSION ${CPACK_PACKAGE_VERSION})
set(QUILLBRIDGE_CHANGELOG_BUILD ${QUILLBRIDGE_BUILD_NUMBER})
if(NOT QUILLBRIDGE_CHANGELOG_BUILD)
  set(QUILLBRIDGE_CHANGELOG_BUILD 0)
endif()
# The changelog is dated with the commit it is built from (else the time of configuring).
execute_process(COMMAND git log -1 --format=%cD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE QUILLBRIDGE_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QUILLBRIDGE_CHANGELOG_DATE)
  string(TIMESTAMP QUILLBRIDGE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${debian_documents}/changelog @ONLY)
# gzip -9n: the most compression and no name or time stamp in the header, so the file is reproducible. The
# compressed file is replaced only when its content changes: a configure that changes nothing leaves it, and so
# the carried package made from it and the installed copy, as they were.
function(quillbridge_gzip input output)
  execute_process(COMMAND gzip -9n -c ${input} OUTPUT_FILE ${output}.new RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${input}")
  endif()
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.new)
endfunction()
quillbridge_gzip(${debian_documents}/changelog ${debian_documents}/changelog.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${debian_documents}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${package}.1.in ${debian_documents}/man/${package}.1 @ONLY)
  quillbridge_gzip(${debian_documents}/man/${package}.1 ${debian_documents}/man/${package}.1.gz)
  install(FILES ${debian_documents}/man/${package}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${component})
endforeach()
# What every package holds of these (the carried microphone package is made again when one changes).
set(quillbridge_debian_documents ${PROJECT_SOURCE_DIR}/packaging/copyright ${debian_documents}/changelog.gz
    ${debian_documents}/man/quillbridge-microphone.1.gz)
# --- end of Debian documents ---------------------------------------------------------------------------------------

# The host carries the microphone's package, "Install Quillbridge Microphone.deb", beside the microphone's
# metadata in share/quillbridge/SystemMicrophone: the menu window's Virtual Microphone section shows only when
# both are there, and its "Install" hands that file to the package tool. The package is made while building,
# by cpack from this build's own configuration with the microphone component alone (the same package the full
# cpack run makes), so `cmake --install` and the host's package both carry it.
if(TARGET quillbridge-microphone)
  include(GNUInstallDirs)
  set(microphone_package_dir ${CMAKE_BINARY_DIR}/carried-microphone-package)
  set(microphone_package ${microphone_package_dir}/quillbridge-microphone.deb)
  set(microphone_cpack_config ${microphone_package_dir}/CPackMicrophoneConfig.cmake)
  # Made for this build's own prefix, whatever it is (see PackagingChecks.cmake).
  file(WRITE ${microphone_cpack_config}
    "include(\"${CMAKE_BINARY_DIR}/CPackConfig.cmake\")\nset(CPACK_COMPONENTS_ALL microphone)\n"
    "set(CPACK_QUILLBRIDGE_ANY_PREFIX ON)\n")
  add_custom_command(OUTPUT ${microphone_package}
    COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DCONFIG=${microphone_cpack_config}
            -DWORK=${microphone_package_dir}/work -DOUTPUT=${microphone_package}
            -P ${PROJECT_SOURCE_DIR}/cmake/MakeMicrophonePackage.cmake
    DEPENDS quillbridge-microphone $<TARGET_FILE:quillbridge-microphone>
            ${PROJECT_SOURCE_DIR}/cmake/MakeMicrophonePackage.cmake ${CMAKE_BINARY_DIR}/CPackConfig.cmake
            ${CMAKE_BINARY_DIR}/src/app/QuillbridgeMicrophone.plist
            ${PROJECT_SOURCE_DIR}/src/microphone_plugin/linux/quillbridge-microphone.service.in
            ${PROJECT_SOURCE_DIR}/src/microphone_plugin/linux/package/postinst
            ${PROJECT_SOURCE_DIR}/src/microphone_plugin/linux/package/postrm
            ${quillbridge_debian_documents}
    COMMENT "Packaging the microphone program for the host to carry"
    VERBATIM)
  add_custom_target(quillbridge_carried_microphone_package ALL DEPENDS ${microphone_package})
  install(FILES ${microphone_package} DESTINATION ${CMAKE_INSTALL_DATADIR}/quillbridge/SystemMicrophone
          RENAME "Install Quillbridge Microphone.deb" COMPONENT host)
endif()

# --- The programs alone -------------------------------------------------------------------------------------------
# quillbridge_programs builds every program under src/ and what the install needs beside them (the carried
# package), without the tests and benchmarks: what scripts/run and the packages need.
function(quillbridge_collect_programs directory result)
  set(programs)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND programs ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    quillbridge_collect_programs(${subdirectory} more)
    list(APPEND programs ${more})
  endforeach()
  set(${result} ${programs} PARENT_SCOPE)
endfunction()
set(quillbridge_programs)
get_property(top_subdirectories DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
foreach(subdirectory IN LISTS top_subdirectories)
  if(subdirectory MATCHES "^${PROJECT_SOURCE_DIR}/src/")
    quillbridge_collect_programs(${subdirectory} programs)
    list(APPEND quillbridge_programs ${programs})
  endif()
endforeach()
add_custom_target(quillbridge_programs)
add_dependencies(quillbridge_programs ${quillbridge_programs})
if(TARGET quillbridge_carried_microphone_package)
  add_dependencies(quillbridge_programs quillbridge_carried_microphone_package)
endif()
# --- end of the programs alone ------------------------------------------------------------------------------------
