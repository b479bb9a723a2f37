/*
 * Builds a throw-away PKI with OpenSSL: P-256 keys, two self-signed roots, and server and client
 * certificates signed by them. Each is written as PEM to a fixed name in a folder, along with a
 * copy of the main root under its subject-hash name. Keys and certificates are held by unique_ptr
 * with OpenSSL free functions as deleters, so early returns release them. MakeTestPKI fills in
 * every path first and reports failure only through the error field, so callers get file names
 * even when generation fails.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace tarn::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() {
  return Key(EVP_EC_gen("P-256"));
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and the certificate itself, so values such as "hash" for the
  // subject key identifier are computed from the certificate's public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so the built extension is freed here whether or not adding
  // it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subject` with `key`, signed by `issuer` (itself when
// null), valid from `fromDays` to `toDays` days from now.
Cert makeCert(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial, long fromDays,
              long toDays, bool ca, const char* altNames, bool client) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity is set as an offset from now in seconds. fromDays -1 and toDays 30 give a window from
  // a day ago to 30 days ahead, while -30 and -1 give a window that ended yesterday.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // With no issuer the certificate names and signs itself, which makes it a self-signed root.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  // Roots may sign certificates and revocation lists. Leaves are marked as not a CA, and their
  // extended key usage is clientAuth or serverAuth according to the client flag.
  if (ca) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExtension(cert.get(), signer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  }
  ok = ok && addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (altNames != nullptr) ok = ok && addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  // A failed extension or signature gives null, and the unique_ptr frees the half-built
  // certificate.
  if (!ok || X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // The file is closed even when writing failed. Success needs both the write and the close to
  // work.
  return std::fclose(f) == 0 && ok;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // The private key is written unencrypted, with no cipher or passphrase.
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestPKI MakeTestPKI(const std::filesystem::path& dir) {
  TestPKI pki;
  auto file = [&](const char* name) { return (dir / name).string(); };
  pki.caCert = file("ca.pem");
  pki.otherCACert = file("other-ca.pem");
  pki.serverCert = file("server.pem");
  pki.serverKey = file("server-key.pem");
  pki.expiredCert = file("expired.pem");
  pki.otherHostCert = file("other-host.pem");
  pki.clientCert = file("client.pem");
  pki.clientKey = file("client-key.pem");
  pki.otherClientCert = file("other-client.pem");

  // The server, expired and other-host certificates share serverKey, and both client certificates
  // share clientKey.
  Key caKey = newKey(), otherKey = newKey(), serverKey = newKey(), clientKey = newKey();
  if (!caKey || !otherKey || !serverKey || !clientKey) {
    pki.error = "cannot make keys";
    return pki;
  }
  // Subject alternative names for IPv4 loopback, IPv6 loopback and localhost.
  const char* local = "IP:127.0.0.1,IP:::1,DNS:localhost";
  Cert ca = makeCert("Test Root", caKey.get(), nullptr, nullptr, 1, -1, 30, true, nullptr, false);
  Cert other = makeCert("Other Root", otherKey.get(), nullptr, nullptr, 2, -1, 30, true, nullptr, false);
  if (!ca || !other) {
    pki.error = "cannot make the authorities";
    return pki;
  }
  // Serials are distinct: 1 and 2 for the roots, 10 to 14 for the leaves.
  Cert server = makeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 10, -1, 30, false, local, false);
  Cert expired = makeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 11, -30, -1, false, local, false);
  Cert otherHost = makeCert("quillon.invalid", serverKey.get(), ca.get(), caKey.get(), 12, -1, 30, false,
                            "DNS:quillon.invalid", false);
  Cert client = makeCert("tarn-cli test", clientKey.get(), ca.get(), caKey.get(), 13, -1, 30, false, nullptr, true);
  // Same subject and key as client, but signed by the other root, so only the issuing authority
  // differs.
  Cert otherClient =
      makeCert("tarn-cli test", clientKey.get(), other.get(), otherKey.get(), 14, -1, 30, false, nullptr, true);
  if (!server || !expired || !otherHost || !client || !otherClient) {
    pki.error = "cannot make the certificates";
    return pki;
  }
  const bool ok = writeCert(pki.caCert, ca.get()) && writeCert(pki.otherCACert, other.get()) &&
                  writeCert(pki.serverCert, server.get()) && writeKey(pki.serverKey, serverKey.get()) &&
                  writeCert(pki.expiredCert, expired.get()) && writeCert(pki.otherHostCert, otherHost.get()) &&
                  writeCert(pki.clientCert, client.get()) && writeKey(pki.clientKey, clientKey.get()) &&
                  writeCert(pki.otherClientCert, otherClient.get());
  // A folder of authorities is searched by subject hash ("1a2b3c4d.0").
  char hashed[16];
  // The hash is printed as eight lowercase hex digits plus ".0", ten characters, which fits in the
  // 16-byte buffer.
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
  std::error_code ec;
  std::filesystem::create_directories(dir / "trusted", ec);
  pki.caDir = (dir / "trusted").string();
  // caDir is set even on failure. Any failed write, including the hashed copy, gives one error
  // that names the folder.
  if (!ok || ec || !writeCert((dir / "trusted" / hashed).string(), ca.get())) {
    pki.error = "cannot write the files into " + dir.string();
  }
  return pki;
}

}  // namespace tarn::testing
