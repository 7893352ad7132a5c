// en: a CGI program that answers with the environment it was given,
// one element a line, exactly as the web server handed it over. Started
// on a listening socket, it answers FastCGI, SCGI and uwsgi requests with
// their parameters instead, in the same form, and HTTP/1.x requests with
// their heads as they came.

#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "gateway.h"
#include "listen_fds.h"

// Reads and throws away left bytes of standard input. A function apart,
// so that a run without a body never reaches as deep into the stack as
// this buffer does: that would cost a page.
__attribute__((noinline)) static void discard(unsigned long long left) {
  char buf[65536];
  while (left > 0) {
    ssize_t n = read(0, buf, left < sizeof buf ? static_cast<size_t>(left) : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= static_cast<unsigned long long>(n);
  }
}

// A server that is still writing the request body when its program exits
// gets a broken pipe and may drop the response, so the body is read and
// thrown away before anything is written. A CGI program must never read
// past CONTENT_LENGTH, and a run by hand from a terminal must never wait,
// so anything but a plain decimal length that fits in 64 bits reads nothing.
static void discard_body() {
  const char* length = getenv("CONTENT_LENGTH");
  if (!length || !*length || isatty(0)) return;

  unsigned long long left = 0;
  for (const char* p = length; *p; ++p) {
    unsigned digit = static_cast<unsigned char>(*p) - '0';
    if (digit > 9 || left > (~0ULL - digit) / 10) return;
    left = left * 10 + digit;
  }
  discard(left);
}

// en-listen's copies get one more descriptor after their sockets, named
// en-share: the memory they share. Null after saying why it cannot be.
static Share* shared(int fd) {
  struct stat st;
  void* p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == sizeof(Share))
    p = mmap(nullptr, sizeof(Share), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED && static_cast<Share*>(p)->copies > 0) return static_cast<Share*>(p);
  fprintf(stderr, "en: LISTEN_FDS: fd %d, en-share, is not en-listen's shared memory\n", fd);
  return nullptr;
}

// How many listening sockets en was started on, from fd 0 or, as systemd
// hands them over, from fd 3 on: the way FastCGI servers start their
// responders, and the only thing that makes en one. Neither the arguments
// nor a request can, and a connected socket on fd 0 is a CGI request.
// No CGI server can set LISTEN_PID to en's own pid, so once it matches,
// descriptors that cannot be served are an error, never a CGI request
// that would print the service's environment into its log. -1 after
// saying why. The CGI path pays one getsockopt for this.
static int listeners(int* first, Share** share) {
  *first = 0;
  *share = nullptr;
  Kind k = listening(0);
  if (k == OTHER) {
    fputs("en: fd 0: a listening socket that is not a stream socket\n", stderr);
    return -1;
  }
  if (k == STREAM) return 1;
  long pid = decimal(getenv("LISTEN_PID"));
  if (pid < 0 || pid != static_cast<long>(getpid())) return 0;
  const char* fds = getenv("LISTEN_FDS");
  long n = decimal(fds);
  const char* names = getenv("LISTEN_FDNAMES");
  size_t len = names ? strlen(names) : 0;
  bool with_share = n > 1 && len >= 8 && strcmp(names + len - 8, "en-share") == 0 &&
                    (len == 8 || names[len - 9] == ':');
  if (n < 1 || n > 0x7fffffffL - 3) {
    fprintf(stderr, "en: LISTEN_FDS: not a count of sockets: \"%s\"\n", fds ? fds : "");
    return -1;
  }
  if (with_share && !(*share = shared(static_cast<int>(3 + --n)))) return -1;
  for (long fd = 3; fd < 3 + n; ++fd) {
    if (listening(static_cast<int>(fd)) != STREAM) {
      fprintf(stderr, "en: LISTEN_FDS: fd %ld is not a listening stream socket\n", fd);
      return -1;
    }
  }
  *first = 3;
  return static_cast<int>(n);
}

// A dynamic loader makes what it relocated read-only (RELRO) before the
// program runs; musl's static start-up relocates en and leaves it
// writable. The daemon, which reads what the network sends, makes it
// read-only itself, as glibc's loader would: whole pages, from the one
// the segment starts on to the last it fills. The program is the first
// object, and the only one.
static int protect_relro(struct dl_phdr_info* info, size_t, void* failed) {
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_GNU_RELRO) continue;
    uintptr_t start = (info->dlpi_addr + ph->p_vaddr) & ~(page - 1);
    uintptr_t end = (info->dlpi_addr + ph->p_vaddr + ph->p_memsz) & ~(page - 1);
    if (start < end && mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ) != 0)
      *static_cast<bool*>(failed) = true;
  }
  return 1;
}

// Writes all of v, however the kernel splits it; false on an error, its
// cause in errno.
static bool write_all(struct iovec* v, int n) {
  while (n > 0) {
    ssize_t done = writev(1, v, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    for (; n > 0 && static_cast<size_t>(done) >= v->iov_len; --n, ++v)
      done -= static_cast<ssize_t>(v->iov_len);
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= static_cast<size_t>(done);
    }
  }
  return true;
}

// The header, then each element and a newline. The kernel lays the
// strings out one after the other, each ending in its NUL, so turning the
// NULs into newlines makes the answer where it already is, and it leaves
// in one writev: nothing copied, no buffer touched, as a program without a
// C library would do it. Elements laid out otherwise, as no exec lays
// them, leave a run of neighbours at a time.
static bool answer(char** envp) {
  static const char header[] = "Content-Type: text/plain\n\n";
  struct iovec v[8];
  v[0] = {const_cast<char*>(header), sizeof header - 1};
  int n = 1;
  for (char** e = envp; *e;) {
    char* begin = *e;
    char* end;
    do {
      end = *e + strlen(*e);
      *end = '\n';
    } while (*++e == end + 1);
    v[n++] = {begin, static_cast<size_t>(end + 1 - begin)};
    if (n == 8) {
      if (!write_all(v, n)) return false;
      n = 0;
    }
  }
  return write_all(v, n);
}

int main(int, char**, char** envp) {
  int first;
  Share* share;
  int n = listeners(&first, &share);
  if (n < 0) return 1;
  if (n > 0) {
    bool failed = false;
    dl_iterate_phdr(protect_relro, &failed);
    if (failed) {
      fprintf(stderr, "en: cannot make its relocated data read-only: %s\n", strerror(errno));
      return 1;
    }
    keep_private();
    return serve(first, n, share);
  }

  discard_body();
  if (!answer(envp)) {
    fprintf(stderr, "en: write error: %s\n", strerror(errno));
    return 1;
  }
  // Nothing is left to flush, and the C library's way out runs its
  // finalizers, code at the far end of the program: a page a run.
  _exit(0);
}
