// llhttp's decision on each file's bytes as one HTTP connection, in
// en_decide's words (fuzz/decide.cpp): Node's own binding of it, with no
// lenient flag, which is what Node's http server parses with unless told
// insecureHTTPParser.
//
//   node decide-llhttp.js FILE...   # a line each: FILE, a tab, the decision
'use strict';
const fs = require('fs');
// The binding Node's http module parses with; its JavaScript behind
// http.createServer adds no check of framing to it.
process.noDeprecation = true;
const { HTTPParser } = process.binding('http_parser');

// A PROXY header is no HTTP: llhttp is given what follows a whole one,
// and one cut short or malformed is left to en alone ("proxy": not
// compared), as far as en takes one (src/http.cpp).
const proxyV1 = /^PROXY (TCP4 |TCP6 |UNKNOWN)[ -~]*\r\n/;
const proxyV2 = Buffer.from('\r\n\r\n\0\r\nQUIT\n', 'latin1');

function withoutProxy(data) {
  const starts = (sig, n) => sig.subarray(0, Math.min(n, data.length)).equals(data.subarray(0, n));
  if (starts(Buffer.from('PROXY '), 6)) {
    const v1 = proxyV1.exec(data.subarray(0, 107).toString('latin1'));
    return v1 ? data.subarray(v1[0].length) : null;
  }
  if (starts(proxyV2, 12)) {
    if (data.length < 16 || data[12] >> 4 !== 2 || (data[12] & 15) > 1) return null;
    const end = 16 + (data[14] << 8 | data[15]);
    return data.length >= end ? data.subarray(end) : null;
  }
  return data;
}

function decide(data) {
  data = withoutProxy(data);
  if (data === null) return ['proxy'];
  const said = [];
  let framing = null;
  let read = 0;
  let keep = true;
  let done = false;
  let upgrade = false;
  const p = new HTTPParser();
  // Headers come in pieces once there are many of them. llhttp frames
  // by a Transfer-Encoding whose value is not empty, and refuses one
  // whose last coding is not chunked.
  let fields = [];
  p[HTTPParser.kOnHeaders] = (headers) => { fields = fields.concat(headers); };
  p[HTTPParser.kOnHeadersComplete] = (major, minor, headers, method, url, code, message, up, keepAlive) => {
    if (headers) fields = fields.concat(headers);
    const has = (name) => fields.some((f, i) => i % 2 === 0 && f.toLowerCase() === name && !/^[ \t]*$/.test(fields[i + 1]));
    framing = has('transfer-encoding') ? 'chunked' : has('content-length') ? 'length' : null;
    fields = [];
    read = 0;
    keep = keepAlive;
    upgrade = up;
    return 0;
  };
  p[HTTPParser.kOnBody] = (b) => { read += b.length; };
  p[HTTPParser.kOnMessageComplete] = () => {
    if (done) return;
    said.push(framing ? `${framing} ${read}` : 'none');
    // What comes after the request that ends the connection, or switches
    // it to another protocol, is no HTTP of this connection.
    if (upgrade) said.push('upgrade');
    else if (!keep) said.push('close');
    done = upgrade || !keep;
  };
  // en's bound on a head, in place of Node's 16 KiB.
  p.initialize(HTTPParser.REQUEST, {}, 1 << 20, HTTPParser.kLenientNone);
  // Where it stopped, since one reason may stand for several faults.
  const refused = (e) => {
    const at = JSON.stringify(data.subarray(e.bytesParsed, e.bytesParsed + 8).toString('latin1'));
    if (!done) said.push(`refused ${e.code === 'HPE_HEADER_OVERFLOW' ? 431 : 400} ${e.code} ${e.reason} at ${at}`);
  };
  const ret = p.execute(data);
  if (ret instanceof Error) {
    refused(ret);
  } else if (!done) {
    const end = p.finish();
    if (end instanceof Error && end.code !== 'HPE_INVALID_EOF_STATE') refused(end);
    else said.push(end instanceof Error ? 'more' : 'open');
  }
  p.close();
  return said;
}

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error('usage: node decide-llhttp.js FILE...');
  process.exit(2);
}
for (const f of files) console.log(`${f}\t${decide(fs.readFileSync(f)).join('; ')}`);
