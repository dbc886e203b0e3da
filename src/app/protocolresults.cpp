/*
 * Passes the protocol clients' results on to the application, which must outlive these adapters
 * because they hold only a reference to it.
 */
#include "app/protocolresults.h"

#include <memory>
#include <new>

#include "app/Internet.h"
#include "app/parselst.h"

std::string CAppSmtpResults::UserName() { return app_.UserName(); }

void CAppSmtpResults::WriteSuccess(const std::string& file, const std::string& tag) {
  app_.WriteSuccess(&file, tag);
}

bool CAppSmtpResults::AddDelivery(const std::string& path, const std::string& address) {
  try {
    app_.ParseList().Add(std::make_unique<CMemoItem>(path, address));
    return true;
  } catch (const std::bad_alloc&) {
    // Nothing was queued; the caller gets false rather than an exception.
    return false;
  }
}

std::string CAppNntpResults::UserName() { return app_.UserName(); }

void CAppNntpResults::WriteSuccess(const std::string* file, const std::string& tag) {
  app_.WriteSuccess(file, tag);
}
