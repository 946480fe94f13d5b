package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"os"
	"strconv"
	"sync"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/marten-seemann/qpack"
)

// The client's result, one JSON line on standard output.
type clientResult struct {
	Tunnels     int     `json:"tunnels"`
	BytesUp     int64   `json:"bytes_up"`
	BytesDown   int64   `json:"bytes_down"`
	Seconds     float64 `json:"seconds"`
	MBpsUp      float64 `json:"mbps_up"`
	MBpsDown    float64 `json:"mbps_down"`
	EchoMatches bool    `json:"echo_matches"`
	CPUSeconds  float64 `json:"cpu_seconds"` // user + system time of this process
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	if syscall.Getrusage(syscall.RUSAGE_SELF, &ru) != nil {
		return 0
	}
	return float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
}

func runClient(args []string) error {
	fs := flag.NewFlagSet("client", flag.ContinueOnError)
	addr := fs.String("endpoint", "", "UDP address of the tunnel endpoint")
	sni := fs.String("sni", "masque.testbed.invalid", "server name")
	keyPath := fs.String("key", "", "PEM private key of the device")
	pinPath := fs.String("pin", "", "PEM public key the endpoint must present (empty: any)")
	target := fs.String("target", "", "CONNECT target host:port, an echo service")
	size := fs.Int64("bytes", 1<<20, "bytes sent through each tunnel; the echo must return them")
	tunnels := fs.Int("tunnels", 1, "tunnels in parallel on the one connection")
	mode := fs.String("mode", "echo", "echo: send and compare the echo; down: only read the target's bytes to its end; up: only send, then read to the end")
	// Receive windows in bytes; a maximum equal to its initial window keeps the window fixed.
	streamWin := fs.Uint64("stream-window", 1<<20, "initial stream receive window")
	maxStreamWin := fs.Uint64("max-stream-window", 16<<20, "largest stream receive window that auto-tuning may reach")
	connWin := fs.Uint64("conn-window", 4<<20, "initial connection receive window")
	maxConnWin := fs.Uint64("max-conn-window", 64<<20, "largest connection receive window that auto-tuning may reach")
	if err := fs.Parse(args); err != nil {
		return err
	}
	if *addr == "" || *target == "" {
		return errors.New("client needs --endpoint and --target")
	}
	if *maxStreamWin < *streamWin || *maxConnWin < *connWin {
		return errors.New("a maximum window is smaller than its initial window")
	}
	key, err := loadPrivateKey(*keyPath)
	if err != nil {
		return err
	}
	cert, err := selfSigned(key)
	if err != nil {
		return err
	}
	var pins [][]byte
	if *pinPath != "" {
		if pins, err = loadKeySet(*pinPath); err != nil {
			return err
		}
	}
	tlsConf := &tls.Config{
		Certificates:       []tls.Certificate{cert},
		ServerName:         *sni,
		NextProtos:         []string{"h3"},
		InsecureSkipVerify: true,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if pins == nil {
				return nil
			}
			return leafKeyIn(raw, pins)
		},
	}
	ctx, cancel := context.WithTimeout(context.Background(), 15*time.Second)
	defer cancel()
	qc, err := quic.DialAddrContext(ctx, *addr, tlsConf, &quic.Config{
		MaxIdleTimeout:                 30 * time.Second,
		InitialStreamReceiveWindow:     *streamWin,
		MaxStreamReceiveWindow:         *maxStreamWin,
		InitialConnectionReceiveWindow: *connWin,
		MaxConnectionReceiveWindow:     *maxConnWin,
	})
	if err != nil {
		return err
	}
	defer qc.CloseWithError(0, "")
	ctrl, err := qc.OpenUniStream()
	if err != nil {
		return err
	}
	settings := appendVarint(appendVarint(nil, 0x06), 10485760)
	ctrl.Write(append(appendVarint(nil, streamControl), frame(frameSettings, settings)...))

	start := time.Now()
	var wg sync.WaitGroup
	errs := make(chan error, *tunnels)
	var mu sync.Mutex
	res := clientResult{Tunnels: *tunnels, EchoMatches: true}
	for i := 0; i < *tunnels; i++ {
		wg.Add(1)
		go func(seed int64) {
			defer wg.Done()
			up, down, match, err := echoTunnel(qc, *target, *size, seed, *mode)
			mu.Lock()
			res.BytesUp += up
			res.BytesDown += down
			res.EchoMatches = res.EchoMatches && match
			mu.Unlock()
			if err != nil {
				errs <- err
			}
		}(int64(i + 1))
	}
	wg.Wait()
	close(errs)
	res.Seconds = time.Since(start).Seconds()
	res.CPUSeconds = cpuSeconds()
	res.MBpsUp = float64(res.BytesUp) / 1e6 / res.Seconds
	res.MBpsDown = float64(res.BytesDown) / 1e6 / res.Seconds
	json.NewEncoder(os.Stdout).Encode(res)
	if err := <-errs; err != nil {
		return err
	}
	if !res.EchoMatches && *mode == "echo" {
		return errors.New("echoed bytes differ from those sent")
	}
	return nil
}

// echoTunnel opens one CONNECT stream, sends size pseudo-random bytes and reads the echo,
// comparing digests.
// In the modes "down" and "up" only one direction carries bytes (zeros upward, nothing
// compared), as a yardstick for one-way transfers.
func echoTunnel(qc quic.Connection, target string, size, seed int64, mode string) (int64, int64, bool, error) {
	str, err := qc.OpenStreamSync(context.Background())
	if err != nil {
		return 0, 0, false, err
	}
	fields := encodeFields([]qpack.HeaderField{
		{Name: ":method", Value: "CONNECT"},
		{Name: ":authority", Value: target},
	})
	if _, err := str.Write(frame(frameHeaders, fields)); err != nil {
		return 0, 0, false, err
	}
	r := bufio.NewReaderSize(str, 64*1024)
	typ, length, err := readFrameHeader(r)
	if err != nil {
		return 0, 0, false, fmt.Errorf("response: %v", err)
	}
	if typ != frameHeaders {
		return 0, 0, false, fmt.Errorf("response starts with frame type %#x", typ)
	}
	p, err := readPayload(r, length)
	if err != nil {
		return 0, 0, false, err
	}
	resp, err := decodeFields(p)
	if err != nil {
		return 0, 0, false, err
	}
	status := 0
	for _, f := range resp {
		if f.Name == ":status" {
			status, _ = strconv.Atoi(f.Value)
		}
	}
	if status < 200 || status > 299 {
		str.Close()
		return 0, 0, false, fmt.Errorf("CONNECT rejected with status %d", status)
	}

	sent := sha256.New()
	var upErr error
	done := make(chan struct{})
	go func() {
		defer close(done)
		rng := rand.New(rand.NewSource(seed))
		buf := make([]byte, 32*1024)
		if mode == "down" {
			size = 0
			str.Close()
			return
		}
		for left := size; left > 0; {
			n := int64(len(buf))
			if left < n {
				n = left
			}
			if mode == "echo" {
				rng.Read(buf[:n])
				sent.Write(buf[:n])
			}
			if _, err := str.Write(append(frameHeader(frameData, uint64(n)), buf[:n]...)); err != nil {
				upErr = err
				return
			}
			left -= n
		}
		str.Close()
	}()
	got := sha256.New()
	var down int64
	var downErr error
	for {
		typ, length, err := readFrameHeader(r)
		if err == io.EOF {
			break
		}
		if err != nil {
			downErr = err
			break
		}
		if typ != frameData {
			if _, err := io.CopyN(io.Discard, r, int64(length)); err != nil {
				downErr = err
				break
			}
			continue
		}
		sinkTo := io.Writer(got)
		if mode != "echo" {
			sinkTo = io.Discard
		}
		n, err := io.CopyN(sinkTo, r, int64(length))
		down += n
		if err != nil {
			downErr = err
			break
		}
	}
	<-done
	str.CancelRead(h3NoError)
	if upErr != nil {
		return size, down, false, upErr
	}
	if downErr != nil {
		return size, down, false, downErr
	}
	return size, down, down == size && bytes.Equal(sent.Sum(nil), got.Sum(nil)), nil
}
