# Asio, Beast's message types, nlohmann::json and fmt are parsed by nearly every
# file. They are compiled once per build and shared: one set for the program's
# libraries and one that adds GoogleTest for the test binaries. Only
# third-party and standard headers go in, so a change to the project's own code
# never rebuilds them.
option(VARNHOLD_PCH "Precompile the common third-party headers" ON)

set(VARNHOLD_PCH_HEADERS
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/beast/core/flat_buffer.hpp>
  <boost/beast/http/message.hpp>
  <boost/beast/http/string_body.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h>
  <chrono>
  <expected>
  <filesystem>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <string>
  <string_view>
  <unordered_map>
  <vector>)

# Each set is built by a target of its own that compiles one empty file and
# waits for nothing, so the headers are ready within the first seconds of a
# build instead of after a whole module. It takes its definitions from the same
# interface targets as the targets that reuse it, so they are written once: GCC
# ignores a precompiled header built with other macros (CMake passes
# -Winvalid-pch, so that is a warning, and an error in CI).
function(varnhold_pch_donor name)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(${name} PRIVATE varnhold_deps ${ARGN})
  varnhold_warnings(${name})
endfunction()

# varnhold_pch(<target> [tests]): gives `target` the shared precompiled headers.
function(varnhold_pch target)
  if(NOT VARNHOLD_PCH OR VARNHOLD_FUZZ)
    return()
  endif()
  if(ARGV1 STREQUAL "tests")
    if(NOT TARGET varnhold_pch_tests)
      varnhold_pch_donor(varnhold_pch_tests GTest::gtest varnhold_test_paths)
      target_precompile_headers(varnhold_pch_tests PRIVATE ${VARNHOLD_PCH_HEADERS}
        <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} REUSE_FROM varnhold_pch_tests)
  else()
    if(NOT TARGET varnhold_pch_program)
      varnhold_pch_donor(varnhold_pch_program)
      target_precompile_headers(varnhold_pch_program PRIVATE ${VARNHOLD_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM varnhold_pch_program)
  endif()
endfunction()
