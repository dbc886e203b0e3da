// Server lines through the GROUP reply parser and the status-line checks.
// A reply it takes must be a 211 whose three numbers are the line's own
// fields, unsigned and of at most ten significant digits, running upwards
// (last no less than first - 1), with a name that fits the status buffer and
// holds no blank; the code is the line's leading number however the rest
// reads. Fields of 20 and more digits must be refused without any count
// overflowing on the way (the UBSan build checks that).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "news/nntpclnt.h"
#include "news/nntpgwait.h"

namespace {

bool Blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && Blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !Blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The value a field of digits stands for, written without leading zeros.
std::string Canonical(const std::string& digits) {
  size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? "0" : digits.substr(nz);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  nntp::GroupReply reply;
  bool ok = nntp::ParseGroupReply(line, reply);
  if (ok != (reply.fault == nntp::GroupReply::kNone)) std::abort();
  // The code alone, read the way a C scan reads it.
  std::string text(line.substr(0, line.find('\0')));
  char* end = nullptr;
  long code = std::strtol(text.c_str(), &end, 10);
  bool hasCode = end != text.c_str();
  if (hasCode && code >= INT32_MIN && code <= INT32_MAX && reply.code != static_cast<int>(code)) std::abort();
  if (!hasCode && (reply.code != 0 || ok)) std::abort();
  if (!ok) {
    if (!reply.group.empty()) std::abort();
  } else {
    if (reply.code != 211) std::abort();
    if (reply.group.empty() || reply.group.size() > 255) std::abort();
    for (char c : reply.group)
      if (Blank(c) || c == '\0') std::abort();
    const long numbers[3] = {reply.count, reply.first, reply.last};
    for (long n : numbers)
      if (n < 0 || n > nntp::kMaxArticleNumber) std::abort();
    if (reply.last + 1 < reply.first) std::abort();
    // The fields, read independently: "211", three runs of digits, the name.
    std::vector<std::string> fields = Fields(text);
    if (fields.size() < 5 || fields[0] != "211" || fields[4] != reply.group) std::abort();
    for (int i = 0; i < 3; ++i) {
      const std::string& f = fields[static_cast<size_t>(i) + 1];
      if (f.find_first_not_of("0123456789") != std::string::npos) std::abort();
      if (Canonical(f) != std::to_string(numbers[i])) std::abort();
    }
    // The range the collector asks for, from any stored number a forum line
    // can hold and any limit the settings can give: no count overflows.
    const long stored[] = {0, 1, reply.first, reply.last, nntp::kMaxArticleNumber};
    const int limits[] = {50, 0, -5, INT32_MAX, INT32_MIN};
    for (long s : stored)
      for (int limit : limits) {
        long from = nntp::FirstToAsk(s, reply.first, reply.last, limit);
        if (from < reply.first) std::abort();
      }
    // The same line again gives the same reply.
    nntp::GroupReply again;
    if (!nntp::ParseGroupReply(line, again) || again.group != reply.group || again.count != reply.count ||
        again.first != reply.first || again.last != reply.last)
      std::abort();
  }
  // A 211 refused for its numbers really has a field that is no number of
  // at most ten digits, or a reversed range.
  if (reply.fault == nntp::GroupReply::kPastTenDigits) {
    std::vector<std::string> fields = Fields(text);
    bool longField = false;
    for (size_t i = 1; i < fields.size() && i < 4; ++i) {
      const std::string& f = fields[i];
      if (f.find_first_not_of("0123456789") == std::string::npos && Canonical(f).size() > 10) longField = true;
    }
    if (!longField) std::abort();
  }
  // A status line is whole, coded, and free of NUL bytes.
  if (nntp::IsStatusLine(line)) {
    if (line.size() < 5 || line.find('\0') != std::string_view::npos || line.substr(line.size() - 2) != "\r\n")
      std::abort();
    for (size_t i = 0; i < 3; ++i)
      if (line[i] < '0' || line[i] > '9') std::abort();
  }
  long number = -1;
  if (nntp::ReplyArticleNumber(line, number) && (number < 0 || number > nntp::kMaxArticleNumber)) std::abort();
  return 0;
}
