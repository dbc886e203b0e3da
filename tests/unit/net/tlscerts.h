// Certificates for TLS tests, made on the spot with the OpenSSL library: a
// test authority, a server certificate it signed for pop.test and
// 127.0.0.1, one for the same names that has expired, and a second
// authority that signed nothing the servers show. Header only, so that the
// protocol tests of other folders can use it too.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace sktest {

struct TestPki {
  std::string dir;
  std::string caFile;       // the authority that signed the servers' certificates
  std::string otherCaFile;  // an authority that signed none of them
  std::string chain, key;   // pop.test, DNS:pop.test and IP:127.0.0.1, valid now
  std::string expiredChain, expiredKey;
};

namespace pki_detail {

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// issuer null: self-signed authority. Times in seconds from now.
inline X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long from, long to,
                      long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Skylark tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  AddExt(x, issuer ? issuer : x, NID_subject_key_identifier, "hash");
  if (!issuer) {
    AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, issuer, NID_authority_key_identifier, "keyid");
    AddExt(x, issuer, NID_basic_constraints, "CA:FALSE");
    AddExt(x, issuer, NID_subject_alt_name, "DNS:pop.test,IP:127.0.0.1");
    AddExt(x, issuer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

inline bool WritePem(const std::string& path, X509* cert, X509* more, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = true;
  if (cert) ok = ok && PEM_write_X509(f, cert) == 1;
  if (more) ok = ok && PEM_write_X509(f, more) == 1;
  if (key) ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace pki_detail

// Makes the files in a new folder under /tmp; dir is empty when that failed.
inline TestPki MakeTestPki() {
  using namespace pki_detail;
  TestPki p;
  char tmpl[] = "/tmp/sktls-XXXXXX";
  if (!mkdtemp(tmpl)) return p;
  const std::string dir = tmpl;
  const long day = 86400;
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* otherKey = EVP_EC_gen("P-256");
  EVP_PKEY* srvKey = EVP_EC_gen("P-256");
  X509* ca = MakeCert(caKey, "Skylark Test CA", nullptr, nullptr, -day, 30 * day, 1);
  X509* other = MakeCert(otherKey, "Skylark Other CA", nullptr, nullptr, -day, 30 * day, 2);
  X509* good = MakeCert(srvKey, "pop.test", ca, caKey, -day, 30 * day, 3);
  X509* expired = MakeCert(srvKey, "pop.test", ca, caKey, -10 * day, -day, 4);
  bool ok = WritePem(dir + "/ca.pem", ca, nullptr, nullptr) && WritePem(dir + "/other-ca.pem", other, nullptr, nullptr) &&
            WritePem(dir + "/server.pem", good, nullptr, nullptr) && WritePem(dir + "/server.key", nullptr, nullptr, srvKey) &&
            WritePem(dir + "/expired.pem", expired, nullptr, nullptr);
  X509_free(ca);
  X509_free(other);
  X509_free(good);
  X509_free(expired);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(otherKey);
  EVP_PKEY_free(srvKey);
  if (!ok) return p;
  p.dir = dir;
  p.caFile = dir + "/ca.pem";
  p.otherCaFile = dir + "/other-ca.pem";
  p.chain = dir + "/server.pem";
  p.key = dir + "/server.key";
  p.expiredChain = dir + "/expired.pem";
  p.expiredKey = p.key;
  return p;
}

// The test authority and certificates, made once per test program.
inline const TestPki& Pki() {
  static const TestPki pki = MakeTestPki();
  return pki;
}

}  // namespace sktest
