// Test support, preloaded into the suite: takes away the kernel features that
// KERNEL_FEATURE_SHIM_TAKES names (a list split by commas), as an older
// kernel, a kernel built without them or a container's seccomp profile
// would:
//   statx_mount_id     statx() reports no mount id (Linux before 5.8)
//   file_handles       name_to_handle_at() fails with EOPNOTSUPP (a file
//                      system that gives no file handles)
//   fdinfo             /proc/<pid>/fdinfo/<fd> cannot be opened
//   pidfd_send_signal  refused with EPERM (an older seccomp profile)
//   children_files     no /proc/<pid>/task/<tid>/children (a kernel without
//                      CONFIG_PROC_CHILDREN)
//   proc_self          /proc/self cannot be opened (a /proc of another pid
//                      namespace, or none)
// The shim takes itself and its variable out of the environment as it loads,
// so that the suite's children run without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Taken {
  bool statx_mount_id = false;
  bool file_handles = false;
  bool fdinfo = false;
  bool pidfd_send_signal = false;
  bool children_files = false;
  bool proc_self = false;
};

Taken& taken() {
  static Taken features;
  return features;
}

[[gnu::constructor]] void take_features_away() {
  const char* list = std::getenv("KERNEL_FEATURE_SHIM_TAKES");
  const std::string names = list != nullptr ? list : "";
  std::string_view rest = names;
  Taken& features = taken();
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (name == "statx_mount_id") features.statx_mount_id = true;
    if (name == "file_handles") features.file_handles = true;
    if (name == "fdinfo") features.fdinfo = true;
    if (name == "pidfd_send_signal") features.pidfd_send_signal = true;
    if (name == "children_files") features.children_files = true;
    if (name == "proc_self") features.proc_self = true;
  }
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("KERNEL_FEATURE_SHIM_TAKES");
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Whether opening `path` fails as the kernel without the feature fails it.
bool hidden(const char* path) {
  const std::string_view name = path != nullptr ? path : "";
  const Taken& features = taken();
  if (features.fdinfo && name.find("/fdinfo/") != std::string_view::npos) return true;
  if (features.children_files && name.ends_with("/children")) return true;
  return features.proc_self && (name == "/proc/self" || name.starts_with("/proc/self/"));
}

mode_t mode_of(int flags, va_list& rest) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);

int open_unless_hidden(const char* real_name, const char* path, int flags, mode_t mode) {
  if (hidden(path)) {
    errno = ENOENT;
    return -1;
  }
  return real<OpenFunction>(real_name)(path, flags, mode);
}

int openat_unless_hidden(const char* real_name, int dir, const char* path, int flags, mode_t mode) {
  if (hidden(path)) {
    errno = ENOENT;
    return -1;
  }
  return real<OpenatFunction>(real_name)(dir, path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  return open_unless_hidden("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  return open_unless_hidden("open64", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  return openat_unless_hidden("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, rest);
  va_end(rest);
  return openat_unless_hidden("openat64", dir, path, flags, mode);
}

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* info) noexcept {
  using StatxFunction = int (*)(int, const char*, int, unsigned, struct statx*);
  const int rc = real<StatxFunction>("statx")(dir, path, flags, mask, info);
  if (rc == 0 && taken().statx_mount_id) {
    info->stx_mask &= ~static_cast<unsigned>(STATX_MNT_ID);
    info->stx_mnt_id = 0;
  }
  return rc;
}

int name_to_handle_at(int dir, const char* path, struct file_handle* handle, int* mount,
                      int flags) noexcept {
  if (taken().file_handles) {
    errno = EOPNOTSUPP;
    return -1;
  }
  using HandleFunction = int (*)(int, const char*, struct file_handle*, int*, int);
  return real<HandleFunction>("name_to_handle_at")(dir, path, handle, mount, flags);
}

// The system call's arguments are passed on as six words, as the kernel
// takes them whatever their number.
long syscall(long number, ...) noexcept {
  va_list rest;
  va_start(rest, number);
  long words[6];
  for (long& word : words) word = va_arg(rest, long);
  va_end(rest);
  if (number == SYS_pidfd_send_signal && taken().pidfd_send_signal) {
    errno = EPERM;
    return -1;
  }
  using SyscallFunction = long (*)(long, ...);
  return real<SyscallFunction>("syscall")(number, words[0], words[1], words[2], words[3], words[4],
                                          words[5]);
}

}  // extern "C"
