package main

import (
	"bufio"
	"bytes"
	"crypto"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/pem"
	"errors"
	"fmt"
	"math/big"
	"os"
	"strings"
	"time"
)

// loadPrivateKey reads a PEM private key (SEC 1 or PKCS#8); an absent file gets a new P-256 key.
func loadPrivateKey(path string) (crypto.Signer, error) {
	if path == "" {
		return ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	}
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	block, _ := pem.Decode(data)
	if block == nil {
		return nil, fmt.Errorf("%s: no PEM block", path)
	}
	if k, err := x509.ParseECPrivateKey(block.Bytes); err == nil {
		return k, nil
	}
	k, err := x509.ParsePKCS8PrivateKey(block.Bytes)
	if err != nil {
		return nil, fmt.Errorf("%s: %v", path, err)
	}
	s, ok := k.(crypto.Signer)
	if !ok {
		return nil, fmt.Errorf("%s: not a signing key", path)
	}
	return s, nil
}

// selfSigned makes a one-day certificate for key; nothing in it but the key matters to the peer.
func selfSigned(key crypto.Signer) (tls.Certificate, error) {
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "ravik-interop"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, key.Public(), key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

// loadKeySet reads DER SubjectPublicKeyInfo keys: PEM PUBLIC KEY blocks and Base64 lines.
func loadKeySet(path string) ([][]byte, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var keys [][]byte
	rest := data
	var plain bytes.Buffer
	for {
		i := bytes.Index(rest, []byte("-----BEGIN "))
		if i < 0 {
			plain.Write(rest)
			break
		}
		plain.Write(rest[:i])
		block, r := pem.Decode(rest[i:])
		if block == nil {
			return nil, fmt.Errorf("%s: broken PEM block", path)
		}
		keys = append(keys, block.Bytes)
		rest = r
	}
	sc := bufio.NewScanner(&plain)
	for sc.Scan() {
		line := strings.TrimSpace(sc.Text())
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		der, err := base64.StdEncoding.DecodeString(line)
		if err != nil {
			return nil, fmt.Errorf("%s: %v", path, err)
		}
		keys = append(keys, der)
	}
	return keys, nil
}

// leafKeyIn reports whether the first certificate's public key is one of keys.
func leafKeyIn(raw [][]byte, keys [][]byte) error {
	if len(raw) == 0 {
		return errors.New("no certificate")
	}
	cert, err := x509.ParseCertificate(raw[0])
	if err != nil {
		return err
	}
	for _, k := range keys {
		if bytes.Equal(cert.RawSubjectPublicKeyInfo, k) {
			return nil
		}
	}
	return errors.New("key not enrolled")
}
