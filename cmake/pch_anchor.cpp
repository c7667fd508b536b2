// Compiled only to build the shared precompiled headers (cmake/precompiled_headers.cmake).
