// An HTTP/2 echo over cleartext (h2c, prior knowledge) on Go's net/http
// and golang.org/x/net/http2/h2c, for the benchmark: the request line and
// the headers as net/http parsed them (its map's order, its case), as a
// text/plain body. It listens on the address given as its argument.
package main

import (
	"bytes"
	"io"
	"net/http"
	"os"
	"strconv"

	"golang.org/x/net/http2"
	"golang.org/x/net/http2/h2c"
)

func main() {
	echo := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		io.Copy(io.Discard, r.Body)
		var b bytes.Buffer
		b.WriteString(r.Method + " " + r.RequestURI + " " + r.Proto + "\r\nHost: " + r.Host + "\r\n")
		r.Header.Write(&b)
		b.WriteString("\r\n")
		w.Header().Set("Content-Type", "text/plain")
		w.Header().Set("Content-Length", strconv.Itoa(b.Len()))
		w.Write(b.Bytes())
	})
	server := &http.Server{Addr: os.Args[1], Handler: h2c.NewHandler(echo, &http2.Server{})}
	if err := server.ListenAndServe(); err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
}
