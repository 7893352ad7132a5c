// en's decision on each file's bytes as one HTTP connection, in the words
// that fuzz/compare.sh sets beside a strict parser's: for each request
// answered, how its body was framed ("none", "length N", "chunked N");
// then how the connection stands once the bytes are used up: "close"
// after an answer that ends it, "open" between requests, "more" in the
// middle of one, or "refused STATUS WHY". The bytes go to the parsers
// whole, as the fuzz target's first run gives them.
//
//   en_decide FILE...        # a line for each HTTP one: FILE, a tab, the decision
//   en_decide --h2 FILE...   # the same of HTTP/2's, by fuzz/h2-decide.cpp
//   en_decide --ws FILE...   # and of WebSocket's, by fuzz/ws-decide.cpp

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../src/gateway.h"

namespace {

struct Fed {
  std::string out;
  Verdict verdict;
  Stage stage;
};

Fed feed(const std::string& bytes) {
  Session s{};
  Out out{};
  Fed r{};
  size_t took;
  r.verdict = session_feed(&s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out,
                           0, &took);
  r.stage = session_stage(&s);
  session_free(&s);
  struct iovec iov[out_pieces];
  unsigned n = out_iov(&out, iov, out_pieces);
  for (unsigned i = 0; i < n; ++i)
    r.out.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
  out_free(&out);
  return r;
}

std::string field(const std::string& head, const char* name) {
  std::string key = std::string("\r\n") + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// What the head that en answered says of its framing, told apart from
// en's parser, where the parsers' reasons could not tell it: marks that
// fuzz/compare.sh lets no explanation take (two lengths, a last coding
// other than chunked) or only a known fault's.
std::string marks(const std::string& how, const std::string& head) {
  std::vector<std::string> lengths, codings;
  bool coded = false;
  // The first answer's body starts with the PROXY header, if one came:
  // the request line ends its first line but for version 2's.
  size_t from = 0;
  if (head.compare(0, 12, std::string("\r\n\r\n\0\r\nQUIT\n", 12)) == 0 && head.size() >= 16)
    from = 16 + (static_cast<size_t>(static_cast<uint8_t>(head[14])) << 8 |
                 static_cast<uint8_t>(head[15]));
  for (size_t at = head.find('\n', from); at != std::string::npos && at + 1 < head.size();) {
    size_t lf = head.find('\n', at + 1);
    std::string line = head.substr(at + 1, (lf == std::string::npos ? head.size() : lf) - at - 1);
    at = lf;
    if (line.empty() || line == "\r") break;  // the head's end: trailers frame nothing
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool te = name == "transfer-encoding";
    if (te) coded = true;
    if (!te && name != "content-length") continue;
    for (size_t e = colon + 1; e <= line.size();) {
      size_t comma = std::min(line.find(',', e), line.size());
      size_t b = line.find_first_not_of(" \t\r", e);
      if (b < comma) {
        std::string v = line.substr(b, line.find_last_not_of(" \t\r", comma - 1) + 1 - b);
        for (char& c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        (te ? codings : lengths).push_back(v);
      }
      e = comma + 1;
    }
  }
  for (const std::string& l : lengths)
    if (l != lengths[0]) return " (Content-Length values differ)";
  if (how.compare(0, 8, "chunked ") == 0 && (codings.empty() || codings.back() != "chunked"))
    return codings.empty() || codings.back().compare(0, 7, "chunked") != 0
               ? " (Transfer-Encoding's last coding is not chunked)"
               : " (chunked with parameters)";
  if (how.compare(0, 8, "chunked ") != 0 && coded) return " (Transfer-Encoding empty)";
  return "";
}

// The answers one after another; true if the last one refused.
bool answers(const std::string& out, std::string* said) {
  size_t at = 0;
  bool refused = false;
  while (at < out.size()) {
    size_t end = out.find("\r\n\r\n", at);
    if (end == std::string::npos) abort();
    std::string head = out.substr(at, end + 2 - at);
    at = end + 4;
    int status = atoi(head.c_str() + 9);
    if (status == 100) continue;
    size_t length = strtoul(field(head, "Content-Length").c_str(), nullptr, 10);
    // A HEAD's answer has no body. Any other 200's body starts with a
    // request line or a PROXY header, never with an answer's "HTTP/".
    bool bodiless = status == 200 && out.compare(at, 5, "HTTP/") == 0;
    std::string body = bodiless ? "" : out.substr(at, length);
    at += body.size();
    if (!said->empty()) *said += "; ";
    if (status == 200) {
      // The framing alone: a chunked body's size lines, after it, are
      // en's to show and no parser's to decide.
      std::string how = field(head, "En-Request-Body");
      how = how.substr(0, how.find(';'));
      *said += how;
      *said += marks(how, body);
    } else {
      // The body's first line: "400 Bad Request: why".
      size_t why = body.find(": ");
      *said += "refused " + std::to_string(status) + " " +
               body.substr(why + 2, body.find('\n') - why - 2);
      refused = true;
    }
  }
  return refused;
}

std::string decide(const std::string& bytes) {
  Fed r = feed(bytes);
  std::string said;
  bool refused = answers(r.out, &said);
  const char* end = r.verdict == BAD        ? "refused - closed without an answer"
                    : r.verdict == DONE     ? (refused ? nullptr : "close")
                    : r.stage == STAGE_IDLE ? "open"
                                            : "more";
  if (!end) return said;
  if (!said.empty()) said += "; ";
  said += end;
  // en judges a head whole at its empty line, so a head cut short says
  // nothing yet: ended there, would it be refused?
  if (r.verdict == GO_ON && r.stage == STAGE_HEAD) {
    std::string ended;
    Fed e = feed(bytes + (bytes.back() == '\r' ? "\n\r\n" : "\r\n\r\n"));
    answers(e.out, &ended);
    size_t last = ended.rfind("refused ");
    if (last != std::string::npos && ended.find("; ", last) == std::string::npos)
      said += " (" + ended.substr(last) + " at the head's end)";
  }
  return said;
}

}  // namespace

// fuzz/h2-decide.cpp's decision, "" where en did not take the bytes as
// HTTP/2, and fuzz/ws-decide.cpp's, "" where they are no WebSocket
// handshake.
std::string h2_decide(const std::string& bytes);
std::string ws_decide(const std::string& bytes);

int main(int argc, char** argv) {
  bool h2 = argc > 1 && strcmp(argv[1], "--h2") == 0;
  bool ws = argc > 1 && strcmp(argv[1], "--ws") == 0;
  if (argc < 2 + (h2 || ws)) {
    fputs("usage: en_decide [--h2|--ws] FILE...\n", stderr);
    return 2;
  }
  for (int i = 1 + (h2 || ws); i < argc; ++i) {
    FILE* f = fopen(argv[i], "rb");
    if (!f) {
      perror(argv[i]);
      return 1;
    }
    std::string bytes;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    fclose(f);
    if (h2 || ws) {
      std::string said = h2 ? h2_decide(bytes) : ws_decide(bytes);
      if (!said.empty()) printf("%s\t%s\n", argv[i], said.c_str());
      continue;
    }
    // A fuzz run's inputs are of every protocol: HTTP's start with a
    // method's first letter, or with CR (an empty line before the request
    // line, or a PROXY header of version 2).
    if (bytes.empty() || ((bytes[0] < 'A' || bytes[0] > 'Z') && bytes[0] != '\r')) continue;
    printf("%s\t%s\n", argv[i], decide(bytes).c_str());
  }
  return 0;
}
