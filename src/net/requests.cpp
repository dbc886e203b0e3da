/*
 * Moves lines and buffers through a stream socket in resumable steps. Each Perform keeps its
 * progress in the request, so after a -1 from the socket the next call goes on where the last one
 * stopped. Sends advance by the count SendImpl took; receiving alternates between the socket's
 * unread bytes and Refill until linecut reports a complete line.
 */
#include "net/requests.h"

#include <cstring>
#include <string_view>

#include "net/linecut.h"

// ---------------------------------------------------------------------------
// CSendLineRequest

CSendLineRequest::CSendLineRequest(const char* text, uint32_t code, const char* terminator, bool secret)
    : CSocketRequest(code), text_(text), terminator_(terminator) {
  if (secret) {
    size_t blank = text_.find(' ');
    if (blank != std::string::npos) secretFrom_ = static_cast<int>(blank) + 1;
  }
}

int CSendLineRequest::Perform(CAsyncStreamSocket& s) {
  if (complete_) return 0;
  // The batch stays open across a -1 return and is closed only after the terminator has gone, so a
  // resumed call must not open it again.
  if (!batchOpened_) {
    // Text and terminator leave in one network write when they can.
    s.BeginSendBatch();
    batchOpened_ = true;
  }
  int r = 0;
  const int length = static_cast<int>(text_.size());
  if (!inTerminator_) {
    while (offset_ < length) {
      // The mask is relative to the bytes still unsent. For a secret "PASS abc", secretFrom_ is 5:
      // the first send masks [5, 8), and after 6 bytes have gone the next masks [-1, 2).
      int maskFrom = secretFrom_ >= 0 ? secretFrom_ - offset_ : 0;
      int maskTo = secretFrom_ >= 0 ? length - offset_ : 0;
      r = s.SendImpl(text_.data() + offset_, length - offset_, 0, maskFrom, maskTo);
      if (r == -1) return -1;
      offset_ += r;
      bytesSent_ += r;
    }
    inTerminator_ = true;
    offset_ = 0;
  }
  const int termLength = static_cast<int>(terminator_.size());
  while (offset_ < termLength) {
    r = s.SendImpl(terminator_.data() + offset_, termLength - offset_, 0, 0, 0);
    if (r == -1) return -1;
    offset_ += r;
    bytesSent_ += r;
  }
  s.EndSendBatch();
  complete_ = true;
  // This is the last send's count only; Result() has the total.
  return r;
}

// ---------------------------------------------------------------------------
// CSendBufferRequest

CSendBufferRequest::CSendBufferRequest(std::string owned, uint32_t code)
    : CSocketRequest(code),
      owned_(std::move(owned)),
      buffer_(owned_.data()),
      length_(static_cast<int>(owned_.size())) {}

int CSendBufferRequest::Perform(CAsyncStreamSocket& s) {
  if (bytesSent_ >= length_) return 0;
  int r = s.SendImpl(buffer_ + bytesSent_, length_ - bytesSent_, 0, 0, 0);
  if (r == -1) return -1;
  bytesSent_ += r;
  return r;
}

// ---------------------------------------------------------------------------
// CReceiveLineRequest

int CReceiveLineRequest::Perform(CAsyncStreamSocket& s) {
  if (complete_) return 0;
  // Keeps room for the terminator and the closing zero: size 10 with CR LF gives 7.
  const ptrdiff_t limit = static_cast<ptrdiff_t>(size_) - static_cast<ptrdiff_t>(terminator_.size()) - 1;
  int taken = 0;
  for (;;) {
    std::string_view avail = s.Unread();
    // At the limit no refill is made, so a full buffer can be cut without waiting for more input.
    if (avail.empty() && length_ < limit) {
      if (s.Refill() < 0) return -1;
      avail = s.Unread();
    }
    const linecut::Cut cut =
        linecut::CutLine(std::string_view(buffer_, static_cast<size_t>(length_)), terminator_, limit, avail);
    const int n = static_cast<int>(cut.take);
    if (n > 0) std::memcpy(buffer_ + length_, avail.data(), cut.take);
    length_ += n;
    buffer_[length_] = '\0';
    // Consumed only after the copy, since avail is a view of the socket's own unread bytes.
    s.Consume(n);
    taken += n;
    if (cut.complete) {
      // An over-long line's rest is read by the next request as a line of
      // its own.
      complete_ = true;
      return taken;
    }
  }
}
