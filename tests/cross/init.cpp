// The first process of the machine that runs the test suites under a
// kernel of their own architecture. It gives them what a Debian system
// has (a console, ptys, /dev/full, /proc, a writable /tmp and the loopback
// interface), runs each suite named on the kernel's command line after
// "--", prints how each ended on the console for the host to read, and
// powers the machine off, since a first process that ends panics the
// kernel.

#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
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

// The kernel gives lo 127.0.0.1 and ::1 as it comes up; nothing else
// brings it up in a machine with no network set-up.
bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq lo = {};
  strcpy(lo.ifr_name, "lo");
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  if (!up) printf("en-cross: cannot bring lo up: %s\n", strerror(errno));
  if (fd >= 0) close(fd);
  return up;
}

// The host takes a missing line for a suite that never got this far.
void run(const char* name) {
  char program[256];
  snprintf(program, sizeof program, "/%s", name);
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
    printf("en-cross: %s ended: exit %d\n", name, WEXITSTATUS(status));
  else
    printf("en-cross: %s ended: signal %d\n", name, WTERMSIG(status));
}

}  // namespace

int main(int argc, char** argv) {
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
          mounted("proc", "/proc", nullptr) && mounted("tmpfs", "/tmp", nullptr) &&
          loopback_up();
  for (int i = 1; ready && i < argc; ++i) run(argv[i]);
  fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  return 1;
}
