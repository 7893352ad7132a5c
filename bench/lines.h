// Two answers compared line for line in any order, for contenders whose
// languages reorder the environment or add to it.

#ifndef EN_BENCH_LINES_H
#define EN_BENCH_LINES_H

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

struct LineDiff {
  size_t wanted = 0;  // lines in what was expected
  std::vector<std::string> missing, added;
  // What was added, each line shortened, for a message.
  std::string note() const {
    std::string s;
    for (const std::string& line : added) s += " +" + line.substr(0, 60);
    return s;
  }
};

inline std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  std::sort(lines.begin(), lines.end());
  return lines;
}

inline LineDiff diff_lines(const std::string& want, const std::string& got) {
  std::vector<std::string> w = sorted_lines(want), g = sorted_lines(got);
  LineDiff d;
  d.wanted = w.size();
  std::set_difference(w.begin(), w.end(), g.begin(), g.end(), std::back_inserter(d.missing));
  std::set_difference(g.begin(), g.end(), w.begin(), w.end(), std::back_inserter(d.added));
  return d;
}

#endif
