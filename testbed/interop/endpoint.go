package main

import (
	"bufio"
	"context"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"github.com/marten-seemann/qpack"
)

// What one client connection sent, as the endpoint saw it.
type connRecord struct {
	Remote         string      `json:"remote"`
	UniStreamTypes []uint64    `json:"uni_stream_types"`
	Settings       [][2]uint64 `json:"settings"`
	Requests       []request   `json:"requests"`
}

type request struct {
	StreamID uint64      `json:"stream_id"`
	Fields   [][2]string `json:"fields"`
	Status   int         `json:"status"`
}

type clientHello struct {
	SNI  string   `json:"sni"`
	ALPN []string `json:"alpn"`
}

// The client's transport parameters; -1 marks an absent max_udp_payload_size,
// active_connection_id_limit or max_datagram_frame_size. An absent max_ack_delay reads as 25.
type transportParams struct {
	InitialMaxStreamDataBidiLocal  int64 `json:"initial_max_stream_data_bidi_local"`
	InitialMaxStreamDataBidiRemote int64 `json:"initial_max_stream_data_bidi_remote"`
	InitialMaxStreamDataUni        int64 `json:"initial_max_stream_data_uni"`
	InitialMaxData                 int64 `json:"initial_max_data"`
	InitialMaxStreamsBidi          int64 `json:"initial_max_streams_bidi"`
	InitialMaxStreamsUni           int64 `json:"initial_max_streams_uni"`
	MaxIdleTimeoutMs               int64 `json:"max_idle_timeout_ms"`
	MaxAckDelayMs                  int64 `json:"max_ack_delay_ms"`
	MaxUDPPayloadSize              int64 `json:"max_udp_payload_size"`
	AckDelayExponent               int64 `json:"ack_delay_exponent"`
	ActiveConnectionIDLimit        int64 `json:"active_connection_id_limit"`
	MaxDatagramFrameSize           int64 `json:"max_datagram_frame_size"`
	DisableActiveMigration         bool  `json:"disable_active_migration"`
}

type endpoint struct {
	enrolled [][]byte

	mu         sync.Mutex
	hellos     []clientHello
	params     []transportParams
	records    []*connRecord
	conns      map[*epConn]bool
	statusFor  map[string]int
	rejected   int
	handshakes int

	streams       atomic.Int64
	activeStreams atomic.Int64

	// The largest MAX_STREAM_DATA offset a client announced and how many such frames came, by
	// stream ID, and the largest MAX_DATA: how far and how often its receive windows moved.
	maxStreamData  map[int64]int64
	maxStreamDataN map[int64]int64
	maxData        int64
}

type epConn struct {
	ep  *endpoint
	qc  quic.Connection
	rec *connRecord

	ctrlMu  sync.Mutex
	ctrl    quic.SendStream
	maxSeen int64  // highest request stream ID accepted, -1 before any
	goaway  uint64 // first refused stream ID once GOAWAY went out; 0 before
	sentGo  bool
}

type tracer struct {
	logging.NullTracer
	ep *endpoint
}

type connTracer struct {
	logging.NullConnectionTracer
	ep *endpoint
}

func (t tracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return connTracer{ep: t.ep}
}

func (t connTracer) ReceivedPacket(_ *logging.ExtendedHeader, _ logging.ByteCount, frames []logging.Frame) {
	for _, f := range frames {
		switch fr := f.(type) {
		case *logging.MaxStreamDataFrame:
			t.ep.mu.Lock()
			t.ep.maxStreamDataN[int64(fr.StreamID)]++
			if int64(fr.MaximumStreamData) > t.ep.maxStreamData[int64(fr.StreamID)] {
				t.ep.maxStreamData[int64(fr.StreamID)] = int64(fr.MaximumStreamData)
			}
			t.ep.mu.Unlock()
		case *logging.MaxDataFrame:
			t.ep.mu.Lock()
			if int64(fr.MaximumData) > t.ep.maxData {
				t.ep.maxData = int64(fr.MaximumData)
			}
			t.ep.mu.Unlock()
		}
	}
}

func (t connTracer) ReceivedTransportParameters(p *logging.TransportParameters) {
	tp := transportParams{
		InitialMaxStreamDataBidiLocal:  int64(p.InitialMaxStreamDataBidiLocal),
		InitialMaxStreamDataBidiRemote: int64(p.InitialMaxStreamDataBidiRemote),
		InitialMaxStreamDataUni:        int64(p.InitialMaxStreamDataUni),
		InitialMaxData:                 int64(p.InitialMaxData),
		InitialMaxStreamsBidi:          int64(p.MaxBidiStreamNum),
		InitialMaxStreamsUni:           int64(p.MaxUniStreamNum),
		MaxIdleTimeoutMs:               p.MaxIdleTimeout.Milliseconds(),
		MaxAckDelayMs:                  p.MaxAckDelay.Milliseconds(),
		MaxUDPPayloadSize:              int64(p.MaxUDPPayloadSize),
		AckDelayExponent:               int64(p.AckDelayExponent),
		ActiveConnectionIDLimit:        int64(p.ActiveConnectionIDLimit),
		MaxDatagramFrameSize:           int64(p.MaxDatagramFrameSize),
		DisableActiveMigration:         p.DisableActiveMigration,
	}
	if tp.MaxDatagramFrameSize < 0 {
		tp.MaxDatagramFrameSize = -1
	}
	// quic-go fills in the largest value for an absent max_udp_payload_size and leaves an absent
	// active_connection_id_limit at 0, which a peer may not send.
	if tp.MaxUDPPayloadSize >= 1<<62-1 {
		tp.MaxUDPPayloadSize = -1
	}
	if tp.ActiveConnectionIDLimit == 0 {
		tp.ActiveConnectionIDLimit = -1
	}
	t.ep.mu.Lock()
	t.ep.params = append(t.ep.params, tp)
	t.ep.mu.Unlock()
}

func runEndpoint(args []string) error {
	fs := flag.NewFlagSet("endpoint", flag.ContinueOnError)
	listen := fs.String("listen", "127.0.0.1:0", "UDP address of the QUIC endpoint")
	admin := fs.String("admin", "127.0.0.1:0", "TCP address of the HTTP control interface")
	keyPath := fs.String("key", "", "PEM private key of the endpoint (empty: a new one)")
	enrolledPath := fs.String("enrolled", "", "device keys accepted: PEM public keys or Base64 SPKI lines")
	resetKey := fs.String("reset-key", "", "stateless reset key, hex (keep it across restarts)")
	maxStreams := fs.Int64("max-streams", 1000, "concurrent request streams per connection")
	idle := fs.Duration("idle-timeout", 30*time.Second, "maximum idle time-out")
	if err := fs.Parse(args); err != nil {
		return err
	}
	key, err := loadPrivateKey(*keyPath)
	if err != nil {
		return err
	}
	cert, err := selfSigned(key)
	if err != nil {
		return err
	}
	ep := &endpoint{
		conns:          map[*epConn]bool{},
		statusFor:      map[string]int{},
		maxStreamData:  map[int64]int64{},
		maxStreamDataN: map[int64]int64{},
	}
	if *enrolledPath != "" {
		if ep.enrolled, err = loadKeySet(*enrolledPath); err != nil {
			return err
		}
	}
	reset := make([]byte, 32)
	if *resetKey != "" {
		if reset, err = hex.DecodeString(*resetKey); err != nil {
			return fmt.Errorf("reset key: %v", err)
		}
	} else {
		rand.Read(reset)
	}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{"h3"},
		ClientAuth:   tls.RequireAnyClientCert,
		GetConfigForClient: func(chi *tls.ClientHelloInfo) (*tls.Config, error) {
			ep.mu.Lock()
			ep.hellos = append(ep.hellos, clientHello{SNI: chi.ServerName, ALPN: append([]string{}, chi.SupportedProtos...)})
			ep.mu.Unlock()
			return nil, nil
		},
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if err := leafKeyIn(raw, ep.enrolled); err != nil {
				ep.mu.Lock()
				ep.rejected++
				ep.mu.Unlock()
				return err
			}
			return nil
		},
	}
	qconf := &quic.Config{
		MaxIncomingStreams:    *maxStreams,
		MaxIncomingUniStreams: 16,
		MaxIdleTimeout:        *idle,
		StatelessResetKey:     reset,
		Tracer:                tracer{ep: ep},
	}
	udp, err := net.ListenPacket("udp", *listen)
	if err != nil {
		return err
	}
	ln, err := quic.Listen(udp, tlsConf, qconf)
	if err != nil {
		return err
	}
	adminLn, err := net.Listen("tcp", *admin)
	if err != nil {
		return err
	}
	go http.Serve(adminLn, ep.adminHandler())
	fmt.Printf("ready quic=%s admin=%s\n", udp.LocalAddr(), adminLn.Addr())
	os.Stdout.Sync()
	for {
		qc, err := ln.Accept(context.Background())
		if err != nil {
			return err
		}
		c := &epConn{ep: ep, qc: qc, rec: &connRecord{Remote: qc.RemoteAddr().String()}, maxSeen: -1}
		ep.mu.Lock()
		ep.handshakes++
		ep.records = append(ep.records, c.rec)
		ep.conns[c] = true
		ep.mu.Unlock()
		go c.serve()
	}
}

func (c *epConn) serve() {
	defer func() {
		c.ep.mu.Lock()
		delete(c.ep.conns, c)
		c.ep.mu.Unlock()
	}()
	ctrl, err := c.qc.OpenUniStream()
	if err != nil {
		return
	}
	c.ctrlMu.Lock()
	c.ctrl = ctrl
	ctrl.Write(append(appendVarint(nil, streamControl), frame(frameSettings, nil)...))
	c.ctrlMu.Unlock()
	go c.acceptUni()
	for {
		str, err := c.qc.AcceptStream(context.Background())
		if err != nil {
			return
		}
		id := int64(str.StreamID())
		c.ctrlMu.Lock()
		refused := c.sentGo && uint64(id) >= c.goaway
		if !refused && id > c.maxSeen {
			c.maxSeen = id
		}
		c.ctrlMu.Unlock()
		if refused {
			str.CancelRead(h3RequestRejected)
			str.CancelWrite(h3RequestRejected)
			continue
		}
		go c.handleRequest(str)
	}
}

func (c *epConn) acceptUni() {
	for {
		str, err := c.qc.AcceptUniStream(context.Background())
		if err != nil {
			return
		}
		go func(str quic.ReceiveStream) {
			r := bufio.NewReader(str)
			typ, err := quicvarint.Read(r)
			if err != nil {
				return
			}
			c.ep.mu.Lock()
			c.rec.UniStreamTypes = append(c.rec.UniStreamTypes, typ)
			c.ep.mu.Unlock()
			if typ == streamControl {
				ft, length, err := readFrameHeader(r)
				if err != nil || ft != frameSettings {
					c.qc.CloseWithError(0x10a, "first control frame is not SETTINGS")
					return
				}
				p, err := readPayload(r, length)
				if err != nil {
					return
				}
				s, _ := parseSettings(p)
				c.ep.mu.Lock()
				c.rec.Settings = s
				c.ep.mu.Unlock()
			}
			io.Copy(io.Discard, r)
		}(str)
	}
}

func (c *epConn) handleRequest(str quic.Stream) {
	c.ep.streams.Add(1)
	c.ep.activeStreams.Add(1)
	defer c.ep.activeStreams.Add(-1)
	r := bufio.NewReaderSize(str, 64*1024)
	typ, length, err := readFrameHeader(r)
	if err != nil || typ != frameHeaders {
		str.CancelRead(h3RequestRejected)
		str.CancelWrite(h3RequestRejected)
		return
	}
	p, err := readPayload(r, length)
	if err != nil {
		str.CancelWrite(h3RequestCanceled)
		return
	}
	fields, err := decodeFields(p)
	if err != nil {
		c.qc.CloseWithError(0x200, "QPACK decompression failed")
		return
	}
	req := request{StreamID: uint64(str.StreamID())}
	var method, authority string
	for _, f := range fields {
		req.Fields = append(req.Fields, [2]string{f.Name, f.Value})
		switch f.Name {
		case ":method":
			method = f.Value
		case ":authority":
			authority = f.Value
		}
	}
	status := 200
	c.ep.mu.Lock()
	if s, ok := c.ep.statusFor[authority]; ok {
		status = s
	}
	c.ep.mu.Unlock()
	var tcp *net.TCPConn
	if method != "CONNECT" {
		status = 405
	} else if status == 200 {
		if tcp, err = dialLoopback(authority); err != nil {
			status = 502
		}
	}
	req.Status = status
	c.ep.mu.Lock()
	c.rec.Requests = append(c.rec.Requests, req)
	c.ep.mu.Unlock()
	head := frame(frameHeaders, encodeFields([]qpack.HeaderField{{Name: ":status", Value: strconv.Itoa(status)}}))
	if _, err := str.Write(head); err != nil || status != 200 {
		str.Close()
		str.CancelRead(h3NoError)
		if tcp != nil {
			tcp.Close()
		}
		return
	}
	relay(str, r, tcp)
}

// relay copies DATA payload to the TCP connection and TCP bytes back as DATA frames, passing each
// side's end of stream on, until both directions are done.
func relay(str quic.Stream, r *bufio.Reader, tcp *net.TCPConn) {
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		defer tcp.CloseWrite()
		for {
			typ, length, err := readFrameHeader(r)
			if err != nil {
				if err != io.EOF {
					tcp.SetLinger(0)
					tcp.Close()
				}
				return
			}
			if typ == frameData {
				if _, err := io.CopyN(tcp, r, int64(length)); err != nil {
					str.CancelRead(h3RequestCanceled)
					return
				}
				continue
			}
			if _, err := io.CopyN(io.Discard, r, int64(length)); err != nil {
				return
			}
		}
	}()
	go func() {
		defer wg.Done()
		buf := make([]byte, 32*1024)
		for {
			n, err := tcp.Read(buf)
			if n > 0 {
				if _, werr := str.Write(append(frameHeader(frameData, uint64(n)), buf[:n]...)); werr != nil {
					tcp.CloseRead()
					return
				}
			}
			if err != nil {
				if errors.Is(err, io.EOF) {
					str.Close()
				} else {
					str.CancelWrite(h3ConnectError)
				}
				return
			}
		}
	}()
	wg.Wait()
	tcp.Close()
}

func dialLoopback(authority string) (*net.TCPConn, error) {
	host, _, err := net.SplitHostPort(authority)
	if err != nil {
		return nil, err
	}
	ip := net.ParseIP(host)
	if ip == nil || !ip.IsLoopback() {
		return nil, fmt.Errorf("target %s is not a loopback address", authority)
	}
	c, err := net.DialTimeout("tcp", authority, 5*time.Second)
	if err != nil {
		return nil, err
	}
	return c.(*net.TCPConn), nil
}

// goaway tells the client that no stream beyond those already accepted will be served.
func (c *epConn) sendGoaway() {
	c.ctrlMu.Lock()
	defer c.ctrlMu.Unlock()
	if c.ctrl == nil || c.sentGo {
		return
	}
	c.goaway = uint64(c.maxSeen + 4)
	c.sentGo = true
	c.ctrl.Write(frame(frameGoaway, appendVarint(nil, c.goaway)))
}

func (ep *endpoint) each(f func(*epConn)) {
	ep.mu.Lock()
	var cs []*epConn
	for c := range ep.conns {
		cs = append(cs, c)
	}
	ep.mu.Unlock()
	for _, c := range cs {
		f(c)
	}
}

func (ep *endpoint) adminHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/goaway", func(w http.ResponseWriter, r *http.Request) {
		ep.each((*epConn).sendGoaway)
		io.WriteString(w, "ok")
	})
	mux.HandleFunc("/close", func(w http.ResponseWriter, r *http.Request) {
		ep.each(func(c *epConn) { c.qc.CloseWithError(h3NoError, "") })
		io.WriteString(w, "ok")
	})
	mux.HandleFunc("/status", func(w http.ResponseWriter, r *http.Request) {
		target := r.URL.Query().Get("target")
		code, err := strconv.Atoi(r.URL.Query().Get("code"))
		if err != nil {
			http.Error(w, "bad code", http.StatusBadRequest)
			return
		}
		ep.mu.Lock()
		if code == 0 {
			delete(ep.statusFor, target)
		} else {
			ep.statusFor[target] = code
		}
		ep.mu.Unlock()
		io.WriteString(w, "ok")
	})
	mux.HandleFunc("/records", func(w http.ResponseWriter, r *http.Request) {
		ep.mu.Lock()
		defer ep.mu.Unlock()
		json.NewEncoder(w).Encode(map[string]any{
			"client_hellos":          ep.hellos,
			"transport_parameters":   ep.params,
			"connections":            ep.records,
			"handshakes":             ep.handshakes,
			"open_connections":       len(ep.conns),
			"rejected_handshakes":    ep.rejected,
			"streams":                ep.streams.Load(),
			"active_streams":         ep.activeStreams.Load(),
			"max_stream_data":        ep.maxStreamData,
			"max_stream_data_frames": ep.maxStreamDataN,
			"max_data":               ep.maxData,
		})
	})
	return mux
}
