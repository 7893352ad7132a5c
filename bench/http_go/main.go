// An HTTP echo on Go's net/http, for the benchmark: the request line and
// the headers as net/http parsed them (its map's order, its case), as a
// text/plain body. It listens on the address given as its argument.
package main

import (
	"bytes"
	"io"
	"net/http"
	"os"
	"strconv"
)

func main() {
	http.ListenAndServe(os.Args[1], http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		io.Copy(io.Discard, r.Body)
		var b bytes.Buffer
		b.WriteString(r.Method + " " + r.RequestURI + " " + r.Proto + "\r\nHost: " + r.Host + "\r\n")
		r.Header.Write(&b)
		b.WriteString("\r\n")
		w.Header().Set("Content-Type", "text/plain")
		w.Header().Set("Content-Length", strconv.Itoa(b.Len()))
		w.Write(b.Bytes())
	}))
}
