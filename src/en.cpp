// en: a CGI program that answers with the environment it was given,
// one element a line, exactly as the web server handed it over.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// A server that is still writing the request body when its program exits
// gets a broken pipe and may drop the response, so the body is read and
// thrown away before anything is written. A CGI program must never read
// past CONTENT_LENGTH, and a run by hand from a terminal must never wait,
// so anything but a plain decimal length that fits in 64 bits reads nothing.
static void discard_body(void) {
  const char* length = getenv("CONTENT_LENGTH");
  if (!length || !*length || isatty(0)) return;

  unsigned long long left = 0;
  for (const char* p = length; *p; ++p) {
    unsigned digit = (unsigned char)*p - '0';
    if (digit > 9 || left > (~0ULL - digit) / 10) return;
    left = left * 10 + digit;
  }

  char buf[65536];
  while (left > 0) {
    ssize_t n = read(0, buf, left < sizeof buf ? (size_t)left : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= (unsigned long long)n;
  }
}

int main(int, char**, char** envp) {
  char** cursor = envp;

  discard_body();

  puts("Content-Type: text/plain\n");
  while (*cursor)
    if (puts(*cursor++) == EOF) break;

  // A write that failed, here or inside the loop, leaves the stream's
  // error flag set and its cause in errno.
  if (fflush(stdout) == EOF || ferror(stdout)) {
    fprintf(stderr, "en: write error: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
