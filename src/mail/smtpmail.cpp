#include "mail/smtpmail.h"

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

COutgoingMail::COutgoingMail(std::string tag, std::string firstRecipient, int flag, std::string subject,
                             std::string messageFile, MessageIdPair id)
    : tag_(std::move(tag)),
      firstRecipient_(std::move(firstRecipient)),
      flag_(flag),
      subject_(std::move(subject)),
      messageFile_(std::move(messageFile)),
      id_(id) {}

void COutgoingMail::AddRecipient(const std::string& address) { copyRecipients_.push_back(address); }

void COutgoingMail::AddCC(const std::string& text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) AddRecipient(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}
