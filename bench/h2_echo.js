// An HTTP/2 echo over cleartext (prior knowledge) on Node's http2 module,
// for the benchmark: the request's header fields from Node's raw list
// (pseudo-header fields first, names as sent, in order), as a text/plain
// body. node h2_echo.js PORT
const http2 = require("http2");
http2
  .createServer()
  .on("stream", (stream, headers, flags, rawHeaders) => {
    stream.resume();
    stream.on("end", () => {
      let head = "";
      for (let i = 0; i < rawHeaders.length; i += 2) head += `${rawHeaders[i]}: ${rawHeaders[i + 1]}\r\n`;
      const body = Buffer.from(head + "\r\n", "latin1");
      stream.respond({ ":status": 200, "content-type": "text/plain", "content-length": body.length });
      stream.end(body);
    });
  })
  .listen(Number(process.argv[2]), "127.0.0.1");
