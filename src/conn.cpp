// The connection around each HTTP answer, in fields of en's own so that
// the body stays exactly what came: who is on the other end, which
// connection of which copy it is, what its PROXY header said; and, when
// asked for at start, what lets a page on another origin read the answer.
// Every value here may hold what a peer sent, so each is made printable
// and bounded before it goes in a field.

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "gateway.h"

bool gateway_cors;

namespace {

// En-Proxy's most, which a PROXY header of version 2 (up to 64 KiB of
// extensions) would pass many times over once escaped.
constexpr size_t proxy_most = 4096;
// The CORS fields echo what was asked, within reason.
constexpr size_t origin_most = 512;
constexpr size_t asked_most = 1024;

bool add(Buf* b, const char* s) { return buf_add(b, s, strlen(s)); }

bool hex_add(Buf* b, const uint8_t* p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    char two[2] = {hex[p[i] >> 4], hex[p[i] & 15]};
    if (!buf_add(b, two, 2)) return false;
  }
  return true;
}

uint32_t be(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

const char* tlv_name(uint8_t type) {
  switch (type) {
    case 0x01:
      return "ALPN";
    case 0x02:
      return "AUTHORITY";
    case 0x03:
      return "CRC32C";
    case 0x04:
      return "NOOP";
    case 0x05:
      return "UNIQUE_ID";
    case 0x20:
      return "SSL";
    case 0x21:
      return "VERSION";
    case 0x22:
      return "CN";
    case 0x23:
      return "CIPHER";
    case 0x24:
      return "SIG_ALG";
    case 0x25:
      return "KEY_ALG";
    case 0x30:
      return "NETNS";
    case 0xe0:
      return "GCP";
    case 0xea:
      return "AWS";
    case 0xee:
      return "AZURE";
    default:
      return nullptr;
  }
}

// A TLV's value: text for those that are text, a number or hex for the
// rest, and SSL's flags and its own TLVs within.
bool tlv_value(Buf* b, uint8_t type, const uint8_t* v, size_t n);

// TLVs from p to p + n, each " NAME=value"; one whose length runs past
// what is left is named and ends the list.
bool tlvs(Buf* b, const uint8_t* p, size_t n) {
  bool ok = true;
  while (ok && n > 0) {
    uint8_t type = p[0];
    const char* name = tlv_name(type);
    char unknown[8];
    snprintf(unknown, sizeof unknown, "0x%02x", type);
    if (!name) name = unknown;
    if (n < 3) return buf_printf(b, " %s: %zu bytes, too few for a TLV", name, n);
    size_t len = be(p + 1, 2);
    if (len > n - 3)
      return buf_printf(b, " %s: length %zu past what is left (%zu)", name, len, n - 3);
    ok = buf_printf(b, " %s=", name) && tlv_value(b, type, p + 3, len);
    p += 3 + len;
    n -= 3 + len;
  }
  return ok;
}

bool tlv_value(Buf* b, uint8_t type, const uint8_t* v, size_t n) {
  switch (type) {
    case 0x01:
    case 0x02:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x30:
      return escape_add(b, v, n, ' ');
    case 0x03:
      return n == 4 ? buf_printf(b, "0x%08x", be(v, 4)) : hex_add(b, v, n);
    case 0x04:
      return buf_printf(b, "(%zu bytes)", n);
    case 0x20: {
      if (n < 5) return add(b, "(too short: ") && hex_add(b, v, n) && add(b, ")");
      uint8_t c = v[0];
      return buf_printf(b, "client=0x%02x%s%s%s verify=%u {", c, c & 1 ? ",SSL" : "",
                        c & 2 ? ",CERT_CONN" : "", c & 4 ? ",CERT_SESS" : "", be(v + 1, 4)) &&
             tlvs(b, v + 5, n - 5) && add(b, " }");
    }
    case 0xea:
      // The AWS VPC endpoint's id, by its subtype 0x01.
      if (n >= 1 && v[0] == 0x01) return add(b, "VPCE_ID:") && escape_add(b, v + 1, n - 1, ' ');
      return hex_add(b, v, n);
    case 0xee:
      // Azure's private endpoint LinkID, by its subtype 0x01: 32 bits, little-endian.
      if (n == 5 && v[0] == 0x01)
        return buf_printf(b, "LINKID:%u",
                          static_cast<uint32_t>(v[1] | v[2] << 8 | v[3] << 16) |
                              static_cast<uint32_t>(v[4]) << 24);
      return hex_add(b, v, n);
    case 0xe0:
      // Google Cloud's Private Service Connect id: 64 bits, big-endian.
      if (n == 8)
        return buf_printf(b, "PSC_ID:%llu",
                          static_cast<unsigned long long>(be(v, 4)) << 32 | be(v + 4, 4));
      return hex_add(b, v, n);
    default:
      return hex_add(b, v, n);
  }
}

bool address(Buf* b, int family, const uint8_t* a, const uint8_t* port) {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, a, text, sizeof text)) return false;
  return family == AF_INET6 ? buf_printf(b, "[%s]:%u", text, be(port, 2))
                            : buf_printf(b, "%s:%u", text, be(port, 2));
}

// Version 2: "v2", the command, family and transport, the addresses,
// then the TLVs.
bool v2_describe(Buf* b, const uint8_t* p, size_t n) {
  static const char* const families[] = {"UNSPEC", "INET", "INET6", "UNIX"};
  static const char* const transports[] = {"UNSPEC", "STREAM", "DGRAM"};
  uint8_t fam = p[13] >> 4, tr = p[13] & 15;
  bool ok = buf_printf(b, "v2 %s ", p[12] & 15 ? "PROXY" : "LOCAL");
  ok = ok && (fam < 4 ? add(b, families[fam]) : buf_printf(b, "family 0x%x", fam)) && add(b, " ") &&
       (tr < 3 ? add(b, transports[tr]) : buf_printf(b, "transport 0x%x", tr));
  const uint8_t* a = p + 16;
  size_t left = n - 16;
  size_t need = fam == 1 ? 12 : fam == 2 ? 36 : fam == 3 ? 216 : 0;
  if (left < need)
    return ok && buf_printf(b, "; addresses need %zu bytes, %zu came", need, left) && tlvs(b, a, 0);
  if (fam == 1 || fam == 2) {
    int af = fam == 1 ? AF_INET : AF_INET6;
    size_t len = fam == 1 ? 4 : 16;
    ok = ok && add(b, " ") && address(b, af, a, a + 2 * len) && add(b, " -> ") &&
         address(b, af, a + len, a + 2 * len + 2);
  } else if (fam == 3) {
    ok = ok && add(b, " ") &&
         escape_add(b, a, strnlen(reinterpret_cast<const char*>(a), 108), ' ') && add(b, " -> ") &&
         escape_add(b, a + 108, strnlen(reinterpret_cast<const char*>(a) + 108, 108), ' ');
  }
  return ok && (left == need || add(b, ";")) && tlvs(b, a + need, left - need);
}

}  // namespace

bool escape_add(Buf* to, const void* p, size_t n, char also) {
  static const char hex[] = "0123456789abcdef";
  const uint8_t* s = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = s[i];
    bool plain = c >= 0x20 && c < 0x7f && c != '\\' && c != static_cast<uint8_t>(also);
    char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
    if (!(plain ? buf_add(to, &c, 1) : buf_add(to, e, 4))) return false;
  }
  return true;
}

bool proxy_describe(Buf* to, const uint8_t* p, size_t n) {
  Buf b{};
  bool ok =
      n >= 16 && p[0] == '\r' ? v2_describe(&b, p, n) : escape_add(&b, p, n >= 2 ? n - 2 : n, 0);
  if (ok && b.len > proxy_most) {
    b.len = proxy_most;
    // Never half an escape.
    for (size_t i = b.len > 3 ? b.len - 3 : 0; i < b.len; ++i)
      if (b.data[i] == '\\') b.len = i;
    ok = buf_printf(&b, " ... cut at %zu bytes", b.len);
  }
  ok = ok && buf_add(to, b.data, b.len);
  buf_free(&b);
  return ok;
}

namespace {

// A port as version 1 writes one: 0 to 65535, without a sign or a
// leading zero.
bool is_port(const char* p, size_t n) {
  if (n == 0 || n > 5 || (p[0] == '0' && n > 1)) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(p[i] - '0');
  }
  return v <= 65535;
}

bool is_address(int family, const char* p, size_t n) {
  char text[INET6_ADDRSTRLEN];
  if (n == 0 || n >= sizeof text) return false;
  memcpy(text, p, n);
  text[n] = 0;
  uint8_t a[16];
  return inet_pton(family, text, a) == 1;
}

}  // namespace

const char* proxy_v1_fault(const char* text, size_t n) {
  if (n >= 7 && memcmp(text, "UNKNOWN", 7) == 0) return nullptr;
  int family = memcmp(text, "TCP4", 4) == 0 ? AF_INET : AF_INET6;
  const char* word[4];
  size_t len[4];
  const char* p = text + 5;
  const char* end = text + n;
  for (int k = 0; k < 4; ++k) {
    const char* sp = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(end - p)));
    if ((sp == nullptr) != (k == 3))
      return "a PROXY header without its four fields, one space apart";
    word[k] = p;
    len[k] = static_cast<size_t>((sp ? sp : end) - p);
    p = sp ? sp + 1 : end;
  }
  for (int k = 0; k < 2; ++k)
    if (!is_address(family, word[k], len[k]))
      return family == AF_INET ? "a PROXY header for TCP4 with an address that is not IPv4's"
                               : "a PROXY header for TCP6 with an address that is not IPv6's";
  for (int k = 2; k < 4; ++k)
    if (!is_port(word[k], len[k])) return "a PROXY header with a port that is not 0 to 65535";
  return nullptr;
}

size_t peer_lines(char* to, const Peer* p, uint64_t request) {
  int n = snprintf(to, peer_lines_most, "En-Peer: %s\r\nEn-Connection: %s; request %llu\r\n",
                   p->addr, p->id, static_cast<unsigned long long>(request));
  return n > 0 && static_cast<size_t>(n) < peer_lines_most ? static_cast<size_t>(n) : 0;
}

bool peer_fields(Buf* to, const Peer* p, uint64_t request) {
  char lines[peer_lines_most];
  bool ok = buf_add(to, lines, peer_lines(lines, p, request));
  if (ok && p->proxy.len)
    ok = add(to, "En-Proxy: ") && buf_add(to, p->proxy.data, p->proxy.len) && add(to, "\r\n");
  return ok;
}

namespace {

bool is_tchar(uint8_t c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         (c != 0 && strchr("!#$%&'*+-.^_`|~", c));
}

bool same_name(const char* p, size_t n, const char* name) {
  if (strlen(name) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if ((p[i] | 0x20) != name[i]) return false;
  return true;
}

// scheme "://" host [ ":" port ], as a browser sends it: an IP literal in
// brackets or a registered name, and no path, query or user.
bool is_origin(const char* p, size_t n) {
  if (n > origin_most) return false;
  const char* end = p + n;
  const char* s = p;
  while (s < end && (((*s | 0x20) >= 'a' && (*s | 0x20) <= 'z') ||
                     (s > p && ((*s >= '0' && *s <= '9') || *s == '+' || *s == '-' || *s == '.'))))
    ++s;
  if (s == p || end - s < 4 || memcmp(s, "://", 3) != 0) return false;
  const char* h = s + 3;
  if (*h == '[') {
    while (h < end && *h != ']') {
      if (!((*h >= '0' && *h <= '9') || ((*h | 0x20) >= 'a' && (*h | 0x20) <= 'f') || *h == ':' ||
            *h == '.' || *h == '['))
        return false;
      ++h;
    }
    if (h == end) return false;
    ++h;
  } else {
    const char* start = h;
    while (h < end && *h != ':') {
      if (!((*h >= '0' && *h <= '9') || ((*h | 0x20) >= 'a' && (*h | 0x20) <= 'z') || *h == '-' ||
            *h == '.' || *h == '_'))
        return false;
      ++h;
    }
    if (h == start) return false;
  }
  if (h == end) return true;
  if (*h != ':' || end - h < 2 || end - h > 6) return false;
  for (++h; h < end; ++h)
    if (*h < '0' || *h > '9') return false;
  return true;
}

bool is_token(const char* p, size_t n) {
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; ++i)
    if (!is_tchar(static_cast<uint8_t>(p[i]))) return false;
  return true;
}

// A list of tokens, as Access-Control-Request-Headers is: written back
// comma-separated, or false where it holds anything else.
bool token_list(Buf* to, const char* p, size_t n) {
  if (n > asked_most) return false;
  const char* end = p + n;
  bool first = true;
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
    const char* s = p;
    while (p < end && is_tchar(static_cast<uint8_t>(*p))) ++p;
    if (p == s) return p == end;
    if (!(first || add(to, ", ")) || !buf_add(to, s, static_cast<size_t>(p - s))) return false;
    first = false;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p != ',') return false;
  }
  return true;
}

struct Asked {
  const char* v[4];  // :method or the request line's, Origin, and the two a preflight asks
  size_t n[4];
  int times[4];
};

// The value of a "name: value" line, its whitespace cut.
void pick(Asked* a, int k, const char* v, const char* end) {
  while (v < end && (*v == ' ' || *v == '\t')) ++v;
  while (end > v && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
  a->v[k] = v;
  a->n[k] = static_cast<size_t>(end - v);
  ++a->times[k];
}

}  // namespace

bool cors_fields(Buf* to, const char* head, size_t n) {
  if (!gateway_cors) return true;
  Asked a{};
  const char* end = head + n;
  for (const char* p = head; p < end;) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf ? lf : end;
    if (p == head && *p != ':') {
      // The request line: its method.
      const char* sp = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(stop - p)));
      if (sp) pick(&a, 0, p, sp);
    } else {
      const char* c = static_cast<const char*>(
          memchr(p + (*p == ':'), ':', static_cast<size_t>(stop - p - (*p == ':'))));
      size_t nn = c ? static_cast<size_t>(c - p) : 0;
      int k = same_name(p, nn, ":method")                          ? 0
              : same_name(p, nn, "origin")                         ? 1
              : same_name(p, nn, "access-control-request-method")  ? 2
              : same_name(p, nn, "access-control-request-headers") ? 3
                                                                   : -1;
      if (k >= 0) pick(&a, k, c + 1, stop);
    }
    p = lf ? lf + 1 : end;
  }
  // One Origin, and a valid one, or none of it: a page is never let read
  // an answer for an origin en cannot name exactly.
  if (a.times[1] != 1 || !is_origin(a.v[1], a.n[1])) return true;
  bool ok = add(to, "Access-Control-Allow-Origin: ") && buf_add(to, a.v[1], a.n[1]) &&
            add(to,
                "\r\nVary: Origin\r\nAccess-Control-Expose-Headers: En-Request-Body, "
                "En-Peer, En-Connection, En-Proxy\r\n");
  bool preflight = a.times[0] == 1 && a.n[0] == 7 && memcmp(a.v[0], "OPTIONS", 7) == 0 &&
                   a.times[2] == 1 && is_token(a.v[2], a.n[2]);
  if (!ok || !preflight) return ok;
  ok = add(to, "Access-Control-Allow-Methods: ") && buf_add(to, a.v[2], a.n[2]) && add(to, "\r\n");
  if (ok && a.times[3] == 1) {
    size_t at = to->len;
    ok = add(to, "Access-Control-Allow-Headers: ");
    size_t list = to->len;
    if (ok && token_list(to, a.v[3], a.n[3]) && to->len > list)
      ok = add(to, "\r\n");
    else
      to->len = at;
  }
  return ok;
}
