// The first process of the machine that runs the process tests under a
// kernel of their own architecture. It gives them what a Debian system
// has (a console, ptys, /dev/full, /proc and a writable /tmp), runs them,
// prints how they ended on the console for the host to read, and powers
// the machine off, since a first process that ends panics the kernel.

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool mounted(const char* type, const char* dir, const char* options) {
  mkdir(dir, 0755);
  if (mount(type, dir, type, 0, options) == 0) return true;
  printf("en-cross: cannot mount %s on %s: %s\n", type, dir, strerror(errno));
  return false;
}

// The host takes a missing line for a machine that never got this far.
void run_tests() {
  char program[] = "/en_test";
  char color[] = "--gtest_color=no";
  char* argv[] = {program, color, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    execv(program, argv);
    printf("en-cross: cannot run %s: %s\n", program, strerror(errno));
    _exit(127);
  }
  if (pid < 0) {
    printf("en-cross: cannot fork: %s\n", strerror(errno));
    return;
  }
  // Everything orphaned in the tests ends up here, and is reaped too.
  int status = 0;
  pid_t ended;
  while ((ended = wait(&status)) != pid)
    if (ended < 0 && errno != EINTR) return;
  if (WIFEXITED(status))
    printf("en-cross: tests ended: exit %d\n", WEXITSTATUS(status));
  else
    printf("en-cross: tests ended: signal %d\n", WTERMSIG(status));
}

}  // namespace

int main() {
  // The kernel finds no /dev/console in the archive, so the first process
  // starts with no standard streams and opens them itself.
  bool ready = mounted("devtmpfs", "/dev", nullptr);
  int console = open("/dev/console", O_RDWR);
  if (console >= 0) {
    for (int fd = 0; fd < 3; ++fd) dup2(console, fd);
    if (console > 2) close(console);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ready = ready && mounted("devpts", "/dev/pts", "ptmxmode=0666") &&
          mounted("proc", "/proc", nullptr) && mounted("tmpfs", "/tmp", nullptr);
  if (ready) run_tests();
  fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  return 1;
}
