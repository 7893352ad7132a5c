// A FastCGI responder on Go's net/http/fcgi, on the listening socket it
// is given as standard input (as spawn-fcgi gives it), answering with the
// request's pairs as NAME=VALUE lines, as en does. net/http/fcgi turns the
// pairs into an http.Request and keeps only the rest for ProcessEnv, so
// the lines are put back from both; the order is the map's, which is why
// fcgi_load checks it line by line and not byte for byte.
package main

import (
	"bufio"
	"io"
	"net"
	"net/http"
	"net/http/fcgi"
	"strconv"
	"strings"
)

func answer(w http.ResponseWriter, r *http.Request) {
	io.Copy(io.Discard, r.Body)
	w.Header().Set("Content-Type", "text/plain")
	b := bufio.NewWriterSize(w, 8192)
	line := func(name, value string) {
		b.WriteString(name)
		b.WriteByte('=')
		b.WriteString(value)
		b.WriteByte('\n')
	}
	for name, value := range fcgi.ProcessEnv(r) {
		line(name, value)
	}
	for name, values := range r.Header {
		if name == "Content-Type" {
			line("CONTENT_TYPE", values[0])
			continue
		}
		line("HTTP_"+strings.ToUpper(strings.ReplaceAll(name, "-", "_")), strings.Join(values, ", "))
	}
	line("HTTP_HOST", r.Host)
	if r.TLS != nil {
		line("HTTPS", "on")
	}
	if r.ContentLength > 0 {
		line("CONTENT_LENGTH", strconv.FormatInt(r.ContentLength, 10))
	}
	host, port, _ := net.SplitHostPort(r.RemoteAddr)
	line("REMOTE_ADDR", host)
	line("REMOTE_PORT", port)
	line("REQUEST_METHOD", r.Method)
	// The server side's RequestURI is left empty by net/http/cgi's mapping.
	uri := r.RequestURI
	if uri == "" {
		uri = r.URL.RequestURI()
	}
	line("REQUEST_URI", uri)
	line("QUERY_STRING", r.URL.RawQuery)
	line("SERVER_PROTOCOL", r.Proto)
	// net/http/fcgi keeps no SCRIPT_NAME; without a PATH_INFO it is the path.
	line("SCRIPT_NAME", r.URL.Path)
	b.Flush()
}

func main() {
	fcgi.Serve(nil, http.HandlerFunc(answer))
}
