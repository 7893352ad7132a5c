// FastCGI 1.0 as a responder: records in, records out, up to
// max_requests open at once on one connection.

#include <string.h>

#include "gateway.h"

namespace {

enum : uint8_t {
  BEGIN_REQUEST = 1,
  ABORT_REQUEST = 2,
  END_REQUEST = 3,
  PARAMS = 4,
  STDIN = 5,
  GET_VALUES = 9,
  GET_VALUES_RESULT = 10,
  UNKNOWN_TYPE = 11,
};
enum : uint8_t { REQUEST_COMPLETE = 0, OVERLOADED = 2, UNKNOWN_ROLE = 3 };
constexpr unsigned RESPONDER = 1;
constexpr uint8_t KEEP_CONN = 1;

// A name-value pair stream, read a byte at a time where a length is cut
// across records.
struct Pairs {
  uint8_t step;  // 0 name length, 1 value length, 2 name, 3 value
  uint8_t have;  // bytes of a 4-byte length read so far
  uint32_t len;  // the length being read
  uint32_t name_len, value_len, left;
};

struct Request {
  int64_t begun;
  uint16_t id;
  bool keep;
  bool params_done, stdin_done;
  uint32_t params_bytes;
  Pairs pairs;
  Listing listing;
};

}  // namespace

struct Fcgi {
  uint8_t head[8];
  uint8_t have;    // header bytes read
  bool in_record;  // header read, content or padding to come
  uint8_t type;
  uint16_t id;
  uint16_t content_len;
  uint32_t content_left;
  uint32_t pad_left;
  uint8_t begin[8];  // a BEGIN_REQUEST body as it arrives
  Buf values;        // a GET_VALUES body as it arrives
  Request* reqs[max_requests];
  unsigned nreqs;
  Request* spare;  // the last request's, for the next
  bool closing;    // a request without FCGI_KEEP_CONN has ended
  int64_t now;     // when the bytes being fed arrived
  int64_t record_begun;
};

Fcgi* fcgi_new() { return static_cast<Fcgi*>(held_alloc(sizeof(Fcgi))); }

Stage fcgi_stage(const Fcgi* f) {
  for (unsigned i = 0; i < f->nreqs; ++i)
    if (!f->reqs[i]->params_done) return STAGE_HEAD;
  if (f->nreqs > 0) return STAGE_BODY;
  return f->have > 0 || f->in_record ? STAGE_HEAD : STAGE_IDLE;
}

// The oldest request's start, or, before any, the record's under way.
int64_t fcgi_since(const Fcgi* f) {
  int64_t since = -1;
  for (unsigned i = 0; i < f->nreqs; ++i)
    if (since < 0 || f->reqs[i]->begun < since) since = f->reqs[i]->begun;
  if (since < 0 && fcgi_stage(f) != STAGE_IDLE) since = f->record_begun;
  return since;
}

static void drop_request(Fcgi* f, unsigned i) {
  listing_free(&f->reqs[i]->listing);
  if (f->spare) {
    held_free(f->reqs[i], sizeof(Request));
  } else {
    f->spare = f->reqs[i];
    *f->spare = Request{};
  }
  f->reqs[i] = f->reqs[--f->nreqs];
}

void fcgi_free(Fcgi* f) {
  if (!f) return;
  while (f->nreqs) drop_request(f, 0);
  held_free(f->spare, sizeof(Request));
  buf_free(&f->values);
  held_free(f, sizeof(Fcgi));
}

// A record of en's own, short enough to be built whole here, so that the
// output never holds half of one.
static bool record(Out* out, uint8_t type, uint16_t id, const void* p, size_t n) {
  uint8_t r[8 + 256] = {1,
                        type,
                        static_cast<uint8_t>(id >> 8),
                        static_cast<uint8_t>(id),
                        static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n),
                        0,
                        0};
  if (n > sizeof r - 8) return false;
  if (n) memcpy(r + 8, p, n);
  return out_add(out, r, 8 + n);
}

static void end_body(uint8_t body[16], uint16_t id, uint8_t status) {
  const uint8_t r[16] = {
      1, END_REQUEST, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 8, 0, 0, 0, 0, 0,
      0, status};
  memcpy(body, r, sizeof r);
}

// Refusals and aborts among them, which may take from the reserve.
static bool end_request(Out* out, uint16_t id, uint8_t status) {
  uint8_t r[16];
  end_body(r, id, status);
  return out_add_urgent(out, r, sizeof r);
}

static Request* find(Fcgi* f, uint16_t id, unsigned* at) {
  for (unsigned i = 0; i < f->nreqs; ++i)
    if (f->reqs[i]->id == id) {
      if (at) *at = i;
      return f->reqs[i];
    }
  return nullptr;
}

// Reads one length, 1 byte below 128, else 4 with the top bit cleared;
// false while it is incomplete.
static bool read_length(Pairs* s, const uint8_t** p, const uint8_t* end) {
  while (*p < end) {
    uint8_t c = *(*p)++;
    if (s->have == 0 && !(c & 0x80)) {
      s->len = c;
      return true;
    }
    s->len = (s->have == 0 ? (c & 0x7fu) : (s->len << 8 | c));
    if (++s->have == 4) {
      s->have = 0;
      return true;
    }
  }
  return false;
}

// A pair whole from p on, as nearly every pair is: its name and value.
static bool whole_pair(const uint8_t* p, const uint8_t* end, const uint8_t** name, uint32_t* n,
                       uint32_t* v) {
  Pairs s{};
  if (!read_length(&s, &p, end)) return false;
  *n = s.len;
  if (!read_length(&s, &p, end)) return false;
  *v = s.len;
  size_t left = static_cast<size_t>(end - p);
  *name = p;
  return *n <= left && *v <= left - *n;
}

static bool feed_pairs(Request* r, const uint8_t* p, size_t n) {
  Pairs* s = &r->pairs;
  Listing* l = &r->listing;
  const uint8_t* end = p + n;
  for (;;) {
    const uint8_t* name;
    uint32_t name_len, value_len;
    if (s->step == 0 && s->have == 0 && whole_pair(p, end, &name, &name_len, &value_len)) {
      if (!listing_pair(l, name, name_len, name + name_len, value_len)) return false;
      p = name + name_len + value_len;
      continue;
    }
    if (s->step == 2 && s->left == 0) {
      if (!listing_name_end(l)) return false;
      s->step = 3;
      s->left = s->value_len;
      continue;
    }
    if (s->step == 3 && s->left == 0) {
      if (!listing_value_end(l)) return false;
      s->step = 0;
      continue;
    }
    if (p == end) return true;
    if (s->step < 2) {
      if (!read_length(s, &p, end)) return true;
      if (s->step == 0) {
        s->name_len = s->len;
        s->step = 1;
      } else {
        s->value_len = s->len;
        s->step = 2;
        s->left = s->name_len;
      }
      continue;
    }
    size_t take = static_cast<size_t>(end - p) < s->left ? static_cast<size_t>(end - p) : s->left;
    if (!(s->step == 2 ? listing_name(l, p, take) : listing_value(l, p, take))) return false;
    p += take;
    s->left -= static_cast<uint32_t>(take);
  }
}

// The listing, its records' headers filled in, and the request's end.
static bool answer(Out* out, Request* r) {
  uint8_t end[16];
  end_body(end, r->id, REQUEST_COMPLETE);
  return listing_records_end(&r->listing, r->id, end) && out_take(out, &r->listing.text);
}

// A request has ended: one without FCGI_KEEP_CONN ends the connection,
// once no other request is open on it, so that a multiplexed one loses
// none of the others' answers.
static Verdict ended(Fcgi* f, bool keep) {
  if (!keep) f->closing = true;
  return f->closing && f->nreqs == 0 ? DONE : GO_ON;
}

// A request past a bound is refused alone: what it still sends is
// skipped as any unknown request's records are, and the others go on.
static Verdict refuse(Fcgi* f, uint16_t id, bool keep, uint8_t status, Out* out) {
  unsigned i;
  if (find(f, id, &i)) drop_request(f, i);
  if (!end_request(out, id, status)) return OVER;
  return ended(f, keep);
}

Verdict fcgi_shed(Fcgi* f, Out* out) {
  buf_free(&f->values);
  while (f->nreqs > 0) {
    uint16_t id = f->reqs[0]->id;
    drop_request(f, 0);
    if (!end_request(out, id, OVERLOADED)) return OVER;
  }
  return DONE;
}

// FCGI_GET_VALUES, answered with the names en knows of those asked, in
// the order asked, each once, so that the answer fits in one record; the
// values it was sent are ignored.
static bool get_values(Fcgi* f, Out* out) {
  struct Known {
    const char* name;
    unsigned value;
  };
  const Known known[] = {
      {"FCGI_MAX_CONNS", gateway_max_conns},
      // HAProxy, the server that asks, takes it for the requests it may
      // open on one connection, which is what en bounds.
      {"FCGI_MAX_REQS", max_requests},
      {"FCGI_MPXS_CONNS", 1},
  };
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f->values.data);
  const uint8_t* end = p + f->values.len;
  Buf body{};
  bool ok = true;
  constexpr size_t nknown = sizeof known / sizeof *known;
  bool told[nknown] = {};
  while (ok && p < end) {
    Pairs s{};
    ok = read_length(&s, &p, end);
    uint32_t name_len = s.len;
    ok = ok && read_length(&s, &p, end);
    uint32_t value_len = s.len;
    size_t left = static_cast<size_t>(end - p);
    ok = ok && name_len <= left && value_len <= left - name_len;
    for (size_t i = 0; i < nknown; ++i) {
      const Known& k = known[i];
      if (!ok || told[i] || strlen(k.name) != name_len || memcmp(k.name, p, name_len) != 0)
        continue;
      told[i] = true;
      char digits[16];
      size_t n = 0;
      for (unsigned v = k.value; n == 0 || v; v /= 10)
        digits[sizeof digits - ++n] = static_cast<char>('0' + v % 10);
      const uint8_t lens[2] = {static_cast<uint8_t>(name_len), static_cast<uint8_t>(n)};
      ok = buf_add(&body, lens, 2) && buf_add(&body, k.name, name_len) &&
           buf_add(&body, digits + sizeof digits - n, n);
    }
    if (ok) p += name_len + value_len;
  }
  ok = ok && record(out, GET_VALUES_RESULT, 0, body.data, body.len);
  buf_free(&body);
  return ok;
}

// A BEGIN_REQUEST body, complete.
static Verdict begin(Fcgi* f, Out* out) {
  if (find(f, f->id, nullptr)) return BAD;
  unsigned role = static_cast<unsigned>(f->begin[0]) << 8 | f->begin[1];
  bool keep = f->begin[2] & KEEP_CONN;
  if (role != RESPONDER) return refuse(f, f->id, keep, UNKNOWN_ROLE, out);
  Request* r = nullptr;
  if (f->nreqs < max_requests) {
    r = f->spare ? f->spare : static_cast<Request*>(held_alloc(sizeof(Request)));
    f->spare = nullptr;
  }
  if (!r) return refuse(f, f->id, keep, OVERLOADED, out);
  r->id = f->id;
  r->keep = keep;
  r->begun = f->now;
  f->reqs[f->nreqs++] = r;
  if (!listing_begin(&r->listing, FRAME_FCGI)) return refuse(f, f->id, keep, OVERLOADED, out);
  return GO_ON;
}

// Everything a record's header decides before its content.
static Verdict start_record(Fcgi* f, Out* out) {
  const uint8_t* h = f->head;
  if (h[0] != 1) return BAD;
  f->type = h[1];
  f->id = static_cast<uint16_t>(h[2] << 8 | h[3]);
  f->content_len = static_cast<uint16_t>(h[4] << 8 | h[5]);
  f->content_left = f->content_len;
  f->pad_left = h[6];
  f->in_record = true;
  if (f->id == 0) {
    if (f->type == GET_VALUES) return GO_ON;
    const uint8_t body[8] = {f->type, 0, 0, 0, 0, 0, 0, 0};
    return record(out, UNKNOWN_TYPE, 0, body, sizeof body) ? GO_ON : OVER;
  }
  if (f->type == BEGIN_REQUEST && f->content_len != 8) return BAD;
  if (f->type == ABORT_REQUEST) {
    unsigned i;
    Request* r = find(f, f->id, &i);
    if (!r) return GO_ON;
    bool keep = r->keep;
    drop_request(f, i);
    if (!end_request(out, f->id, REQUEST_COMPLETE)) return OVER;
    return ended(f, keep);
  }
  return GO_ON;
}

// Content bytes of the current record.
static Verdict content(Fcgi* f, const uint8_t* p, size_t n, Out* out) {
  if (f->id == 0) return f->type == GET_VALUES && !buf_add(&f->values, p, n) ? OVER : GO_ON;
  if (f->type == BEGIN_REQUEST) {
    memcpy(f->begin + (8 - f->content_left), p, n);
    return GO_ON;
  }
  if (f->type != PARAMS) return GO_ON;
  Request* r = find(f, f->id, nullptr);
  if (!r || r->params_done) return GO_ON;
  if (n > max_params - r->params_bytes || !feed_pairs(r, p, n))
    return refuse(f, r->id, r->keep, OVERLOADED, out);
  r->params_bytes += static_cast<uint32_t>(n);
  return GO_ON;
}

// The current record's content is all there.
static Verdict end_content(Fcgi* f, Out* out) {
  if (f->id == 0) {
    if (f->type != GET_VALUES) return GO_ON;
    bool ok = get_values(f, out);
    buf_free(&f->values);
    return ok ? GO_ON : OVER;
  }
  if (f->type == BEGIN_REQUEST) return begin(f, out);
  if (f->content_len != 0 || (f->type != PARAMS && f->type != STDIN)) return GO_ON;
  unsigned i;
  Request* r = find(f, f->id, &i);
  if (!r) return GO_ON;
  if (f->type == PARAMS) {
    // A stream that ends inside a pair leaves a pair unfinished.
    if (!r->params_done && (r->pairs.step != 0 || r->pairs.have != 0)) return BAD;
    r->params_done = true;
  } else {
    r->stdin_done = true;
  }
  if (!r->params_done || !r->stdin_done) return GO_ON;
  bool keep = r->keep;
  if (!answer(out, r)) return refuse(f, r->id, keep, OVERLOADED, out);
  drop_request(f, i);
  return ended(f, keep);
}

Verdict fcgi_feed(Fcgi* f, const uint8_t* p, size_t n, Out* out, int64_t now, size_t* took) {
  const uint8_t* end = p + n;
  f->now = now;
  for (;;) {
    if (!f->in_record) {
      if (p == end) return GO_ON;
      // Records wait for the peer to read the answers before them.
      if (f->have == 0 && out->unsent > max_unsent) {
        *took = n - static_cast<size_t>(end - p);
        return GO_ON;
      }
      if (f->have == 0) f->record_begun = now;
      size_t take =
          static_cast<size_t>(end - p) < 8u - f->have ? static_cast<size_t>(end - p) : 8u - f->have;
      memcpy(f->head + f->have, p, take);
      p += take;
      f->have = static_cast<uint8_t>(f->have + take);
      if (f->have < 8) return GO_ON;
      f->have = 0;
      Verdict v = start_record(f, out);
      if (v != GO_ON) return v;
      if (f->content_left == 0) {
        v = end_content(f, out);
        if (v != GO_ON) return v;
      }
    }
    if (f->content_left > 0) {
      if (p == end) return GO_ON;
      size_t take = static_cast<size_t>(end - p) < f->content_left ? static_cast<size_t>(end - p)
                                                                   : f->content_left;
      Verdict v = content(f, p, take, out);
      if (v != GO_ON) return v;
      p += take;
      f->content_left -= static_cast<uint32_t>(take);
      if (f->content_left == 0) {
        v = end_content(f, out);
        if (v != GO_ON) return v;
      }
    }
    if (f->content_left == 0) {
      size_t take =
          static_cast<size_t>(end - p) < f->pad_left ? static_cast<size_t>(end - p) : f->pad_left;
      p += take;
      f->pad_left -= static_cast<uint32_t>(take);
      if (f->pad_left == 0)
        f->in_record = false;
      else
        return GO_ON;
    }
  }
}
