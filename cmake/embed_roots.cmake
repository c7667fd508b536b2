# The tunnel's built-in trust anchors: Mozilla's root list as shipped by
# Debian's ca-certificates (/usr/share/ca-certificates/mozilla), concatenated
# at configure time into an include file that src/core/builtin_roots.cpp
# embeds. Reconfiguring picks up a changed list.
set(VARNHOLD_MOZILLA_ROOTS_DIR "/usr/share/ca-certificates/mozilla"
    CACHE PATH "Directory of Mozilla's root certificates (PEM .crt files)")
file(GLOB _varnhold_roots CONFIGURE_DEPENDS "${VARNHOLD_MOZILLA_ROOTS_DIR}/*.crt")
list(SORT _varnhold_roots)
if(NOT _varnhold_roots)
  message(FATAL_ERROR "No root certificates in ${VARNHOLD_MOZILLA_ROOTS_DIR} (install ca-certificates)")
endif()
set(_varnhold_pem "")
foreach(_file IN LISTS _varnhold_roots)
  file(READ "${_file}" _text)
  string(APPEND _varnhold_pem "${_text}")
endforeach()
set(_varnhold_roots_dir "${CMAKE_BINARY_DIR}/generated/core")
# A raw string literal; PEM text never contains its delimiter.
file(CONFIGURE OUTPUT "${_varnhold_roots_dir}/varnhold_mozilla_roots.inc"
     CONTENT "R\"PEM(@_varnhold_pem@)PEM\"\n" @ONLY)

function(_varnhold_attach_roots)
  target_include_directories(varnhold_core PRIVATE "${_varnhold_roots_dir}")
endfunction()
# Deferred so that this file may be included before or after the module's target exists.
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _varnhold_attach_roots)
