// Starts each contender the way a CGI server does, once per request:
// posix_spawn with an explicit environment, standard output a pipe read to
// its end, then wait4. The repetitions of all contenders run interleaved
// in random order, so a machine that is busy for a while slows every
// contender alike and the ratios to the floor hold.
//
// Besides Google Benchmark's flags it takes --table=FILE, which receives
// the medians, peaks and page faults as tab-separated lines for plotting.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lines.h"

namespace {

struct Contender {
  const char* name;
  const char* what;
  const char* path;
  bool exact;  // answers in array order; the scripts' languages reorder
};

// EN_BEFORE=PROGRAM adds another build of en beside this one, to weigh a
// change in the same interleaved runs.
std::vector<Contender> contenders = {
    {"floor", "no C library, answers in place, one writev", EN_BENCH_FLOOR, true},
    {"en", "static, musl (release)", EN_BENCH_EN, true},
    {"en-glibc-static", "static, glibc", EN_BENCH_EN_GLIBC_STATIC, true},
    {"en-glibc", "dynamic, glibc (g++ default)", EN_BENCH_EN_GLIBC, true},
    {"sh", "#!/bin/sh, printf and env", EN_BENCH_DIR "/cgi.sh", false},
    {"perl", "Perl, %ENV", EN_BENCH_DIR "/cgi.pl", false},
    {"python", "Python 3, os.environb", EN_BENCH_DIR "/cgi.py", false},
};

struct Environment {
  std::string name;
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  size_t bytes = 0;  // the elements with their newlines, as en writes them

  void add(std::string s) {
    bytes += s.size() + 1;
    strings.push_back(std::move(s));
  }
  char* const* envp() {
    pointers.clear();
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

const std::string header = "Content-Type: text/plain\n\n";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  if (!in) fail(std::string("cannot read ") + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The typical request, grown with elements of 1000 bytes, the size of a
// long cookie or a forwarded token, until it reaches the given size. The
// kernel takes no single string above 128 KiB, so large environments are
// many strings.
Environment make_environment(std::string name, const std::vector<std::string>& base, size_t size) {
  Environment env;
  env.name = std::move(name);
  for (const std::string& s : base) env.add(s);
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (unsigned i = 0; env.bytes < size; ++i) {
    char name_part[32];
    std::snprintf(name_part, sizeof name_part, "HTTP_X_BENCH_%04u=", i);
    std::string s = name_part;
    while (s.size() < 1000) s += letters[(s.size() * 7 + i) % (sizeof letters - 1)];
    env.add(std::move(s));
  }
  return env;
}

int dev_null() {
  static int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("/dev/null");
  return fd;
}

struct Answer {
  size_t bytes = 0;
  int status = -1;
  long faults = 0;  // the child's page faults, posix_spawn's side of it included
  std::string text;  // only when asked for
};

void drain(int fd, Answer& answer, std::string* keep) {
  static char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (n == 0) break;
    answer.bytes += static_cast<size_t>(n);
    if (keep) keep->append(buf, static_cast<size_t>(n));
  }
}

// One request: argv[0] runs with envp, standard input from /dev/null,
// standard output into a pipe.
Answer request(char* const argv[], char* const envp[], bool keep_text) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, dev_null(), 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (error != 0) {
    errno = error;
    fail(std::string("cannot start ") + argv[0]);
  }

  Answer answer;
  drain(out[0], answer, keep_text ? &answer.text : nullptr);
  close(out[0]);
  rusage usage;
  while (wait4(pid, &answer.status, 0, &usage) < 0)
    if (errno != EINTR) fail("wait4");
  answer.faults = usage.ru_minflt + usage.ru_majflt;
  return answer;
}

void time_requests(benchmark::State& state, const Contender* who, Environment* env) {
  char* argv[] = {const_cast<char*>(who->path), nullptr};
  char* const* envp = env->envp();
  for (auto _ : state) {
    Answer answer = request(argv, envp, false);
    if (answer.status != 0) {
      state.SkipWithError("the contender failed");
      break;
    }
  }
}

// A contender that answers something else is not doing the same work, so
// each one's answer is checked once before it is timed: exactly for the
// compiled ones, and line for line in any order for the scripts, whose
// interpreters may add a variable of their own (the shell its PWD, Python
// its LC_CTYPE), which is shown.
bool check(const Contender& who, Environment& env) {
  char* argv[] = {const_cast<char*>(who.path), nullptr};
  Answer answer = request(argv, env.envp(), true);
  std::string expected = header;
  for (const std::string& s : env.strings) expected += s + "\n";
  if (answer.status == 0 && answer.text == expected) return true;

  LineDiff d = diff_lines(expected, answer.text);
  bool same = answer.status == 0 && !who.exact && d.missing.empty();
  if (same && d.added.empty()) return true;  // the same lines in another order
  std::fprintf(same ? stdout : stderr, "%-8s %s: %s%zu of %zu lines missing, %zu added%s\n",
               env.name.c_str(), who.name, same ? "" : "WRONG ANSWER: ", d.missing.size(),
               d.wanted, d.added.size(), d.note().c_str());
  if (answer.status != 0)
    std::fprintf(stderr, "%-8s %s: exit status %d\n", env.name.c_str(), who.name, answer.status);
  return same;
}

// The largest peak resident memory of the contender and of every process
// it starts, in KiB. The kernel's own figure for a child, from wait4, is no
// use here: it includes the memory of the process that started it, this
// benchmark, and on recent kernels it misses small processes altogether.
// So each process is traced and its high-water mark read just before it
// exits, while its memory is still there to be counted.
long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A process may not be traced when the benchmark itself is (under strace or
// a debugger), or where Yama or a seccomp profile forbids it. The child then
// says why through a pipe that closes on exec, instead of stopping itself
// for a tracer that never comes; the figures stay empty, and this is said
// once.
long traced_peak_kib(const Contender& who, Environment& env) {
  char* argv[] = {const_cast<char*>(who.path), nullptr};
  char* const* envp = env.envp();
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int refusal[2];
  if (sink < 0) fail("/dev/null");
  if (pipe2(refusal, O_CLOEXEC) != 0) fail("pipe");
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(dev_null(), 0);
    dup2(sink, 1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      int error = errno;
      _exit(write(refusal[1], &error, sizeof error) == sizeof error ? 126 : 127);
    }
    raise(SIGSTOP);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  close(sink);
  close(refusal[1]);

  long peak = 0;
  int result = -1, status;
  bool first = true;
  for (;;) {
    pid_t p = waitpid(-1, &status, __WALL);
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) break;  // no process left
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (p == pid) result = status;
      continue;
    }
    if (first) {
      first = false;
      ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_EXITKILL | PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK |
                 PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE);
    }
    int signal = WSTOPSIG(status);
    if (status >> 16 == PTRACE_EVENT_EXIT) peak = std::max(peak, vm_hwm_kib(p));
    // Event stops and the stops that start each traced process carry no
    // signal for the process; any other signal is passed on.
    if (status >> 16 != 0 || signal == SIGSTOP || signal == SIGTRAP) signal = 0;
    ptrace(PTRACE_CONT, p, nullptr, signal);
  }

  int error = 0;
  bool refused = read(refusal[0], &error, sizeof error) == sizeof error;
  close(refusal[0]);
  if (refused) {
    static bool said = false;
    if (!said)
      std::fprintf(stderr, "en_bench: no peak memory figures: ptrace refused: %s\n",
                   strerror(error));
    said = true;
    return -1;
  }
  return result == 0 ? peak : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of five runs, in KiB.
double peak_kib(const Contender& who, Environment& env) {
  std::vector<double> peaks;
  for (int i = 0; i < 5; ++i) {
    long kib = traced_peak_kib(who, env);
    if (kib < 0) return -1;
    peaks.push_back(static_cast<double>(kib));
  }
  return median(peaks);
}

// The median of nine runs' page faults, as the kernel counts them for the
// child: from posix_spawn's clone to the exit, so the one or two that the
// child takes before its exec are in every contender's figure alike.
double page_faults(const Contender& who, Environment& env) {
  char* argv[] = {const_cast<char*>(who.path), nullptr};
  std::vector<double> faults;
  for (int i = 0; i < 9; ++i) {
    Answer answer = request(argv, env.envp(), false);
    if (answer.status != 0) return -1;
    faults.push_back(static_cast<double>(answer.faults));
  }
  return median(faults);
}

// Google Benchmark 1.8 replaced a run's error_occurred with skipped, which
// also tells a skip from an error, and from then on wants a unit on
// --benchmark_min_time; Debian 12 has 1.7, Debian 13 has 1.9.
template <typename R>
auto run_failed(const R& run, int) -> decltype(bool(run.skipped)) {
  return bool(run.skipped);
}
template <typename R>
auto run_failed(const R& run, long) -> decltype(bool(run.error_occurred)) {
  return run.error_occurred;
}
template <typename R>
constexpr auto has_skipped(int) -> decltype(std::declval<R>().skipped, true) {
  return true;
}
template <typename R>
constexpr bool has_skipped(long) {
  return false;
}

// Keeps every repetition's time for the tables and shows Google Benchmark's
// own median line for each contender.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> times;  // microseconds

  Collector() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run_failed(run, 0)) {
        shown.push_back(run);
      } else if (run.run_type == Run::RT_Iteration) {
        times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        if (run.repetitions <= 1) shown.push_back(run);
      } else if (run.aggregate_name == "median") {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

std::string key(const Environment& env, const Contender& who) { return env.name + "/" + who.name; }

void print_table(const char* title, std::vector<Environment>& envs,
                 const std::map<std::string, double>& value, const char* format) {
  std::printf("\n%s\n%-17s", title, "contender");
  for (const Environment& env : envs) std::printf(" %17s", env.name.c_str());
  std::printf("\n");
  for (const Contender& who : contenders) {
    std::printf("%-17s", who.name);
    for (const Environment& env : envs) {
      auto v = value.find(key(env, who));
      auto floor = value.find(key(env, contenders[0]));
      if (v == value.end() || floor == value.end() || v->second < 0 || floor->second <= 0) {
        std::printf(" %17s", "-");
        continue;
      }
      char cell[64];
      std::snprintf(cell, sizeof cell, format, v->second, v->second / floor->second);
      std::printf(" %17s", cell);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that the same flags on the command line win.
  std::vector<char*> args = {argv[0]};
  char repetitions[] = "--benchmark_repetitions=9";
  char min_time_s[] = "--benchmark_min_time=0.1s";
  char min_time_plain[] = "--benchmark_min_time=0.1";
  char* min_time = has_skipped<benchmark::BenchmarkReporter::Run>(0) ? min_time_s : min_time_plain;
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.end(), {repetitions, min_time, interleave});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  std::string table_path;
  for (int i = 1; i < count; ++i) {
    std::string arg = args[static_cast<size_t>(i)];
    if (arg.rfind("--table=", 0) == 0) {
      table_path = arg.substr(8);
    } else {
      std::fprintf(stderr, "usage: %s [--table=FILE] [--benchmark_...]\nunknown argument: %s\n",
                   argv[0], arg.c_str());
      return 2;
    }
  }

  if (const char* before = getenv("EN_BEFORE"))
    contenders.insert(contenders.begin() + 2, {"en-before", "EN_BEFORE", before, true});
  try {
    std::vector<std::string> typical = read_lines(EN_BENCH_DIR "/typical.env");
    std::vector<Environment> envs;
    envs.push_back(make_environment("empty", {}, 0));
    envs.push_back(make_environment("typical", typical, 0));
    envs.push_back(make_environment("100KB", typical, 100 << 10));
    envs.push_back(make_environment("1MB", typical, 1 << 20));

    bool all_right = true;
    for (Environment& env : envs) {
      std::printf("%-8s %5zu elements, %8zu bytes\n", env.name.c_str(), env.strings.size(),
                  env.bytes);
      for (const Contender& who : contenders) all_right = check(who, env) && all_right;
    }
    if (!all_right) std::fprintf(stderr, "some contenders answer wrongly; see above\n");

    for (Environment& env : envs)
      for (const Contender& who : contenders)
        benchmark::RegisterBenchmark(key(env, who).c_str(), time_requests, &who, &env)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::map<std::string, double> medians, peaks, faults;
    for (const auto& [name, times] : collector.times) medians[name] = median(times);
    for (Environment& env : envs)
      for (const Contender& who : contenders) {
        peaks[key(env, who)] = peak_kib(who, env);
        faults[key(env, who)] = page_faults(who, env);
      }

    print_table("Time per request: median, microseconds (ratio to the floor)", envs, medians,
                "%.1f (%.2fx)");
    print_table("Peak resident memory per process: KiB (ratio to the floor)", envs, peaks,
                "%.0f (%.2fx)");
    print_table("Page faults a run: median of 9 (ratio to the floor)", envs, faults,
                "%.0f (%.2fx)");
    std::printf("\n");
    for (const Contender& who : contenders) std::printf("%-17s %s\n", who.name, who.what);

    if (!table_path.empty()) {
      std::ofstream table(table_path);
      table << "# environment\tresponse_bytes\tcontender\tmedian_us\tpeak_kib\tpage_faults\n";
      for (const Environment& env : envs)
        for (const Contender& who : contenders) {
          auto m = medians.find(key(env, who));
          if (m == medians.end()) continue;
          table << env.name << '\t' << header.size() + env.bytes << '\t' << who.name << '\t'
                << m->second << '\t' << peaks[key(env, who)] << '\t' << faults[key(env, who)]
                << '\n';
        }
      if (!table) fail("cannot write " + table_path);
    }
    benchmark::Shutdown();
    return all_right ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "en_bench: %s\n", e.what());
    return 1;
  }
}
