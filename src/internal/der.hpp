// DER output of OpenSSL's i2d_* functions into our own buffer.
#pragma once

#include "internal/bytes.hpp"
#include "internal/openssl_error.hpp"
#include "internal/result.hpp"

namespace ravik::internal {

// i2d(out) is an i2d_* call on one object: with a null out it gives the length, else it writes
// the encoding at *out. Asking for the length first leaves no OpenSSL allocation to free.
template <class I2d>
Result<Bytes> EncodeDER(I2d i2d) {
  const int n = i2d(nullptr);
  if (n <= 0) return Error::New(OpenSSLError());
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d(&p) != n) return Error::New(OpenSSLError());
  return out;
}

}  // namespace ravik::internal
