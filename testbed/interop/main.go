// ravik-interop: an HTTP/3 CONNECT endpoint and client on quic-go, a second QUIC stack to check
// the proxy's wire behaviour against and to measure it by.
package main

import (
	"fmt"
	"os"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: ravik-interop endpoint|client [options]")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "endpoint":
		err = runEndpoint(os.Args[2:])
	case "client":
		err = runClient(os.Args[2:])
	default:
		err = fmt.Errorf("unknown command %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "ravik-interop:", err)
		os.Exit(1)
	}
}
