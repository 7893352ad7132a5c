// en as a FastCGI, SCGI and uwsgi responder: the pieces that the daemon
// and the fuzz target share. The parsers do no I/O: they take the bytes a
// connection brought and append what en answers to an output buffer, so
// that the fuzz target drives exactly the code the daemon runs.

#ifndef EN_GATEWAY_H
#define EN_GATEWAY_H

#include <stddef.h>
#include <stdint.h>

// A growing byte buffer; empty ones hold no memory.
struct Buf {
  char* data;
  size_t len;
  size_t cap;
};
bool buf_add(Buf* b, const void* p, size_t n);
void buf_free(Buf* b);
// Hands what `from` holds to `to`, without a copy where `to` is empty;
// `from` is left empty.
bool buf_move(Buf* to, Buf* from);
// What the buffers in use hold together, which max_held bounds.
size_t buf_held();

// The answer's body, built pair by pair as the bytes arrive:
// "Content-Type: text/plain", an empty line, then NAME=VALUE lines.
enum LengthState : uint8_t { LENGTH_ABSENT, LENGTH_VALID, LENGTH_INVALID };
struct Listing {
  Buf text;
  size_t name_at;   // where the current name starts in text
  size_t value_at;  // where the current value starts in text
  uint64_t content_length;
  LengthState length;
  bool empty_length_is_none;  // uwsgi: an empty CONTENT_LENGTH means no body
};
bool listing_begin(Listing* l, const char* prefix);
bool listing_name(Listing* l, const uint8_t* p, size_t n);
bool listing_name_end(Listing* l);
bool listing_value(Listing* l, const uint8_t* p, size_t n);
bool listing_value_end(Listing* l);
void listing_free(Listing* l);

// One request's parameters, past which its connection is closed.
constexpr uint32_t max_params = 1u << 20;
// Open FastCGI requests on one connection.
constexpr unsigned max_requests = 16;
// Every buffer of every connection together: a request that would take
// en past it is refused and its connection closed, however the others
// spread their bytes over connections and requests.
constexpr size_t max_held = 64u << 20;
// What FCGI_GET_VALUES reports as FCGI_MAX_CONNS; the daemon sets it.
extern unsigned gateway_max_conns;

// What a connection's bytes led to.
enum Verdict : uint8_t {
  GO_ON,  // waiting for more
  DONE,   // answered: send what is in the output, then close
  BAD     // malformed or over a bound: close, unanswered
};

struct Fcgi;
Fcgi* fcgi_new();
Verdict fcgi_feed(Fcgi* f, const uint8_t* p, size_t n, Buf* out);
bool fcgi_busy(const Fcgi* f);
void fcgi_free(Fcgi* f);

struct Scgi;
Scgi* scgi_new();
Verdict scgi_feed(Scgi* s, const uint8_t* p, size_t n, Buf* out);
void scgi_free(Scgi* s);

struct Uwsgi;
Uwsgi* uwsgi_new();
Verdict uwsgi_feed(Uwsgi* u, const uint8_t* p, size_t n, Buf* out);
void uwsgi_free(Uwsgi* u);

// A connection's protocol, told by its first byte.
enum Protocol : uint8_t { PROTO_NONE, PROTO_FCGI, PROTO_SCGI, PROTO_UWSGI };
struct Session {
  Protocol proto;
  void* state;
};
Verdict session_feed(Session* s, const uint8_t* p, size_t n, Buf* out);
// Whether a request is under way, which a stop lets finish.
bool session_busy(const Session* s);
void session_free(Session* s);

// Serves the n listening sockets from fd first on until SIGTERM or SIGINT.
int serve(int first, int n);

#endif
