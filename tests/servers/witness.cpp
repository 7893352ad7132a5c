// witness: stands where the web server expects en, keeps a copy of the
// environment array the server handed over, then becomes en with the very
// same argv and envp. A test can then hold en's response against the array
// itself, byte for byte, rather than against what it thinks a server sends.
//
// It finds its files from its own path, so that the server's environment
// needs nothing added: for a witness copied to ROOT/www/cgi-bin/en, the
// program is ROOT/witness/en and the record ROOT/witness/environ (the
// array's bytes, NUL after each element). The record appears whole or not
// at all, written aside and renamed, before en starts. When ROOT/witness/journal
// exists, each array is also added to its end, after a line with its length,
// so that a run of several requests keeps every one.
//
// The folder is writable by everyone, as the server's user writes there: the
// files are opened so that a link planted in their place is never followed.

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "witness: %s: %s\n", what.c_str(), strerror(errno));
  _exit(127);
}

std::string read_all(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

void write_all(int fd, const std::string& path, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path);
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) fail(path);
}

void write_whole(const std::string& path, const std::string& bytes) {
  std::string aside = path + "." + std::to_string(getpid());
  // A file left by an earlier process of the same number goes first; one
  // that belongs to someone else stays, and then the open fails.
  if (unlink(aside.c_str()) != 0 && errno != ENOENT && errno != EPERM) fail(aside);
  int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail(aside);
  write_all(fd, aside, bytes);
  if (rename(aside.c_str(), path.c_str()) != 0) fail(path);
}

void add_to_journal(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return;
  if (fd < 0) fail(path);
  write_all(fd, path, std::to_string(bytes.size()) + "\n" + bytes);
}

}  // namespace

int main(int, char** argv, char** envp) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) fail("/proc/self/exe");
  std::string dir(self, static_cast<size_t>(n));
  for (int up = 0; up < 3; ++up) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      errno = ENOENT;
      fail("no folder of its files above " + std::string(self, static_cast<size_t>(n)));
    }
    dir.erase(slash);
  }
  dir += "/witness/";

  std::string environ_bytes = read_all("/proc/self/environ");
  write_whole(dir + "environ", environ_bytes);
  add_to_journal(dir + "journal", environ_bytes);

  std::string program = dir + "en";
  execve(program.c_str(), argv, envp);
  fail(program);
}
