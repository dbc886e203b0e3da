#include "mail/smtpclnt.h"

#include <cstdlib>
#include <new>

#include "app/Internet.h"
#include "platform/tick.h"

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

COutgoingMail::COutgoingMail(std::string tag, std::string firstRecipient, int flag,
                             std::string subject, std::string messageFile, uint32_t idNumber,
                             uint32_t idTick)
    : tag_(std::move(tag)),
      firstRecipient_(std::move(firstRecipient)),
      flag_(flag),
      subject_(std::move(subject)),
      messageFile_(std::move(messageFile)),
      idNumber_(idNumber),
      idTick_(idTick) {}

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

void TakeMessageIdPair(uint32_t& number, uint32_t& tick) {
  std::string text = App().GetServiceString("Next Message Id", "1");
  number = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  tick = platform::GetTickCount();
  App().WriteServiceString("Next Message Id", std::to_string(static_cast<uint32_t>(number + 1)));
}

CSmtpClient::CSmtpClient() = default;
CSmtpClient::~CSmtpClient() = default;

COutgoingMail* CSmtpClient::QueueMessage(const std::string& tag, const std::string& firstRecipient,
                                         int flag, const std::string& subject,
                                         const std::string& messageFile) {
  try {
    uint32_t number = 0;
    uint32_t tick = 0;
    TakeMessageIdPair(number, tick);
    messages_.push_back(
        std::make_unique<COutgoingMail>(tag, firstRecipient, flag, subject, messageFile, number, tick));
    return messages_.back().get();
  } catch (const std::bad_alloc&) {
    SK_LOG(kLogError, 0, 12130);
    return nullptr;
  }
}

int CSmtpClient::Start(CStatusWindow* window) {
  window_ = window;
  // The SMTP dialogue is not built yet: the sender stays idle, which the
  // controller's completion test treats as finished.
  return 1;
}

void CSmtpClient::LocalCopySlice() {
  if (!copyInProgress_) return;
}
