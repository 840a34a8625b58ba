// h2get URL GETS AT-ONCE CAFILE [http/1.1]: GETS gets of URL, AT-ONCE
// goroutines at a time, through one net/http client (HTTP/2 over TLS, or
// HTTP/1.1 alone when asked, trusting CAFILE); exits 1 unless every get
// gave 200 and its whole body.
package main

import (
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"sync"
	"sync/atomic"
)

func main() {
	if len(os.Args) != 5 && (len(os.Args) != 6 || os.Args[5] != "http/1.1") {
		fmt.Fprintln(os.Stderr, "usage: h2get URL GETS AT-ONCE CAFILE [http/1.1]")
		os.Exit(2)
	}
	url := os.Args[1]
	gets, _ := strconv.Atoi(os.Args[2])
	atOnce, _ := strconv.Atoi(os.Args[3])
	pem, err := os.ReadFile(os.Args[4])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	transport := &http.Transport{
		TLSClientConfig:   &tls.Config{RootCAs: roots},
		ForceAttemptHTTP2: true,
		// Keeps a connection per goroutine over HTTP/1.1, where the default
		// of 2 idle per host would close the rest after each get.
		MaxIdleConnsPerHost: atOnce,
	}
	if len(os.Args) == 6 {
		// An empty map turns HTTP/2 off: ALPN then offers HTTP/1.1 alone.
		transport.ForceAttemptHTTP2 = false
		transport.TLSNextProto = map[string]func(string, *tls.Conn) http.RoundTripper{}
	}
	client := &http.Client{Transport: transport}
	var next, ok int64
	var wg sync.WaitGroup
	for g := 0; g < atOnce; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for atomic.AddInt64(&next, 1) <= int64(gets) {
				resp, err := client.Get(url)
				if err != nil {
					continue
				}
				_, err = io.Copy(io.Discard, resp.Body)
				resp.Body.Close()
				if err == nil && resp.StatusCode == 200 {
					atomic.AddInt64(&ok, 1)
				}
			}
		}()
	}
	wg.Wait()
	if ok != int64(gets) {
		fmt.Fprintf(os.Stderr, "%d of %d gets succeeded\n", ok, gets)
		os.Exit(1)
	}
}
