// vorl_sasl_texts_fuzz.cc - arbitrary text as a connection's transport
// text and as a PORT_ACCESS answer.
//
// A transport text that splits gives back its two endpoints, each at most
// 51 characters and holding exactly one "|", which with "TCP|" and the
// separating "|" spell the text again; any other text does not split.  An
// answer gives a ruleset and a domain without "|", the ruleset the
// answer's start and the domain the element after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sasl/vorl_sasl_internal.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

size_t bars(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += c == '|';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string local = "x", remote = "y";
    if (vorl_sasl_split_transport(text, local, remote)) {
        check(local.size() <= 51 && remote.size() <= 51);
        check(bars(local) == 1 && bars(remote) >= 1);
        check("TCP|" + local + "|" + remote == text);
    } else {
        check(local == "x" && remote == "y");
    }
    std::string ruleset, domain = "z";
    vorl_sasl_port_output(text, ruleset, domain);
    check(bars(ruleset) == 0 && bars(domain) == 0);
    check(text.substr(0, ruleset.size()) == ruleset);
    if (ruleset.size() < text.size()) check(text.substr(ruleset.size() + 1, domain.size()) == domain);
    else check(domain.empty());
    return 0;
}
