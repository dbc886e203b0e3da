#include "app/parselst.h"

#include "app/Internet.h"

void CParseListDeleter::operator()(CParseList* list) const { delete list; }

CParseList& CInternetApp::ParseList() {
  if (!parseList_) parseList_.reset(new CParseList);
  return *parseList_;
}
