// en's decision on each file's bytes as one HTTP/2 connection, in the
// words that fuzz/frames-compare.sh sets beside h2's (fuzz/h2-decide.py): for
// each stream that en answered or reset, by its id, "ID STATUS", "ID
// reset CODE" or both, and with why where it refused (the answer body's
// first line); then how
// the connection ended: "goaway CODE last ID (why)", or "open". The bytes
// go to the parsers whole, as the fuzz target's first run gives them, and
// the output is read back as a client would: frames, their header blocks
// through en's own HPACK decoder, after the 101 of an upgrade.
//
//   en_h2_decide FILE...   # a line for each that en took as HTTP/2: FILE, a tab, the decision

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <string>

#include "../src/gateway.h"
#include "../src/hpack.h"

namespace {

const char* const code_name[] = {"NO_ERROR",          "PROTOCOL_ERROR",     "INTERNAL_ERROR",
                                 "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",  "STREAM_CLOSED",
                                 "FRAME_SIZE_ERROR",  "REFUSED_STREAM",     "CANCEL",
                                 "COMPRESSION_ERROR", "CONNECT_ERROR",      "ENHANCE_YOUR_CALM",
                                 "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};

std::string code(uint32_t c) {
  if (c < sizeof code_name / sizeof *code_name) return code_name[c];
  return "code " + std::to_string(c);
}

uint32_t be32(const std::string& s, size_t at) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// All that en wrote, read off as the peer reads it, so that no bound on
// the unsent stops it taking the rest.
std::string feed_whole(const std::string& bytes, Verdict* v) {
  Session s{};
  Out out{};
  std::string said;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t left = bytes.size();
  do {
    size_t took = 0;
    *v = session_feed(&s, p, left, &out, 0, &took);
    p += took;
    left -= took;
    struct iovec iov[out_pieces];
    unsigned n = out_iov(&out, iov, out_pieces);
    size_t sent = 0;
    for (unsigned i = 0; i < n; ++i) {
      said.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
      sent += iov[i].iov_len;
    }
    out_sent(&out, sent);
    if (*v == GO_ON && left && !took && !sent) abort();
  } while (*v == GO_ON && left);
  session_free(&s);
  out_free(&out);
  return said;
}

// The first line of a refusal's body says why: "400 Bad Request: why".
std::string refusal_why(const std::string& body) {
  size_t at = body.find(": ");
  size_t lf = body.find('\n');
  if (at == std::string::npos || lf == std::string::npos || at > lf) return body.substr(0, lf);
  return body.substr(at + 2, lf - at - 2);
}

namespace {

struct Answer {
  int status = 0;
  std::string body;
  std::string reset;
};

std::string decide(const std::string& bytes) {
  Verdict v;
  std::string out = feed_whole(bytes, &v);
  size_t at = 0;
  if (out.compare(0, 9, "HTTP/1.1 ") == 0) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) abort();
    // Answered as HTTP/1: h2 has nothing to say of it.
    if (out.compare(9, 3, "101") != 0) return "";
    at = end + 4;
  }
  Hpack hpack;
  hpack_init(&hpack, hpack_table_most);
  std::map<uint32_t, Answer> streams;
  std::string end = v == GO_ON ? "open" : "closed without GOAWAY";
  while (at < out.size()) {
    if (out.size() - at < 9) abort();
    size_t len = static_cast<size_t>(static_cast<uint8_t>(out[at])) << 16 |
                 static_cast<size_t>(static_cast<uint8_t>(out[at + 1])) << 8 |
                 static_cast<uint8_t>(out[at + 2]);
    uint8_t type = static_cast<uint8_t>(out[at + 3]);
    uint32_t id = be32(out, at + 5) & 0x7fffffff;
    std::string payload = out.substr(at + 9, len);
    if (payload.size() != len) abort();
    at += 9 + len;
    if (type == 0) {
      streams[id].body += payload;
    } else if (type == 1) {
      // en sends no padding, priority or CONTINUATION.
      HpackBlock b;
      hpack_block(&b, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 1 << 20,
                  nullptr, nullptr);
      Buf fields{};
      for (;;) {
        HpackField f;
        HpackStep step = hpack_next(&hpack, &b, &fields, &f);
        if (step == HPACK_END) break;
        if (step != HPACK_FIELD) abort();
        if (f.kind != HPACK_SIZE_UPDATE && f.name_len == 7 &&
            memcmp(fields.data + f.name_at, ":status", 7) == 0)
          streams[id].status = atoi(std::string(fields.data + f.value_at, f.value_len).c_str());
      }
      buf_free(&fields);
    } else if (type == 3) {
      if (streams[id].reset.empty()) streams[id].reset = code(be32(payload, 0));
    } else if (type == 7) {
      end = "goaway " + code(be32(payload, 4)) + " last " +
            std::to_string(be32(payload, 0) & 0x7fffffff);
      if (payload.size() > 8) end += " (" + payload.substr(8) + ")";
    }
  }
  std::string said;
  for (const auto& [id, a] : streams) {
    if (!a.status && a.reset.empty()) continue;
    said += std::to_string(id);
    if (a.status) said += " " + std::to_string(a.status);
    if (!a.reset.empty()) said += " reset " + a.reset;
    if (a.status && a.status != 200) said += " (" + refusal_why(a.body) + ")";
    said += "; ";
  }
  return said + end;
}

// HTTP/2's: the preface first, after a PROXY header where one comes, or
// an HTTP/1.1 request that asks to upgrade to h2c.
bool is_h2(const std::string& bytes) {
  const char preface[] = "PRI * HTTP/2.0\r\n";
  size_t at = 0;
  if (bytes.compare(0, 6, "PROXY ") == 0) {
    at = bytes.find('\n');
    at = at == std::string::npos ? bytes.size() : at + 1;
  } else if (bytes.compare(0, 12, std::string("\r\n\r\n\0\r\nQUIT\n", 12)) == 0 && bytes.size() >= 16) {
    at = 16 + (static_cast<size_t>(static_cast<uint8_t>(bytes[14])) << 8 |
               static_cast<uint8_t>(bytes[15]));
  }
  if (at > bytes.size()) return false;
  if (bytes.compare(at, sizeof preface - 1, preface) == 0) return true;
  size_t head = bytes.find("\r\n\r\n", at);
  if (head == std::string::npos) return false;
  for (size_t line = bytes.find("\r\n", at); line < head; line = bytes.find("\r\n", line + 2))
    if (strncasecmp(bytes.c_str() + line + 2, "upgrade: h2c\r\n", 14) == 0) return true;
  return false;
}

}  // namespace

std::string h2_decide(const std::string& bytes) { return is_h2(bytes) ? decide(bytes) : ""; }
