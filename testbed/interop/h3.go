package main

import (
	"bufio"
	"bytes"
	"errors"
	"fmt"
	"io"

	"github.com/lucas-clemente/quic-go/quicvarint"
	"github.com/marten-seemann/qpack"
)

// HTTP/3 frame and stream types used here (RFC 9114).
const (
	frameData     = 0x00
	frameHeaders  = 0x01
	frameSettings = 0x04
	frameGoaway   = 0x07

	streamControl = 0x00

	h3NoError         = 0x100
	h3RequestRejected = 0x10b
	h3RequestCanceled = 0x10c
	h3ConnectError    = 0x10f
)

// Payloads above this are not buffered whole (DATA is streamed instead).
const maxBufferedFrame = 1 << 20

func appendVarint(b []byte, v uint64) []byte {
	var buf bytes.Buffer
	quicvarint.Write(&buf, v)
	return append(b, buf.Bytes()...)
}

func frameHeader(typ, length uint64) []byte {
	return appendVarint(appendVarint(nil, typ), length)
}

func frame(typ uint64, payload []byte) []byte {
	return append(frameHeader(typ, uint64(len(payload))), payload...)
}

// readFrameHeader reads a frame's type and length.
func readFrameHeader(r *bufio.Reader) (uint64, uint64, error) {
	typ, err := quicvarint.Read(r)
	if err != nil {
		return 0, 0, err
	}
	length, err := quicvarint.Read(r)
	if err != nil {
		if err == io.EOF {
			err = io.ErrUnexpectedEOF
		}
		return 0, 0, err
	}
	return typ, length, nil
}

func readPayload(r *bufio.Reader, length uint64) ([]byte, error) {
	if length > maxBufferedFrame {
		return nil, fmt.Errorf("frame of %d bytes too large", length)
	}
	p := make([]byte, length)
	_, err := io.ReadFull(r, p)
	return p, err
}

func encodeFields(fields []qpack.HeaderField) []byte {
	var buf bytes.Buffer
	enc := qpack.NewEncoder(&buf)
	for _, f := range fields {
		enc.WriteField(f)
	}
	return buf.Bytes()
}

func decodeFields(p []byte) ([]qpack.HeaderField, error) {
	return qpack.NewDecoder(nil).DecodeFull(p)
}

// parseSettings returns the identifier/value pairs of a SETTINGS payload in wire order.
func parseSettings(p []byte) ([][2]uint64, error) {
	r := bytes.NewReader(p)
	var out [][2]uint64
	for r.Len() > 0 {
		id, err := quicvarint.Read(r)
		if err != nil {
			return out, err
		}
		v, err := quicvarint.Read(r)
		if err != nil {
			return out, errors.New("truncated setting")
		}
		out = append(out, [2]uint64{id, v})
	}
	return out, nil
}
