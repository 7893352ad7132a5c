// The floor: a CGI program with no C library at all, which answers with
// its environment the way en does and costs as little as a process can.
// The kernel lays the environment's strings out one after the other, each
// ending in its NUL, so turning those NULs into newlines makes the answer
// where it already is: nothing is copied, no page is touched for the first
// time, and the header and the answer leave in a single writev. What en
// costs beyond this is what its C library and its buffered output cost.

#include <stddef.h>
#include <stdint.h>

// System calls made directly, for x86_64 Linux. They return what the
// kernel returns: a negative errno on failure.
namespace nolibc {

enum : long { sys_read = 0, sys_write = 1, sys_ioctl = 16, sys_writev = 20, sys_exit = 60 };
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

// Only for an environment laid out otherwise, which no exec makes. The
// kernel refuses environments larger than three quarters of its 8 MiB
// stack limit, so this holds any answer; untouched pages cost nothing.
char answer[8 << 20];

bool has_zero_byte(uint64_t w) {
  return ((w - 0x0101010101010101u) & ~w & 0x8080808080808080u) != 0;
}

// strlen a word at a time. The aligned word reads never cross into
// another page, so reading past the string's end is safe.
size_t length(const char* s) {
  const char* p = s;
  while (reinterpret_cast<uintptr_t>(p) % sizeof(Word) != 0) {
    if (*p == '\0') return static_cast<size_t>(p - s);
    ++p;
  }
  const Word* w = reinterpret_cast<const Word*>(p);
  while (!has_zero_byte(*w)) ++w;
  p = reinterpret_cast<const char*>(w);
  while (*p != '\0') ++p;
  return static_cast<size_t>(p - s);
}

// Makes the answer where the strings are, if each one ends just before
// the next begins: the block from the first to the end of the last.
bool answer_in_place(char** envp, char*& begin, size_t& size) {
  if (*envp == nullptr) {
    size = 0;
    return true;
  }
  char** e = envp;
  for (; e[1] != nullptr; ++e)
    if (*e + length(*e) + 1 != e[1]) return false;
  char* end = *e + length(*e);
  for (e = envp + 1; *e != nullptr; ++e) (*e)[-1] = '\n';
  *end = '\n';
  begin = *envp;
  size = static_cast<size_t>(end + 1 - begin);
  return true;
}

struct Iovec {
  const void* base;
  size_t size = 0;
};

// The header and the answer in one system call, however the kernel splits
// it; false on an error.
bool write_answer(const char* block, size_t size) {
  size_t head = sizeof header - 1;
  Iovec parts[] = {{header, head}, {block, size}};
  long n;
  do n = nolibc::call(nolibc::sys_writev, 1, nolibc::ptr(parts), 2);
  while (n == -nolibc::eintr);
  if (n < 0) return false;
  size_t done = static_cast<size_t>(n);
  if (done < head)
    return nolibc::write_all(1, header + done, head - done) && nolibc::write_all(1, block, size);
  return nolibc::write_all(1, block + (done - head), size - (done - head));
}

// Copies s and a newline to out, reading as length() does.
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
  // Static, so that it starts zeroed without a call to memset, which this
  // program does not have.
  static char termios[64];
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

  char* block = nullptr;
  size_t size = 0;
  if (!answer_in_place(envp, block, size)) {
    char* end = answer;
    for (char** e = envp; *e != nullptr; ++e) end = copy_line(end, *e);
    block = answer;
    size = static_cast<size_t>(end - answer);
  }
  nolibc::exit(write_answer(block, size) ? 0 : 1);
}
