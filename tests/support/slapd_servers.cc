// slapd_servers.cc - reading the directory servers' state file, and
// starting and stopping servers of a program's own through the fixture
// script (slapd_servers.h).
#include "support/slapd_servers.h"

#include <cstdlib>
#include <fstream>

namespace vorl::test {
namespace {

// Only a matching outer pair goes: '/tmp/x' becomes /tmp/x, while a lone quote is too short and
// stays as it is.
std::string unquote(std::string v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    return v;
}

// 0 stands for no usable port: "389" gives 389, but "", "389x", "0" and "70000" all give 0, which
// read_slapd_state takes as missing.
int port_of(const std::string &v) {
    char *end = nullptr;
    const long p = std::strtol(v.c_str(), &end, 10);
    return end && *end == '\0' && p > 0 && p < 65536 ? static_cast<int>(p) : 0;
}

std::string run_script(const std::string &verb, const std::string &state_path) {
    const std::string command = std::string("'") + VORL_SLAPD_FIXTURE + "' " + verb + " '" + state_path + "'";
    const int status = std::system(command.c_str());
    // The status is the raw one from std::system, so on Linux a script that exits with 1 is
    // reported as 256.
    return status == 0 ? "" : "slapd_fixture.sh " + verb + " failed (status " + std::to_string(status) + ")";
}

}  // namespace

SlapdState read_slapd_state(const std::string &path) {
    SlapdState s;
    std::ifstream in(path);
    if (!in) {
        s.unavailable = "no directory server state in " + path + " (run through ctest, fixture slapd)";
        return s;
    }
    for (std::string line; std::getline(in, line);) {
        // The split is at the first '=', so a value may hold more of them; lines without one and
        // unknown keys are passed over.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = unquote(line.substr(eq + 1));
        if (key == "SLAPD_UNAVAILABLE") s.unavailable = value;
        else if (key == "SLAPD_DIR") s.dir = value;
        else if (key == "SLAPD_TLS_PORT") s.tls_port = port_of(value);
        else if (key == "SLAPD_PLAIN_PORT") s.plain_port = port_of(value);
        else if (key == "SLAPD_CA_FILE") s.ca_file = value;
        else if (key == "SLAPD_WRONG_CA_FILE") s.wrong_ca_file = value;
    }
    // A reason the script gave itself is kept. The scratch directory and the wrong CA file are not
    // needed for the state to count as complete.
    if (s.unavailable.empty() && (s.tls_port == 0 || s.plain_port == 0 || s.ca_file.empty()))
        s.unavailable = "the directory server state in " + path + " is incomplete";
    return s;
}

SlapdServers::SlapdServers(std::string state_path) : state_path_(std::move(state_path)) {
    const std::string failed = run_script("start", state_path_);
    // The state is read even after a failed start, since a reason found there is preferred to the
    // bare exit status.
    state_ = read_slapd_state(state_path_);
    if (!failed.empty() && state_.unavailable.empty()) state_.unavailable = failed;
}

// Stop runs even when the start failed, with the same state path, and its result is dropped.
SlapdServers::~SlapdServers() { run_script("stop", state_path_); }

}  // namespace vorl::test
