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

namespace vorl::test {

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
