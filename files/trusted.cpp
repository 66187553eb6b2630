/*
 * Judges an open descriptor by the owner and mode fstat gives; an empty Error means it passed.
 * requireSecret runs requireTrusted first, then applies the stricter mask: 0640 passes the first
 * (no write bit for others) and fails the second.
 */
#include "files/trusted.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace qv6 {

Error requireTrusted(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "fstat", path);
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("{}: owned by user {}, not by the user running setup", path, st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask drops the file type bits: 0100664 is shown as 0664.
    return Error(fmt::format("{}: writable by group or others (mode {:04o})", path, st.st_mode & 07777));
  }
  return {};
}

Error requireSecret(int fd, std::string_view path) {
  if (auto err = requireTrusted(fd, path)) return err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::fromErrno(errno, "fstat", path);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error(fmt::format("{}: readable by group or others (mode {:04o}), a secret file must be mode 0600 or 0400",
                             path, st.st_mode & 07777));
  }
  return {};
}

}  // namespace qv6
