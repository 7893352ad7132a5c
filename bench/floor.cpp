// The floor: a CGI program with no C library at all, which answers with
// its environment the way en does and costs as little as a process can.
// Each element is copied once, a word at a time, into a buffer that the
// kernel hands out zeroed and untouched, and the whole answer leaves in a
// single write. What en costs beyond this is what its C library and its
// buffered output cost.

#include <stddef.h>
#include <stdint.h>

// System calls made directly, for x86_64 Linux. They return what the
// kernel returns: a negative errno on failure.
namespace nolibc {

enum : long { sys_read = 0, sys_write = 1, sys_ioctl = 16, sys_exit = 60 };
enum : long { eintr = 4 };

inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
}

inline long ptr(const void* p) { return reinterpret_cast<long>(p); }

[[noreturn]] inline void exit(int status) {
  for (;;) call(sys_exit, status);
}

// Writes all of it, however the kernel splits it; false on an error.
inline bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    long n = call(sys_write, fd, ptr(data), static_cast<long>(size));
    if (n == -eintr) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace nolibc

// The kernel enters at _start with the stack holding argc, the arguments,
// a null, the environment and another null. The stack is realigned for
// the compiler's code, which expects 16 bytes at every call.
extern "C" [[noreturn]] void nolibc_main(long* stack);
asm(R"(
  .text
  .globl _start
  .type _start, @function
_start:
  xor %ebp, %ebp
  mov %rsp, %rdi
  and $-16, %rsp
  call nolibc_main
  hlt
)");

namespace {

using Word = uint64_t __attribute__((may_alias));

constexpr char header[] = "Content-Type: text/plain\n\n";

// The kernel refuses environments larger than three quarters of its 8 MiB
// stack limit, so this holds any answer. Untouched pages cost nothing.
char answer[8 << 20];

bool has_zero_byte(uint64_t w) {
  return ((w - 0x0101010101010101u) & ~w & 0x8080808080808080u) != 0;
}

// Copies s and a newline to out. The aligned word reads never cross into
// another page, so reading past the string's end is safe.
char* copy_line(char* out, const char* s) {
  while (reinterpret_cast<uintptr_t>(s) % sizeof(Word) != 0) {
    if (*s == '\0') {
      *out = '\n';
      return out + 1;
    }
    *out++ = *s++;
  }
  const Word* w = reinterpret_cast<const Word*>(s);
  while (!has_zero_byte(*w)) {
    __builtin_memcpy(out, w, sizeof(Word));
    out += sizeof(Word);
    ++w;
  }
  s = reinterpret_cast<const char*>(w);
  while (*s != '\0') *out++ = *s++;
  *out = '\n';
  return out + 1;
}

bool starts_with(const char* s, const char* prefix) {
  while (*prefix != '\0')
    if (*s++ != *prefix++) return false;
  return true;
}

// Reads and drops a request body of a plain decimal CONTENT_LENGTH, as en
// does, unless standard input is a terminal.
void discard_body(const char* length) {
  unsigned long long left = 0;
  for (const char* p = length; *p != '\0'; ++p) {
    unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (digit > 9 || left > (~0ULL - digit) / 10) return;
    left = left * 10 + digit;
  }
  if (left == 0) return;
  char termios[64];
  constexpr long tcgets = 0x5401;
  if (nolibc::call(nolibc::sys_ioctl, 0, tcgets, nolibc::ptr(termios)) == 0) return;
  static char sink[65536];
  while (left > 0) {
    long n = nolibc::call(nolibc::sys_read, 0, nolibc::ptr(sink),
                          static_cast<long>(left < sizeof sink ? left : sizeof sink));
    if (n == -nolibc::eintr) continue;
    if (n <= 0) return;
    left -= static_cast<unsigned long long>(n);
  }
}

}  // namespace

extern "C" [[noreturn]] void nolibc_main(long* stack) {
  char** envp = reinterpret_cast<char**>(stack + 1 + stack[0] + 1);

  for (char** e = envp; *e != nullptr; ++e)
    if (starts_with(*e, "CONTENT_LENGTH=")) {
      discard_body(*e + sizeof "CONTENT_LENGTH=" - 1);
      break;
    }

  __builtin_memcpy(answer, header, sizeof header - 1);
  char* end = answer + sizeof header - 1;
  for (char** e = envp; *e != nullptr; ++e) end = copy_line(end, *e);

  nolibc::exit(nolibc::write_all(1, answer, static_cast<size_t>(end - answer)) ? 0 : 1);
}
