// address_repair_test.cc - what other readers make of the broken address
// texts that parsing with repair mends (tests/fixtures/addresses/broken.txt),
// printed for information: no other reader shares the repair's rules, so
// the counts decide nothing.  The case fails only when a reader cannot be
// run at all.
//
// Ours: ap_fixup_parse with ap_null_fixup and the fixture's default hosts,
// every mailbox rendered.  The peers: GMime's internet_address_list_parse
// with its default (lenient) options, and Python's email package, both the
// header registry's address parser and email.utils.getaddresses (through
// tests/interop/address_repair.py).  Groups are flattened everywhere.
//
// A reader gives a usable address for a text when one of its addresses is
// an addr-spec with a local part (atoms or quoted strings apart by dots)
// and a domain (atoms apart by dots, or a domain literal); it gives the
// same mailboxes as ours when its addr-specs are ours (local part and
// domain rendered, the route left out, which GMime drops), in order.  The
// totals count texts.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "address/broken_cases.h"
#include "header/python_oracle.h"
#include "support/testkit.h"
#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

namespace {

using Addresses = std::vector<std::string>;  // addr-specs, in order

struct Answer {
    Addresses specs;
    std::string raised;  // the exception a Python reader raised
};

struct Ours {
    Addresses specs;
    std::string shown;  // every mailbox rendered whole, or "REJECT"
};

std::string rendered(const ap_mailbox *m, ap_parts_set parts) {
    vstring v;
    ap_mailbox_ref_to_vstring(&v, m, FALSE, parts);
    return std::string(v.body, static_cast<size_t>(v.length));
}

Ours ours(const std::string &text) {
    bigvstring in;
    biginitstring(&in, text.data(), static_cast<int32_t>(text.size()));
    vstring local, remote;
    initstrings(&local, vorl::test::kRepairLocal);
    initstrings(&remote, vorl::test::kRepairRemote);
    ap_address_list *list = ap_fixup_parse(&in, nullptr, 0, &local, &remote, ap_null_fixup);
    Ours o;
    auto add = [&o](const ap_mailbox *m) {
        o.specs.push_back(rendered(m, AP_PART_LOCAL | AP_PART_DOMAIN));
        o.shown += (o.shown.empty() ? "" : ", ") +
                   rendered(m, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN | AP_PART_PHRASE);
    };
    for (const ap_address_list *l = list; l != nullptr; l = l->next) {
        if (l->elem->kind == ap_mailbox_kind) {
            add(l->elem->un.mbx);
            continue;
        }
        for (const ap_mailbox_list *m = l->elem->un.grp->list; m != nullptr; m = m->next) add(m->mbox);
    }
    if (list == nullptr) o.shown = "REJECT";
    ap_dispose_address_list(list);
    return o;
}

// GMime's addresses, nested groups flattened.
void gmime_addresses(InternetAddressList *list, Addresses &out) {
    for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
        InternetAddress *ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            gmime_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
        } else {
            const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
            out.push_back(addr != nullptr ? addr : "");
        }
    }
}

Answer gmime(const std::string &text) {
    static const bool initialised = (g_mime_init(), true);
    (void)initialised;
    InternetAddressList *list = internet_address_list_parse(nullptr, text.c_str());
    Addresses out;
    gmime_addresses(list, out);
    if (list != nullptr) g_object_unref(list);
    return {out, ""};
}

// One field of the script's line: hex addresses apart by blanks, or "!"
// and the exception's name.
Answer python_field(const std::string &field) {
    if (!field.empty() && field[0] == '!') return {{}, field.substr(1)};
    Answer out;
    std::istringstream in(field);
    for (std::string h; in >> h;) out.specs.push_back(vorl::test::from_hex(h));
    return out;
}

// The characters of an atom.
bool atext(char c) {
    return isalnum(static_cast<unsigned char>(c)) || strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Words apart by single dots, each an atom or (quoted true) a quoted
// string, or (literal true) the whole a domain literal.
bool dotted(std::string_view s, bool quoted, bool literal) {
    if (literal && s.size() >= 2 && s.front() == '[' && s.back() == ']')
        return s.substr(1, s.size() - 2).find_first_of("[]\\") == std::string_view::npos;
    for (size_t i = 0;; ++i) {
        const size_t from = i;
        if (quoted && i < s.size() && s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) i += s[i] == '\\';
            if (i++ >= s.size()) return false;
        } else {
            while (i < s.size() && atext(s[i])) ++i;
        }
        if (i == from) return false;
        if (i == s.size()) return true;
        if (s[i] != '.') return false;
    }
}

// An addr-spec with a local part and a domain: the last "@" outside quotes
// between dotted words and dotted labels (or a domain literal).
bool addr_spec(const std::string &s) {
    size_t at = std::string::npos;
    bool quote = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (quote && s[i] == '\\') ++i;
        else if (s[i] == '"') quote = !quote;
        else if (!quote && s[i] == '@') at = i;
    }
    if (at == std::string::npos) return false;
    const std::string_view v(s);
    return dotted(v.substr(0, at), true, false) && dotted(v.substr(at + 1), false, true);
}

bool usable(const Addresses &a) { return std::any_of(a.begin(), a.end(), addr_spec); }

std::string joined(const Addresses &a) {
    std::string out;
    for (const std::string &s : a) out += (out.empty() ? "" : ", ") + (s.empty() ? std::string("(empty)") : s);
    return out.empty() ? "none" : out;
}

struct Peer {
    const char *name;
    int usable = 0, same = 0;
};

TEST(AddressRepairPeers, CountsForInformation) {
    const std::vector<vorl::test::BrokenCase> cases = vorl::test::broken_cases();
    ASSERT_FALSE(cases.empty());
    std::vector<std::string> hex;
    for (const auto &c : cases) hex.push_back(vorl::test::to_hex(c.text));
    int status = -1;
    const std::vector<std::string> lines = vorl::test::python_lines(
        vorl::test::read_file(std::string(VORL_SOURCE_DIR) + "/tests/interop/address_repair.py"), hex, &status);
    ASSERT_EQ(status, 0) << "python3 and its email package must run";
    ASSERT_EQ(lines.size(), cases.size());

    Peer peers[] = {{"GMime"}, {"registry"}, {"getaddresses"}};
    int our_usable = 0, repaired = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const size_t tab = lines[i].find('\t');
        ASSERT_NE(tab, std::string::npos) << lines[i];
        const Ours o = ours(cases[i].text);
        const Answer answers[] = {gmime(cases[i].text), python_field(lines[i].substr(0, tab)),
                                  python_field(lines[i].substr(tab + 1))};
        our_usable += usable(o.specs);
        repaired += !o.specs.empty();
        std::cout << cases[i].name << ": [" << cases[i].text << "]\n  ours: " << o.shown << "\n";
        for (size_t p = 0; p < 3; ++p) {
            const Answer &a = answers[p];
            const bool use = usable(a.specs), same = !o.specs.empty() && a.specs == o.specs;
            peers[p].usable += use;
            peers[p].same += same;
            std::cout << "  " << peers[p].name << ": " << (a.raised.empty() ? joined(a.specs) : "raised " + a.raised)
                      << (use ? "" : "  (nothing usable)") << (same ? "  (same as ours)" : "") << "\n";
        }
    }
    std::cout << "texts: " << cases.size() << "; usable: ours " << our_usable;
    for (const Peer &p : peers) std::cout << ", " << p.name << " " << p.usable;
    std::cout << "; same mailboxes as ours (of " << repaired << " repaired):";
    for (const Peer &p : peers) std::cout << " " << p.name << " " << p.same;
    std::cout << std::endl;
}

}  // namespace
