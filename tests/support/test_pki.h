// A private certificate authority made at test time, with the certificates
// the TLS tests need, written as PEM files into a folder.
//
// Thread-safety: MakeTestPKI may run on any thread; it shares nothing.
#pragma once

#include <filesystem>
#include <string>

namespace tarn::testing {

struct TestPKI {
  std::string caCert;           // the authority that signed the rest below
  std::string caDir;            // a folder holding it under its hashed name
  std::string otherCACert;      // an authority that signed only otherClientCert
  std::string serverCert;       // for 127.0.0.1, ::1 and localhost
  std::string serverKey;        // the key of every server certificate
  std::string expiredCert;      // for 127.0.0.1 and localhost, expired
  std::string otherHostCert;    // for quillon.invalid only
  std::string clientCert;       // a client certificate
  std::string clientKey;        // the key of both client certificates
  std::string otherClientCert;  // a client certificate of the other authority
  std::string error;            // why the files could not be made (empty: made)
};

// Makes the keys and certificates in `dir`.
TestPKI MakeTestPKI(const std::filesystem::path& dir);

}  // namespace tarn::testing
