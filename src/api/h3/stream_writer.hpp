// Picks the next stream bytes nghttp3 0.8 has for the transport, around two of its faults:
// - when the stream it picks has nothing after all, it answers "nothing" although other
//   streams may still wait; that stream has left its queue, so asking again makes progress;
// - a bare FIN that the transport does not take at once (pacing) is dropped once the stream's
//   last data is acknowledged; it is kept here until written.
#pragma once

#include <nghttp3/nghttp3.h>

#include <cstdint>
#include <set>

namespace ravik::api {

class H3StreamWriter {
 public:
  // The data reader calls this when it answers NGHTTP3_ERR_WOULDBLOCK.
  void readBlocked() { readBlocked_ = true; }

  nghttp3_ssize writev(nghttp3_conn* h3, int64_t* sid, int* fin, nghttp3_vec* vec, size_t n) {
    if (!pendingFins_.empty()) {
      *sid = *pendingFins_.begin();
      *fin = 1;
      return 0;
    }
    nghttp3_ssize rv;
    do {
      readBlocked_ = false;
      rv = nghttp3_conn_writev_stream(h3, sid, fin, vec, n);
    } while (rv == 0 && *sid == -1 && readBlocked_);
    if (rv == 0 && *fin && *sid >= 0) pendingFins_.insert(*sid);
    return rv;
  }

  // The transport took n bytes of sid; 0 is a bare FIN.
  void written(int64_t sid, std::size_t n) {
    if (n == 0) pendingFins_.erase(sid);
  }

  // sid can send nothing more (shut or closed).
  void forget(int64_t sid) { pendingFins_.erase(sid); }

 private:
  bool readBlocked_ = false;
  std::set<int64_t> pendingFins_;
};

}  // namespace ravik::api
