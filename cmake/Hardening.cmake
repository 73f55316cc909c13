# The hardening every Debian package of a network-facing program is built with: stack protector, FORTIFY,
# stack clash protection, control-flow protection, PIE, RELRO and BIND_NOW. The flags come from dpkg-buildflags
# (with every hardening feature on) where it is installed, else from the same list written out below; the build
# type keeps choosing optimisation and debug information, so only the hardening flags are taken. bookworm's
# dpkg-buildflags leaves stack clash and control-flow protection to the compiler's defaults, which clang does not
# enable, so they are added here. Each flag is checked with the compiler in use and left out, with a warning,
# when it does not accept it. The sanitizer, ThreadSanitizer and fuzz builds keep their own flags.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

set(hardening_compile_fallback -fstack-protector-strong -Wformat -Werror=format-security)
set(hardening_preprocessor_fallback -D_FORTIFY_SOURCE=2)
set(hardening_link_fallback -Wl,-z,relro -Wl,-z,now)

find_program(QUILLBRIDGE_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(QUILLBRIDGE_DPKG_BUILDFLAGS)
# One of dpkg-buildflags' variables as a list, or the fallback when dpkg-buildflags is missing or fails.
function(quillbridge_buildflags variable fallback result)
  set(flags ${${fallback}})
  if(QUILLBRIDGE_DPKG_BUILDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${QUILLBRIDGE_DPKG_BUILDFLAGS} --get ${variable}
                    OUTPUT_VARIABLE output OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      separate_arguments(flags UNIX_COMMAND "${output}")
    endif()
  endif()
  set(${result} ${flags} PARENT_SCOPE)
endfunction()

quillbridge_buildflags(CXXFLAGS hardening_compile_fallback compile_flags)
quillbridge_buildflags(CPPFLAGS hardening_preprocessor_fallback preprocessor_flags)
quillbridge_buildflags(LDFLAGS hardening_link_fallback link_flags)
# What the build type or the build folder decides is not hardening: optimisation, debug information, the path
# maps (they name the folder dpkg-buildflags was asked from) and the warning about __DATE__.
list(FILTER compile_flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
list(FILTER preprocessor_flags EXCLUDE REGEX "^-Wdate-time$")
list(APPEND compile_flags -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  list(APPEND compile_flags -fcf-protection)
endif()
list(REMOVE_DUPLICATES compile_flags)

set(hardening_compile_options)
foreach(flag IN LISTS compile_flags)
  string(MAKE_C_IDENTIFIER "QUILLBRIDGE_ACCEPTS${flag}" accepted)
  check_cxx_compiler_flag(${flag} ${accepted})
  if(${accepted})
    list(APPEND hardening_compile_options ${flag})
  else()
    message(WARNING "${CMAKE_CXX_COMPILER} does not accept the hardening flag ${flag}; building without it")
  endif()
endforeach()
# FORTIFY needs the optimiser (glibc warns and ignores it otherwise): a Debug build goes without it.
foreach(flag IN LISTS preprocessor_flags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    list(APPEND hardening_compile_options $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    list(APPEND hardening_compile_options ${flag})
  endif()
endforeach()
set(hardening_link_options)
foreach(flag IN LISTS link_flags)
  string(MAKE_C_IDENTIFIER "QUILLBRIDGE_LINKS${flag}" accepted)
  check_linker_flag(CXX ${flag} ${accepted})
  if(${accepted})
    list(APPEND hardening_link_options ${flag})
  else()
    message(WARNING "The linker does not accept the hardening flag ${flag}; linking without it")
  endif()
endforeach()

add_compile_options(${hardening_compile_options})
add_link_options(${hardening_link_options})
# Position-independent executables: the code is compiled with -fPIE (CMAKE_POSITION_INDEPENDENT_CODE) and the
# programs are linked with -pie.
check_pie_supported(LANGUAGES CXX)
