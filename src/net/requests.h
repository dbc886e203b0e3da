// The requests a stream socket queues: a line to send, a buffer to send, a
// line to receive. Each works on the socket when performed and is finished
// by its completion callback.
#pragma once

#include <cstdint>
#include <string>

#include "net/asystskt.h"

// Sends a text and its terminator; the socket owns a copy of the text, so
// the caller's may go at once. The text and the terminator leave in one
// network write when they can.
class CSendLineRequest : public CSocketRequest {
 public:
  // secret: the argument (everything after the first blank) is masked in
  // the socket log.
  CSendLineRequest(const char* text, uint32_t code, const char* terminator, bool secret);
  int Kind() const override { return kLineSent; }
  bool IsComplete() const override { return complete_; }
  int Result() const override { return bytesSent_; }
  int Perform(CAsyncStreamSocket& socket) override;
  const char* Text() const { return text_.c_str(); }

 private:
  std::string text_;
  std::string terminator_;
  bool inTerminator_ = false;
  int offset_ = 0;
  int bytesSent_ = 0;
  int secretFrom_ = -1;
  bool batchOpened_ = false;
  bool complete_ = false;
};

// Sends a buffer: the caller's (it must live until the callback), or one the
// request owns.
class CSendBufferRequest : public CSocketRequest {
 public:
  CSendBufferRequest(const void* buffer, int length, uint32_t code)
      : CSocketRequest(code), buffer_(static_cast<const char*>(buffer)), length_(length) {}
  CSendBufferRequest(std::string owned, uint32_t code);
  int Kind() const override { return kBufferSent; }
  bool IsComplete() const override { return bytesSent_ >= length_; }
  int Result() const override { return bytesSent_; }
  int Perform(CAsyncStreamSocket& socket) override;
  const void* Buffer() const { return buffer_; }

 private:
  std::string owned_;
  const char* buffer_;
  int length_;
  int bytesSent_ = 0;
};

// Reads one line into the caller's buffer; where it ends is linecut's rule.
class CReceiveLineRequest : public CSocketRequest {
 public:
  CReceiveLineRequest(char* buffer, int size, uint32_t code, const char* terminator)
      : CSocketRequest(code), buffer_(buffer), size_(size), terminator_(terminator) {}
  // Made ready for another line (the socket keeps a finished request for
  // the next one).
  void Reset(char* buffer, int size, uint32_t code, const char* terminator) {
    SetCode(code);
    buffer_ = buffer;
    size_ = size;
    length_ = 0;
    // The protocols ask with the same terminator line after line.
    if (!SameText(terminator_, terminator)) terminator_ = terminator;
    complete_ = false;
  }
  int Kind() const override { return kLineReceived; }
  bool IsComplete() const override { return complete_; }
  int Perform(CAsyncStreamSocket& socket) override;
  char* Buffer() const { return buffer_; }
  // Bytes in the buffer, without the zero written after them.
  int Length() const { return length_; }

 private:
  static bool SameText(const std::string& kept, const char* text) {
    size_t i = 0;
    for (; i < kept.size(); ++i)
      if (text[i] != kept[i]) return false;
    return text[i] == '\0';
  }

  char* buffer_;
  int size_;
  int length_ = 0;
  std::string terminator_;
  bool complete_ = false;
};
