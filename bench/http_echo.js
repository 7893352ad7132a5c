// An HTTP echo on Node's http module, for the benchmark: the request line
// and the headers from Node's raw list (names as sent, in order), as a
// text/plain body. node http_echo.js PORT
const http = require("http");
http
  .createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      let head = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
      for (let i = 0; i < req.rawHeaders.length; i += 2)
        head += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
      const body = Buffer.from(head + "\r\n", "latin1");
      res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": body.length });
      res.end(body);
    });
  })
  .listen(Number(process.argv[2]), "127.0.0.1");
