// en's decision on each file's bytes as one WebSocket connection, in the
// words that fuzz/frames-compare.sh sets beside wsproto's (fuzz/ws-decide.py):
// the handshake's status, with the accept and the subprotocol chosen
// where it is 101 and why where it is refused (the answer body's first
// line); then for each message echoed its opcode and length ("text N",
// "binary N"), each pong ("pong N"), and how it ended: "close CODE (why)",
// "close" for one with no code, or "open". The bytes go to the parsers
// whole, as the fuzz target's first run gives them, and the output is
// read back as a client would: the 101's head, then frames, of which the
// first (the handshake shown) and each message's description are passed
// over.

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "../src/gateway.h"

// fuzz/h2-decide.cpp's.
std::string feed_whole(const std::string& bytes, Verdict* v);
std::string refusal_why(const std::string& body);

namespace {

std::string field(const std::string& head, const char* name) {
  size_t n = strlen(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
    if (strncasecmp(head.c_str() + at + 2, name, n) == 0 && head.compare(at + 2 + n, 2, ": ") == 0)
      return head.substr(at + 4 + n, head.find("\r\n", at + 2) - at - 4 - n);
  return "";
}

struct Frame {
  uint8_t op;
  std::string payload;
};

// A server frame, unmasked and whole, from `at`; false at the end.
bool next(const std::string& out, size_t* at, Frame* f) {
  if (*at == out.size()) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(out.data()) + *at;
  size_t left = out.size() - *at;
  if (left < 2) abort();
  uint64_t n = p[1] & 127;
  size_t k = 2;
  if (n == 126 && left >= 4) {
    n = static_cast<uint64_t>(p[2]) << 8 | p[3];
    k = 4;
  } else if (n == 127 && left >= 10) {
    n = 0;
    for (int i = 0; i < 8; ++i) n = n << 8 | p[2 + i];
    k = 10;
  }
  if ((p[1] & 127) >= 126 && k == 2) abort();
  if (p[1] & 0x80 || left - k < n) abort();
  f->op = p[0] & 15;
  f->payload = out.substr(*at + k, static_cast<size_t>(n));
  *at += k + static_cast<size_t>(n);
  return true;
}

// A close reason among the words: one part, one line.
std::string plain(std::string s) {
  for (char& c : s)
    if (c == ';' || c == '\t' || c == '\n' || c == '\r') c = '?';
  return s;
}

std::string decide(const std::string& bytes) {
  Verdict v;
  std::string out = feed_whole(bytes, &v);
  if (out.empty()) return v == GO_ON ? "more" : "closed without an answer";
  size_t end = out.find("\r\n\r\n");
  if (out.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) abort();
  std::string head = out.substr(0, end + 2);
  std::string status = out.substr(9, 3);
  if (status != "101") {
    if (status == "200") return status;
    return status + " (" + refusal_why(out.substr(end + 4)) + ")";
  }
  std::string said = "101 " + field(head, "Sec-WebSocket-Accept");
  std::string protocol = field(head, "Sec-WebSocket-Protocol");
  if (!protocol.empty()) said += " protocol " + protocol;
  size_t at = end + 4;
  Frame f;
  if (!next(out, &at, &f) || (f.op != 1 && f.op != 2)) abort();
  for (;;) {
    if (!next(out, &at, &f)) return said + (v == GO_ON ? "; open" : "; closed without a close");
    if (f.op == 10) {
      said += "; pong " + std::to_string(f.payload.size());
    } else if (f.op == 8) {
      if (f.payload.size() < 2) return said + "; close";
      unsigned code = static_cast<unsigned>(static_cast<uint8_t>(f.payload[0])) << 8 |
                      static_cast<uint8_t>(f.payload[1]);
      said += "; close " + std::to_string(code);
      if (f.payload.size() > 2) said += " (" + plain(f.payload.substr(2)) + ")";
      return said;
    } else {
      // How the message came, then the message.
      if (f.op != 1 || !next(out, &at, &f)) abort();
      said += (f.op == 1 ? "; text " : f.op == 2 ? "; binary " : "; opcode ") +
              std::to_string(f.payload.size());
    }
  }
}

// A WebSocket handshake's: an HTTP/1 head with an Upgrade field that
// names websocket, after a PROXY header where one comes. en tells HTTP
// by its first byte, a method's first letter or CR.
bool is_ws(const std::string& bytes) {
  size_t head = bytes.find("\r\n\r\n");
  if (head == std::string::npos || ((bytes[0] < 'A' || bytes[0] > 'Z') && bytes[0] != '\r'))
    return false;
  for (size_t line = bytes.find("\r\n"); line < head; line = bytes.find("\r\n", line + 2)) {
    if (strncasecmp(bytes.c_str() + line + 2, "upgrade:", 8) != 0) continue;
    std::string value = bytes.substr(line + 10, bytes.find("\r\n", line + 2) - line - 10);
    for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (value.find("websocket") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string ws_decide(const std::string& bytes) { return is_ws(bytes) ? decide(bytes) : ""; }
