// Import hand-off and success log. (Being written: these bodies are
// placeholders so the rest of the program links meanwhile.)
#include "app/Internet.h"

bool CInternetApp::LoadAddOnLibrary() { return false; }
void CInternetApp::ReleaseAddOnLibrary() {}
void CInternetApp::QueueForImport(const std::string&, const std::string&, const std::string&, uint32_t) {}
void CInternetApp::LaunchImporter() {}
void CInternetApp::WriteSuccess(const std::string*, const std::string&) {}
void CInternetApp::HandOverEventLog() {}
bool CInternetApp::CreateSuccessLog() { return false; }
