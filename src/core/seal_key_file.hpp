#pragma once
// Reading a seal key from its file: exactly 32 raw bytes (made with
// `umask 077; openssl rand 32 > seal.key`), in a regular file that neither
// its group nor others may read, by its mode or, when it has one, by its
// access control list (where only the owner and this process's own user may
// read it: systemd's credentials). Blocking: call it on the blocking pool.
//
// The refusals, each the whole error text (PATH as configured):
//   cannot read seal key file PATH: REASON
//       REASON is the system's text ("No such file or directory",
//       "Permission denied", ...) or "not a regular file"
//   seal key file PATH is readable by group or others (mode 0640); chmod 600 it
//   seal key file PATH holds 33 bytes; a seal key is exactly 32 random bytes

#include <filesystem>

#include "core/error.hpp"
#include "core/seal.hpp"

namespace varnhold {

Result<SealKey> read_seal_key_file(const std::filesystem::path& path);

}  // namespace varnhold
