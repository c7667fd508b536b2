# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

# Debug and sanitizer builds carry line tables only: backtraces, sanitizer
# reports and gdb's `bt` still name file and line, and full debug information
# for Asio's and Beast's templates costs about a sixth of those builds.
# -DVARNHOLD_FULL_DEBUG_INFO=ON keeps variables and types for a debugger.
option(VARNHOLD_FULL_DEBUG_INFO "Full debug information in Debug builds" OFF)
if(NOT VARNHOLD_FULL_DEBUG_INFO)
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
endif()

if(VARNHOLD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(varnhold_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    # Designated initializers leave the omitted members at their defaults on purpose.
    -Wno-missing-field-initializers)
  if(VARNHOLD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
