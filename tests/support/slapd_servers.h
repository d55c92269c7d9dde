// slapd_servers.h - the directory servers of the LDAP tests and benchmark.
//
// tests/support/slapd_fixture.sh starts two slapd instances on 127.0.0.1
// loaded with site-a's directory, one offering StartTLS and one without
// TLS, and writes a state file of shell assignments.  ctest runs it once
// per run as the fixture of the LDAP cases (which read the state file);
// a program that needs servers of its own (the benchmark) starts and
// stops them through SlapdServers.  No test framework here.
#ifndef VORL_TESTS_SLAPD_SERVERS_H
#define VORL_TESTS_SLAPD_SERVERS_H

#include <string>

#include <openssl/evp.h>

namespace vorl::test {

// The value of an LDIF "attr:: " line (ldapsearch writes values that are
// not plain text in base64); "<bad base64>" when it cannot be decoded.
inline std::string ldif_base64_decode(const std::string &text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "<bad base64>";
    size_t len = static_cast<size_t>(n);
    for (size_t k = text.size(); k > 0 && text[k - 1] == '='; --k) --len;
    out.resize(len);
    return out;
}

struct SlapdState {
    std::string unavailable;   // why there are no servers; empty when there are
    std::string dir;           // the scratch directory
    int tls_port = 0;          // the instance offering StartTLS
    int plain_port = 0;        // the instance without TLS
    std::string ca_file;       // the TLS instance's certificate, its own CA
    std::string wrong_ca_file; // a certificate that signed nothing here
};

// Reads a state file of the fixture script; unavailable tells why when it
// cannot be read or names no servers.
SlapdState read_slapd_state(const std::string &path);

// Servers started by the fixture script for this program alone, stopped
// (by pid) when the object goes.
class SlapdServers {
  public:
    explicit SlapdServers(std::string state_path);
    ~SlapdServers();
    SlapdServers(const SlapdServers &) = delete;
    SlapdServers &operator=(const SlapdServers &) = delete;
    const SlapdState &state() const { return state_; }

  private:
    std::string state_path_;
    SlapdState state_;
};

}  // namespace vorl::test

#endif
