// What the SMTP sender and the NNTP session hand back to the application
// beyond the services every protocol class takes: the run's user name, the
// success log and (for the sender's local copies) the delivery list. The
// session controller makes these for the clients it builds.
#pragma once

#include <string>

#include "mail/smtpclnt.h"
#include "news/nntpclnt.h"

class CInternetApp;

class CAppSmtpResults : public CSmtpClient::Results {
 public:
  explicit CAppSmtpResults(CInternetApp& app) : app_(app) {}
  std::string UserName() override;
  void WriteSuccess(const std::string& file, const std::string& tag) override;
  bool AddDelivery(const std::string& path, const std::string& address) override;

 private:
  CInternetApp& app_;
};

class CAppNntpResults : public CNntpClient::Results {
 public:
  explicit CAppNntpResults(CInternetApp& app) : app_(app) {}
  std::string UserName() override;
  void WriteSuccess(const std::string* file, const std::string& tag) override;

 private:
  CInternetApp& app_;
};
