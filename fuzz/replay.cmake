# Replays every fuzz target's corpus and crash reproducers in the normal test
# run, without clang: each target's source is linked with a small driver
# (replay_main.cpp) instead of libFuzzer. In the VARNHOLD_SANITIZE build this
# runs them under ASan+UBSan. Included from the root CMakeLists.txt.
set(VARNHOLD_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# The driver is compiled once and linked into every target.
add_library(varnhold_replay_main OBJECT ${VARNHOLD_FUZZ_DIR}/replay_main.cpp)
varnhold_warnings(varnhold_replay_main)

function(varnhold_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;CRASHES" ${ARGN})
  list(TRANSFORM F_SOURCES PREPEND ${VARNHOLD_FUZZ_DIR}/)
  add_executable(${name}_fuzz ${VARNHOLD_FUZZ_DIR}/${name}_fuzz.cpp ${F_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE varnhold_replay_main ${F_DEPS})
  varnhold_warnings(${name}_fuzz)
  set(inputs ${VARNHOLD_FUZZ_DIR}/corpus/${name})
  if(IS_DIRECTORY ${VARNHOLD_FUZZ_DIR}/crashes/${name})
    list(APPEND inputs ${VARNHOLD_FUZZ_DIR}/crashes/${name})
  endif()
  foreach(crash IN LISTS F_CRASHES)
    list(APPEND inputs ${VARNHOLD_FUZZ_DIR}/crashes/${crash})
  endforeach()
  add_test(NAME fuzz_replay_${name} COMMAND ${name}_fuzz ${inputs})
  set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 120)
endfunction()

include(${VARNHOLD_FUZZ_DIR}/targets.cmake)
