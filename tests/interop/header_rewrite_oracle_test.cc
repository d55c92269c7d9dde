// header_rewrite_oracle_test.cc - the header lines that mmc_sender_rewrite
// writes on site-a, read by two outside parsers of address lists:
// Python's email.headerregistry (an address header's addresses, no
// InvalidHeaderDefect) and GMime's internet_address_list_parse in strict
// compliance mode.  Each line written (every part the overflow callback
// was handed, then the line) must parse in both with the addresses the
// case expects, in order.  Display names written as encoded words must
// come back from Python's email.header.decode_header as the case's names.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/rewrite_kit.h"
#include "header/python_oracle.h"
#include "support/testkit.h"
#include "vorl/address/route.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"

// GMime's own leaks are suppressed for the whole executable by the
// suppressions that address_oracle_test.cc defines.

namespace {

using vorl::test::str;
using rewrite_kit::limits;
using rewrite_kit::rev;
using rewrite_kit::Settings;
using rewrite_kit::treat;

struct Case {
    const char *name;
    std::string line;
    Settings settings;
    std::vector<std::string> specs;  // per line written: its addr-specs, blank-separated
    std::vector<std::string> names;  // display names that decode_header must give back
    // The registry refuses a display name that decodes to CR or LF (its
    // Address objects cannot hold one); GMime and decode_header still read
    // the line.
    bool registry_refuses_line_break = false;
};

Settings eight(const char *dest7, const char *dest8) {
    Settings s;
    s.context = true;
    s.charset8 = "utf-8";
    s.dest7 = dest7;
    s.dest8 = dest8;
    return s;
}

Settings prefixed(int32_t bits) {
    Settings s = rev(bits);
    s.context = true;
    return s;
}

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"two addresses", "a@x.test, b@y.test", {}, {"a@x.test b@y.test"}, {}},
        {"three with at most two", "a@x.test, b@y.test, c@z.test", limits(2, 1000000),
         {"a@x.test b@y.test", "c@z.test"}, {}},
        {"group past the characters", "g: a@x.test, b@x.test;", limits(1000, 263), {"a@x.test", "b@x.test"}, {}},
        {"group and a mailbox", "The Team: a@x.test, b@x.test;, c@y.test", {}, {"a@x.test b@x.test c@y.test"}, {}},
        {"empty group", "undisclosed-recipients: ;, a@x.test", {}, {"a@x.test"}, {}},
        {"clean comment", "a@x.test (see <me@there>), b@y.test", treat(clean, atfront), {"a@x.test b@y.test"}, {}},
        {"mapped comment", "a@x.test (my secret)", treat(comapping, atfront), {"a@x.test"}, {}},
        {"stripped name", "\"Joe Q. Public\" <j@x.test>", treat(atend, strip), {"j@x.test"}, {}},
        {"mapped name", "Joe <j@site-a.example>", treat(atend, pemapping), {"j@site-a.example"}, {}},
        {"brackets kept", "Joe <j@x.test>, k@y.test", treat(atend, returnpathomit), {"j@x.test k@y.test"}, {}},
        {"reverse database", "joe@rev-db.test, Joe <joe@rev-db.test>", rev(2 | 4),
         {"joe@site-a.example joe@site-a.example"}, {}},
        {"dropped mailbox", "gone@rev-db.test, b@y.test, gone@rev-db.test", rev(1 | 4), {"b@y.test"}, {}},
        {"mapping flags", "e@echo.test", rev(1 | 2 | 4), {"e.B.F.s0.s2.B.F.s0.s2.s3.s6.s8@echoxx.test"}, {}},
        {"reparsed name", "named@rev-db.test", rev(1 | 4 | 512), {"named@site-a.example"}, {}},
        {"a phrase of its own", "Joe <named@rev-db.test>, b@y.test", rev(1 | 4),
         {"named@site-a.example b@y.test"}, {}},
        {"forward value comment", "f@fwd.test, p@paren.test", prefixed(1 | 4 | 8), {"f@rev.test p@rev.test"}, {}},
        {"encoded name", "J\xc3\xb6rg M\xc3\xbcller <j@x.test>, b@y.test", eight("", ""), {"j@x.test b@y.test"},
         {"J\xc3\xb6rg M\xc3\xbcller"}},
        {"encoded comment", "j@x.test (gr\xc3\xbc\xc3\x9f)", eight("", ""), {"j@x.test"}, {"gr\xc3\xbc\xc3\x9f"}},
        {"line break stays encoded", "=?utf-8?Q?a=0D=0Ab?= <j@x.test>, b@y.test", eight("us-ascii", "utf-8"),
         {"j@x.test b@y.test"}, {"a\r\nb"}, true},
        {"empty group before a mailbox", "undisclosed-recipients: ;, a@x.test, g: ;", {}, {"a@x.test"}, {}},
    };
    return all;
}

class HeaderRewriteOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        ASSERT_TRUE(inst_.start_site_a());
        static const bool initialised = (g_mime_init(), true);
        (void)initialised;
    }

    // Every line the rewrite writes: the callback's parts, then the line.
    std::vector<std::string> written(const Case &c) {
        std::vector<std::string> lines;
        const std::string last = rewrite_kit::rewrite(c.settings, c.line, &lines);
        lines.push_back(last);
        return lines;
    }

    vorl::test::Installation inst_;
};

// GMime's addr-specs of a line (groups flattened), or "refused".
std::string gmime_specs(const std::string &text) {
    GMimeParserOptions *options = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    InternetAddressList *list = internet_address_list_parse(options, text.c_str());
    g_mime_parser_options_free(options);
    if (list == nullptr) return "refused";
    std::vector<std::string> specs;
    auto walk = [&](auto &&self, InternetAddressList *l) -> void {
        for (int i = 0; i < internet_address_list_length(l); ++i) {
            InternetAddress *ia = internet_address_list_get_address(l, i);
            if (INTERNET_ADDRESS_IS_GROUP(ia)) {
                self(self, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)));
            } else {
                const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
                specs.push_back(addr != nullptr ? addr : "");
            }
        }
    };
    walk(walk, list);
    g_object_unref(list);
    std::string out;
    for (const auto &s : specs) out += (out.empty() ? "" : " ") + s;
    return out;
}

// Per line: "ok" or "defect" or "raise", the addr-specs, and the whole line
// decoded by decode_header (hex).
const char *kPythonScript = R"(import sys
from email import errors
from email.header import decode_header, make_header
from email.headerregistry import HeaderRegistry
reg = HeaderRegistry()
for l in sys.stdin:
    t = bytes.fromhex(l.strip()).decode('utf-8', 'surrogateescape')
    decoded = str(make_header(decode_header(t))).encode('utf-8', 'surrogateescape').hex()
    try:
        h = reg('To', t)
        bad = any(isinstance(d, errors.InvalidHeaderDefect) for d in h.defects)
        specs = ' '.join(a.addr_spec for a in h.addresses)
        print(('defect' if bad else 'ok') + '\t' + specs + '\t' + decoded)
    except ValueError as e:
        print(('line-break' if 'CR or LF' in str(e) else 'raise') + '\t-\t' + decoded)
    except Exception as e:
        print('raise\t' + repr(e).replace('\t', ' ') + '\t' + decoded)
)";

TEST_F(HeaderRewriteOracle, EveryLineWrittenParsesWithItsAddresses) {
    VORL_REQUIRE_PEER(vorl::test::python_has("email.headerregistry"), "python3 with the email package");
    std::vector<std::string> all, hex;
    std::vector<size_t> first;
    std::vector<std::vector<std::string>> per_case;
    for (const Case &c : cases()) {
        per_case.push_back(written(c));
        first.push_back(all.size());
        for (const auto &l : per_case.back()) {
            all.push_back(l);
            hex.push_back(vorl::test::to_hex(l));
        }
    }
    int status = -1;
    const std::vector<std::string> py = vorl::test::python_lines(kPythonScript, hex, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(py.size(), all.size());
    for (size_t k = 0; k < cases().size(); ++k) {
        const Case &c = cases()[k];
        SCOPED_TRACE(c.name);
        const auto &lines = per_case[k];
        ASSERT_EQ(lines.size(), c.specs.size()) << lines.front();
        std::string decoded_all;
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            const std::string &answer = py[first[k] + i];
            const size_t t1 = answer.find('\t'), t2 = answer.find('\t', t1 + 1);
            ASSERT_NE(t2, std::string::npos) << answer;
            if (c.registry_refuses_line_break) {
                EXPECT_EQ(answer.substr(0, t1), "line-break") << answer;
            } else {
                EXPECT_EQ(answer.substr(0, t1), "ok") << answer;
                EXPECT_EQ(answer.substr(t1 + 1, t2 - t1 - 1), c.specs[i]);
            }
            decoded_all += vorl::test::from_hex(answer.substr(t2 + 1));
            EXPECT_EQ(gmime_specs(lines[i]), c.specs[i]);
        }
        for (const auto &n : c.names) EXPECT_NE(decoded_all.find(n), std::string::npos) << n << " in " << decoded_all;
    }
}

}  // namespace
