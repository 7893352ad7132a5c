// en as a FastCGI, SCGI, uwsgi and HTTP server: the pieces that the daemon
// and the fuzz target share. The parsers do no I/O: they take the bytes a
// connection brought and add what en answers to its output, so that the
// fuzz target drives exactly the code the daemon runs.

#ifndef EN_GATEWAY_H
#define EN_GATEWAY_H

#include <stddef.h>
#include <stdint.h>

#include "buffer.h"
#include "share.h"

// The answer's body, built pair by pair as the bytes arrive:
// "Content-Type: text/plain", an empty line, then NAME=VALUE lines.
enum Framing : uint8_t {
  FRAME_CGI,    // the header, then the lines
  FRAME_FCGI,   // the same in STDOUT records, their headers filled in at the end
  FRAME_LINES,  // the lines alone, for a head the protocol writes itself
};
enum LengthState : uint8_t { LENGTH_ABSENT, LENGTH_VALID, LENGTH_INVALID };
struct Listing {
  Buf text;
  size_t name_at;    // where the current name starts in text
  size_t value_at;   // where the current value starts in text
  size_t record_at;  // FRAME_FCGI: where the last record's header is
  uint64_t content_length;
  LengthState length;
  Framing framing;
  bool empty_length_is_none;  // uwsgi: an empty CONTENT_LENGTH means no body
};
bool listing_begin(Listing* l, Framing framing);
bool listing_name(Listing* l, const uint8_t* p, size_t n);
bool listing_name_end(Listing* l);
bool listing_value(Listing* l, const uint8_t* p, size_t n);
bool listing_value_end(Listing* l);
// A whole pair at once: the same as the four above.
bool listing_pair(Listing* l, const uint8_t* name, size_t n, const uint8_t* value, size_t v);
// FRAME_FCGI: the records' headers for request `id`, then the stream's
// empty record and `end`, the END_REQUEST record.
bool listing_records_end(Listing* l, uint16_t id, const uint8_t end[16]);
void listing_free(Listing* l);

// Open FastCGI requests on one connection.
constexpr unsigned max_requests = 16;
// What FCGI_GET_VALUES reports as FCGI_MAX_CONNS; the daemon sets it.
extern unsigned gateway_max_conns;

// Past this much unsent on a connection, its parser takes no more of
// what was read, and en reads no more from it, until the peer reads.
constexpr size_t max_unsent = 256 * 1024;

// What a connection's bytes led to.
enum Verdict : uint8_t {
  GO_ON,  // waiting for more
  DONE,   // answered: send what is in the output, then close
  BAD,    // malformed: send what is complete in the output, then close
  OVER    // out of memory even for a refusal: the same
};

// Where a connection's requests are, for its deadlines.
enum Stage : uint8_t {
  STAGE_IDLE,  // between requests, or none yet
  STAGE_HEAD,  // a request's parameters under way
  STAGE_BODY,  // only bodies under way
};

struct Fcgi;
Fcgi* fcgi_new();
Verdict fcgi_feed(Fcgi* f, const uint8_t* p, size_t n, Out* out, int64_t now, size_t* took);
Stage fcgi_stage(const Fcgi* f);
int64_t fcgi_since(const Fcgi* f);
Verdict fcgi_shed(Fcgi* f, Out* out);
void fcgi_free(Fcgi* f);

struct Scgi;
Scgi* scgi_new();
Verdict scgi_feed(Scgi* s, const uint8_t* p, size_t n, Out* out);
Stage scgi_stage(const Scgi* s);
Verdict scgi_shed(Scgi* s, Out* out);
void scgi_free(Scgi* s);

struct Uwsgi;
Uwsgi* uwsgi_new();
Verdict uwsgi_feed(Uwsgi* u, const uint8_t* p, size_t n, Out* out);
Stage uwsgi_stage(const Uwsgi* u);
Verdict uwsgi_shed(Uwsgi* u, Out* out);
void uwsgi_free(Uwsgi* u);

struct Http;
struct Peer;
Http* http_new(Peer* peer);
Verdict http_feed(Http* h, const uint8_t* p, size_t n, Out* out, int64_t now, size_t* took);
Stage http_stage(const Http* h);
int64_t http_since(const Http* h);
Verdict http_cut(Http* h, Out* out);
Verdict http_shed(Http* h, Out* out);
void http_free(Http* h);

// What an HTTP/1 connection has asked to become: HTTP/2 by its
// connection preface or by an upgrade, or a WebSocket by its handshake.
// The PROXY header that came first, unless an answer has shown it, the
// asking head and an upgrade's decoded HTTP2-Settings are handed over;
// the rest of what came is the new protocol's.
enum Switch : uint8_t { SWITCH_NONE, SWITCH_PREFACE, SWITCH_UPGRADE, SWITCH_WEBSOCKET };
Switch http_switch(Http* h, Buf* proxy, Buf* head, Buf* settings);

// HTTP/2: `head` is the request that asked to upgrade, or null for a
// client that came with the preface. The server's SETTINGS are queued.
struct H2;
H2* h2_new(Buf* proxy, Buf* head, const uint8_t* settings, size_t settings_len, Out* out,
            int64_t now, Peer* peer);
Verdict h2_feed(H2* h, const uint8_t* p, size_t n, Out* out, int64_t now, size_t* took);
// Whether settings, an upgrade's HTTP2-Settings, hold only values SETTINGS may carry.
bool h2_settings_ok(const uint8_t* p, size_t n);
// Answers wait for the peer's windows: whether one may go on now, and
// sending what may.
bool h2_pending(const H2* h);
// Whether it carries a WebSocket, which may be quiet for long.
bool h2_quiet(const H2* h);
Verdict h2_pump(H2* h, Out* out);
Stage h2_stage(const H2* h);
int64_t h2_since(const H2* h);
Verdict h2_cut(H2* h, Out* out);
Verdict h2_shed(H2* h, Out* out);
Verdict h2_stop(H2* h, Out* out);
Verdict h2_evict(H2* h, Out* out);
void h2_free(H2* h);

// WebSocket, after a handshake en has answered 101: `head` is the
// handshake as it came, `proxy` the PROXY header before it, if one came
// and no answer has shown it; the first message, both, is queued.
struct Ws;
Ws* ws_new(Buf* proxy, Buf* head, Out* out);
Verdict ws_feed(Ws* w, const uint8_t* p, size_t n, Out* out, size_t* took);
// Between messages, nothing of a frame read.
bool ws_idle(const Ws* w);
// Open, and so allowed its long quiet: not closing.
bool ws_quiet(const Ws* w);
// en closes with 1001 and `why`, and waits for the client's close.
Verdict ws_stop(Ws* w, Out* out, const char* why);
// A close that ends the connection at once: 1013 for want of memory.
Verdict ws_shed(Ws* w, Out* out);
void ws_free(Ws* w);
// The handshake's Sec-WebSocket-Key, and the Sec-WebSocket-Accept for it.
bool ws_key_valid(const char* key, size_t n);
void ws_accept(const char* key, size_t n, char out[29]);

// The connection around the requests, for the HTTP answers' own fields
// (En-Peer, En-Connection, En-Proxy): set once at accept, but for what
// the PROXY header that came first says.
struct Peer {
  char addr[72];      // the address and port, or a Unix socket's pid, uid and gid
  char id[48];        // which connection of which copy: "PID-N"
  uint64_t requests;  // answered on HTTP/1, opened on HTTP/2
  Buf proxy;          // the PROXY header, readable and bounded; empty for none
};
// The fields, as HTTP/1 lines, for request `request` on the connection;
// peer_lines writes En-Peer and En-Connection alone, in at most
// peer_lines_most bytes, and says how many.
bool peer_fields(Buf* to, const Peer* p, uint64_t request);
constexpr size_t peer_lines_most = 192;
size_t peer_lines(char* to, const Peer* p, uint64_t request);
// A PROXY header that came whole, `n` bytes of either version, as text
// that may go in a field value; false where it did not fit.
bool proxy_describe(Buf* to, const uint8_t* p, size_t n);
// What is wrong with a PROXY header of version 1 (`text` from its
// protocol to its CRLF, excluded), or null for nothing.
const char* proxy_v1_fault(const char* text, size_t n);
// With --cors (EN_CORS=1, read once at start), the CORS fields a request
// with a valid Origin gets, as HTTP/1 lines; `head` is its fields as
// "name: value" lines, after its request line or with HTTP/2's
// pseudo-header fields.
extern bool gateway_cors;
bool cors_fields(Buf* to, const char* head, size_t n);
// The value bytes of an own field: printable ASCII, the rest, a backslash
// and `also` as \xNN.
bool escape_add(Buf* to, const void* p, size_t n, char also);

// A connection's protocol, told by its first byte; the one parser that
// is not null is the one it speaks.
struct Session {
  Fcgi* fcgi;
  Scgi* scgi;
  Uwsgi* uwsgi;
  Http* http;
  H2* h2;
  Ws* ws;
  int64_t begun;  // SCGI and uwsgi: when their one request began
  // Who connected, for the HTTP answers' own fields: the loop's; null
  // where none is told.
  Peer* peer;
};
// Feeds bytes that arrived at `now` (in milliseconds), and says in `took`
// how many were taken: all of them, but where the connection's unsent
// output passed max_unsent, and the rest must wait for the peer to read.
Verdict session_feed(Session* s, const uint8_t* p, size_t n, Out* out, int64_t now, size_t* took);
// Whether a first byte has told the protocol.
bool session_started(const Session* s);
Stage session_stage(const Session* s);
// When the oldest request the connection holds began, or -1 for none.
int64_t session_since(const Session* s);
// A deadline has ended the request under way: HTTP answers 408 with what
// came; the others cannot answer a request that never completed.
Verdict session_cut(Session* s, Out* out);
// Another connection needs the room: what this one holds is freed and its
// requests refused, each with its protocol's word for it.
Verdict session_shed(Session* s, Out* out);
// Sends what was waiting on the peer's flow control, where it may now go.
bool session_pending(const Session* s);
Verdict session_pump(Session* s, Out* out);
// A stop: an HTTP/2 peer is told that no new stream will be taken, a
// WebSocket gets its 1001; DONE where nothing is left under way. The
// other protocols have no word for it.
Verdict session_stop(Session* s, Out* out);
// The connection limit closes this one to make room: HTTP/2 and WebSocket say so.
Verdict session_evict(Session* s, Out* out);
// Whether the connection may be quiet for long between requests: a
// WebSocket, whose proxies' idle timeouts are what users test.
bool session_quiet(const Session* s);
void session_free(Session* s);

// An HTTP answer of en's own with `status`, whose body's first line says
// why; it closes the connection. uwsgi answers in HTTP too.
Verdict http_refusal(Out* out, int status, const char* why);

// Serves the n listening sockets from fd first on until SIGTERM, SIGINT
// or SIGHUP; share is null for an en that is not one of en-listen's copies.
int serve(int first, int n, Share* share);

#endif
