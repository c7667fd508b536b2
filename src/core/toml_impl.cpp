// The toml++ parser and formatter, compiled once from the headers with the
// adjustments of core/toml.hpp; the program does not link Debian's libtomlplusplus.
#define TOML_IMPLEMENTATION 1
#include "core/toml.hpp"
