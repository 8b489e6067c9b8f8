// A throwaway self-signed TLS certificate for "localhost" (or the names
// given) and 127.0.0.1 (or the IPv4 addresses given),
// made with GnuTLS when a test starts and written to a private temporary
// folder that is removed with it. Nothing secret is ever committed.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base_testing/temp_dir.h"

namespace hoplark::link::link_testing {

// Creates the key and certificate in the constructor and writes both as PEM files into dir_, which
// is built before the constructor body runs, so the folder exists by then.
class TestCertificate {
 public:
  // names must not be empty, since front() is read for the common name. Every name and every IPv4
  // address goes into the subject alternative names.
  explicit TestCertificate(const std::vector<std::string>& names = {"localhost"},
                           const std::vector<std::array<unsigned char, 4>>& ipv4 = {{127, 0, 0, 1}}) {
    gnutls_global_init();
    // owner_all leaves only the owner able to list or read the folder that will hold the private
    // key.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    std::random_device rd;
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    check(gnutls_x509_privkey_init(&key));
    // ECDSA key on the P-256 curve, the last argument being GnuTLS's flags word.
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
    check(gnutls_x509_crt_init(&crt));
    check(gnutls_x509_crt_set_version(crt, 3));
    unsigned char serial[8];
    for (auto& b : serial) b = static_cast<unsigned char>(rd());
    // A DER integer whose top bit is set reads as negative, so clearing it keeps the random 8-byte
    // serial positive.
    serial[0] &= 0x7f;
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial));
    auto now = time(nullptr);
    // Valid from an hour ago to a day ahead, 25 hours in all, so a clock slightly behind still
    // accepts it.
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600));
    check(gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600));
    const auto& cn = names.front();
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                        static_cast<unsigned>(cn.size())));
    for (const auto& name : names)
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND));
    for (const auto& ip : ipv4)
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), 4, GNUTLS_FSAN_APPEND));
    // Marks it a CA with no path-length limit (-1), which together with the cert-sign usage lets a
    // client that trusts this file verify the certificate signed by itself.
    check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1));
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN));
    check(gnutls_x509_crt_set_key(crt, key));
    // Signing the certificate with its own key makes it self-signed: issuer and subject are the
    // same.
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0));
    gnutls_datum_t out;
    // export2 allocates out.data, and write frees it, so out can be reused for the key export
    // below.
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out));
    write(cert_file(), out);
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out));
    write(key_file(), out);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  // Copies are refused so the two file paths stay tied to a single owner of the folder.
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  // Fixed names inside dir_, so each call returns the same path that the constructor wrote.
  std::string cert_file() const { return (dir_.path() / "cert.pem").string(); }
  std::string key_file() const { return (dir_.path() / "key.pem").string(); }

 private:
  // GnuTLS reports failure as a negative code; gnutls_strerror turns it into the exception's text.
  static void check(int r) {
    if (r < 0) throw std::runtime_error(gnutls_strerror(r));
  }
  // Writes the raw PEM bytes unchanged, then releases the GnuTLS buffer with gnutls_free, the
  // allocator that made it.
  static void write(const std::string& path, gnutls_datum_t& d) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
  }
  ::hoplark::base_testing::TempDir dir_;
};

}  // namespace hoplark::link::link_testing
