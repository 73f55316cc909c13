# quillbridge_install_user_unit(TEMPLATE FILE PROGRAM NAME PROGRAM_VARIABLE VAR COMPONENT COMPONENT): installs
# a systemd user unit written from TEMPLATE at install time, with @VAR@ set to the program NAME under bin/ of
# the prefix installed to (also with `cmake --install BUILD --prefix DIR`). The unit goes where the user manager
# looks for that prefix: systemd's own user unit folder for /usr (what `pkg-config --variable=systemduserunitdir
# systemd` names), <prefix>/share/systemd/user for any other prefix, which the user manager searches for
# $HOME/.local and /usr/local. For a prefix it does not search, the install says so and how to link the unit
# (the host then runs the camera program as its own child).
include_guard(GLOBAL)
include(GNUInstallDirs)
find_package(PkgConfig REQUIRED)
# Seen by every folder that includes this file (the guard includes it once).
pkg_get_variable(system_user_unit_dir systemd systemduserunitdir)
if(NOT system_user_unit_dir)
  set(system_user_unit_dir /usr/lib/systemd/user)
endif()
set(QUILLBRIDGE_SYSTEM_USER_UNIT_DIR ${system_user_unit_dir} CACHE INTERNAL "systemd's folder of user units for /usr")

function(quillbridge_install_user_unit)
  cmake_parse_arguments(ARG "" "TEMPLATE;PROGRAM;PROGRAM_VARIABLE;COMPONENT" "" ${ARGN})
  get_filename_component(unit_name ${ARG_TEMPLATE} NAME_WLE)
  set(unit_file ${CMAKE_CURRENT_BINARY_DIR}/installed/${unit_name})
  install(CODE "
    set(${ARG_PROGRAM_VARIABLE} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${ARG_PROGRAM}\")
    configure_file(\"${ARG_TEMPLATE}\" \"${unit_file}\" @ONLY)
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(unit_dir \"${QUILLBRIDGE_SYSTEM_USER_UNIT_DIR}\")
    else()
      set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/share/systemd/user\")
    endif()
    file(INSTALL \"${unit_file}\" DESTINATION \"\${unit_dir}\")
    # The user manager's search path (systemd.unit(5)), for the user who installs.
    set(data_home \"\$ENV{XDG_DATA_HOME}\")
    if(NOT data_home)
      set(data_home \"\$ENV{HOME}/.local/share\")
    endif()
    set(config_home \"\$ENV{XDG_CONFIG_HOME}\")
    if(NOT config_home)
      set(config_home \"\$ENV{HOME}/.config\")
    endif()
    set(data_dirs \"\$ENV{XDG_DATA_DIRS}\")
    if(NOT data_dirs)
      set(data_dirs /usr/local/share:/usr/share)
    endif()
    string(REPLACE \":\" \";\" data_dirs \"\${data_dirs}\")
    set(searched \"\${config_home}/systemd/user\" /etc/systemd/user \"\${data_home}/systemd/user\"
        /usr/local/lib/systemd/user /usr/lib/systemd/user \"${QUILLBRIDGE_SYSTEM_USER_UNIT_DIR}\")
    foreach(dir IN LISTS data_dirs)
      list(APPEND searched \"\${dir}/systemd/user\")
    endforeach()
    set(is_searched FALSE)
    foreach(dir IN LISTS searched)
      file(REAL_PATH \"\${dir}\" dir)
      file(REAL_PATH \"\${unit_dir}\" real_unit_dir)
      if(dir STREQUAL real_unit_dir)
        set(is_searched TRUE)
      endif()
    endforeach()
    if(NOT is_searched AND NOT \"\$ENV{DESTDIR}\")
      message(NOTICE \"The systemd user manager does not look for units in \${unit_dir}, so it cannot start \"
        \"${ARG_PROGRAM}. To have it do so, link the unit once: systemctl --user link \${unit_dir}/${unit_name}\")
    endif()
  " COMPONENT ${ARG_COMPONENT})
endfunction()
