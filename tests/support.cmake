# Shared test code: helpers (support/) and the HTTPS fakes of the outside
# services (fakes/). The tests and the benchmarks both link it, so it needs no
# GTest; the test binaries bring their own.
file(GLOB SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/support/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/fakes/*.cpp)
add_library(varnhold_test_support STATIC ${SUPPORT_SOURCES})
target_include_directories(varnhold_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(varnhold_test_support PUBLIC varnhold_http varnhold_signin varnhold_core)
varnhold_warnings(varnhold_test_support)
varnhold_pch(varnhold_test_support)
# Asio's executor comparison, inlined at -O2 (the benchmarks' build), trips a
# false null-dereference warning.
target_compile_options(varnhold_test_support PRIVATE $<$<CONFIG:Release>:-Wno-null-dereference>)
