// The answer all three protocols give: the same bytes as the CGI listing,
// so that scripts/inspect and the comparison page read it unchanged.

#include <string.h>

#include "gateway.h"

static const char header[] = "Content-Type: text/plain\n\n";
constexpr size_t record_most = 65535;

// FastCGI's listing keeps room for a record's header before every 65,535
// bytes of it, so that its answer is the listing itself, never a copy.
static bool add(Listing* l, const void* p, size_t n) {
  if (l->framing != FRAME_FCGI) return buf_add(&l->text, p, n);
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    size_t in_record = l->text.len - l->record_at - 8;
    if (in_record == record_most) {
      l->record_at = l->text.len;
      if (!buf_add(&l->text, "\0\0\0\0\0\0\0\0", 8)) return false;
      in_record = 0;
    }
    size_t take = n < record_most - in_record ? n : record_most - in_record;
    if (!buf_add(&l->text, c, take)) return false;
    c += take;
    n -= take;
  }
  return true;
}

bool listing_begin(Listing* l, Framing framing) {
  *l = Listing{};
  l->framing = framing;
  if (framing == FRAME_FCGI && !buf_add(&l->text, "\0\0\0\0\0\0\0\0", 8)) return false;
  if (framing != FRAME_LINES && !add(l, header, sizeof header - 1)) return false;
  l->name_at = l->text.len;
  return true;
}

bool listing_name(Listing* l, const uint8_t* p, size_t n) { return add(l, p, n); }

bool listing_name_end(Listing* l) {
  if (!add(l, "=", 1)) return false;
  l->value_at = l->text.len;
  return true;
}

bool listing_value(Listing* l, const uint8_t* p, size_t n) { return add(l, p, n); }

// SCGI and uwsgi carry the body's length among the pairs, as CGI does in
// the environment. Two that disagree make the body's end unknown, so they
// count as an invalid length. FastCGI's body ends with its stream, and a
// record's header may fall inside its pairs.
static void note_length(Listing* l) {
  static const char name[] = "CONTENT_LENGTH";
  const char* text = l->text.data;
  if (l->framing == FRAME_FCGI || l->value_at - 1 - l->name_at != sizeof name - 1 ||
      memcmp(text + l->name_at, name, sizeof name - 1) != 0)
    return;
  // Where empty is allowed, it is no length at all, as in CGI.
  size_t end = l->text.len;
  if (end == l->value_at && l->empty_length_is_none) return;
  uint64_t v = 0;
  bool ok = end > l->value_at && end - l->value_at <= 19;
  for (size_t i = l->value_at; ok && i < end; ++i) {
    unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    ok = digit <= 9;
    v = v * 10 + digit;
  }
  if (!ok || (l->length == LENGTH_VALID && l->content_length != v)) {
    l->length = LENGTH_INVALID;
  } else if (l->length == LENGTH_ABSENT) {
    l->length = LENGTH_VALID;
    l->content_length = v;
  }
}

bool listing_value_end(Listing* l) {
  note_length(l);
  if (!add(l, "\n", 1)) return false;
  l->name_at = l->text.len;
  return true;
}

bool listing_pair(Listing* l, const uint8_t* name, size_t n, const uint8_t* value, size_t v) {
  size_t whole = n + v + 2;
  if (l->framing == FRAME_FCGI && l->text.len - l->record_at - 8 + whole > record_most)
    return listing_name(l, name, n) && listing_name_end(l) && listing_value(l, value, v) &&
           listing_value_end(l);
  if (!buf_reserve(&l->text, whole)) return false;
  char* at = l->text.data + l->text.len;
  copy_bytes(at, name, n);
  at[n] = '=';
  copy_bytes(at + n + 1, value, v);
  at[n + 1 + v] = '\n';
  l->name_at = l->text.len;
  l->value_at = l->name_at + n + 1;
  l->text.len = l->value_at + v;
  note_length(l);
  l->text.len += 1;
  l->name_at = l->text.len;
  return true;
}

bool listing_records_end(Listing* l, uint16_t id, const uint8_t end[16]) {
  uint8_t tail[24] = {1, 6, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  memcpy(tail + 8, end, 16);
  for (size_t at = 0; at < l->text.len; at += 8 + record_most) {
    size_t n = l->text.len - at - 8 < record_most ? l->text.len - at - 8 : record_most;
    memcpy(l->text.data + at, tail, 4);
    l->text.data[at + 4] = static_cast<char>(n >> 8);
    l->text.data[at + 5] = static_cast<char>(n);
  }
  return buf_add(&l->text, tail, sizeof tail);
}

void listing_free(Listing* l) {
  buf_free(&l->text);
  *l = Listing{};
}
