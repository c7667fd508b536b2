# Every dependency comes from a Debian 12 package (scripts/bootstrap installs them).
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# The outbound HTTPS client (src/core/https_client.cpp).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.85)
# The activity record (src/activity/).
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3>=3.40)
# The relay's command line (tools/relay/options.cpp); header-only.
find_package(CLI11 2.1 REQUIRED CONFIG)

# toml++'s headers only, not Debian's shared library: the parser is compiled
# from them once, with upstream's fix for its "unreachable" Unicode table, in
# src/core/toml_impl.cpp (see src/core/toml.hpp); the fuzz build links the same.
get_target_property(VARNHOLD_TOML_INCLUDES tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
add_library(varnhold_toml INTERFACE)
target_include_directories(varnhold_toml SYSTEM INTERFACE ${VARNHOLD_TOML_INCLUDES})
target_compile_definitions(varnhold_toml INTERFACE TOML_HEADER_ONLY=0)

add_library(varnhold_deps INTERFACE)
target_link_libraries(varnhold_deps INTERFACE
  Boost::headers OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json varnhold_toml fmt::fmt Threads::Threads)
# Asio and Beast are compiled once, in src/core/asio_impl.cpp, instead of in every file.
target_compile_definitions(varnhold_deps INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
# Warning switches for a dependency's headers go on that dependency's target:
# flags here reach every file of ours too.
