#pragma once
// Opening a file by a path that must not lead out of a directory, symbolic
// links included: a link whose target lies inside the directory is followed,
// one that leads out of it (directly, through a linked directory, or by an
// absolute target) fails with EXDEV. The check is made on what was opened,
// never on the path before opening it, so a link swapped in between cannot
// slip through.
//
// - kernel: openat2(2) with RESOLVE_BENEATH (Linux 5.6). Absolute link
//   targets are refused even when they name a place inside the directory.
// - proc_check: openat(2), then the real path of the opened file, read from
//   /proc/self/fd, must lie inside the directory's own. For kernels or
//   sandboxes without openat2; it opens what a link names before refusing it.
// - automatic: kernel, or proc_check where openat2 is unavailable.

namespace varnhold::http {

enum class BeneathMode { automatic, kernel, proc_check };

// `relative` is a path relative to `root_fd` (a directory, O_PATH will do);
// "." names the directory itself. `flags` are open(2) flags; O_CLOEXEC is
// added. Returns the descriptor, or -1 with errno set: EXDEV for a path that
// leads out, ENOSYS when `kernel` is asked for and openat2 is unavailable,
// ENOTRECOVERABLE when proc_check cannot read the paths it compares.
int open_beneath(int root_fd, const char* relative, int flags,
                 BeneathMode mode = BeneathMode::automatic);

}  // namespace varnhold::http
