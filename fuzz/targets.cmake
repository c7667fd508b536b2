# The fuzz targets and what each links, shared by the libFuzzer build
# (fuzz/CMakeLists.txt) and the replay build (fuzz/replay.cmake), which each
# define varnhold_fuzzer() their own way before including this file.
# CRASHES: reproducers in fuzz/crashes/ besides fuzz/crashes/<name>/.
varnhold_fuzzer(accounts_cache DEPS varnhold_accounts)
varnhold_fuzzer(users_file DEPS varnhold_users
  CRASHES toml_parse_key_assert.toml toml_unicode_unreachable.toml)
varnhold_fuzzer(query DEPS varnhold_http)
varnhold_fuzzer(cookies DEPS varnhold_app)
varnhold_fuzzer(static_files DEPS varnhold_http)
varnhold_fuzzer(json DEPS varnhold_http)
varnhold_fuzzer(signin DEPS varnhold_signin)
varnhold_fuzzer(websocket_upgrade DEPS varnhold_http)
varnhold_fuzzer(tunnel DEPS varnhold_ws_tunnel)
