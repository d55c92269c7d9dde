// received_test.cc - the Received line of each copy on site-a: every value
// is read back by a time-stamp-line grammar written here from RFC 5321
// section 4.4 (from, by, with, id, for, comments, ";" date-time), its date
// by python3's email.utils.parsedate_to_datetime; then the pieces: the
// host, identifier host and version, the original sender, the recipient
// named on a receivedfor channel only for a single recipient, without its
// source route and with a host given to a bare local part, the original
// recipient only when it names another address, bytes with the top bit
// set, the contexts that get no line, and one line of this submission
// above the message's own lines after two copies.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enqueue/wtend_internal.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"

namespace {

using vorl::test::str;

// ---- the grammar ----

// One time-stamp line as RFC 5321 section 4.4 reads it:
//   Stamp = From-domain By-domain Opt-info [CFWS] ";" FWS date-time
// with Opt-info = [Via] [With] [ID] [For].  Comments are kept in order,
// without their parentheses and with quoted pairs undone.
struct Stamp {
    std::string from, by, via, with, id, for_, date;
    std::vector<std::string> comments;
};

class StampParser {
  public:
    // loose_from: the from domain may be any RFC 5322 dot-atom (as a
    // client's name written with "$" escapes is), not only a Domain.
    StampParser(std::string_view text, bool loose_from) : s_(text), loose_from_(loose_from) {}

    // The stamp, or the error with where it happened.
    std::optional<Stamp> parse(std::string *error) {
        Stamp st;
        if (!keyword("from") || !fws() || !(loose_from_ ? dot_atom(&st.from) : extended_domain(&st.from)))
            return fail(error, "from-domain");
        if (!cfws(&st.comments) || !keyword("by") || !fws() || !extended_domain(&st.by))
            return fail(error, "by-domain");
        clause("via", &st.via, &StampParser::atom, &st.comments);
        clause("with", &st.with, &StampParser::atom, &st.comments);
        clause("id", &st.id, &StampParser::id_value, &st.comments);
        clause("for", &st.for_, &StampParser::path_or_mailbox, &st.comments);
        cfws(&st.comments);
        if (!take(';') || !fws()) return fail(error, "\";\" FWS");
        st.date = std::string(s_.substr(i_));
        if (st.date.empty()) return fail(error, "date-time");
        return st;
    }

  private:
    using Value = bool (StampParser::*)(std::string *);

    std::optional<Stamp> fail(std::string *error, const char *what) {
        *error = std::string("no ") + what + " at " + std::to_string(i_) + ": " + std::string(s_.substr(i_));
        return std::nullopt;
    }

    bool more() const { return i_ < s_.size(); }
    char peek() const { return more() ? s_[i_] : '\0'; }
    bool take(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    static bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool atext(char c) {
        return alpha(c) || digit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    }

    bool keyword(std::string_view k) {
        if (s_.size() - i_ < k.size()) return false;
        for (size_t n = 0; n < k.size(); ++n)
            if ((s_[i_ + n] | 0x20) != k[n]) return false;
        i_ += k.size();
        return true;
    }

    // FWS within one stored line: one or more blanks or tabs.
    bool fws() {
        const size_t start = i_;
        while (peek() == ' ' || peek() == '\t') ++i_;
        return i_ > start;
    }

    // comment = "(" *([FWS] ccontent) [FWS] ")"
    bool comment(std::string *text) {
        if (!take('(')) return false;
        int depth = 1;
        while (more()) {
            const char c = s_[i_++];
            if (c == '\\') {
                if (!more()) return false;
                text->push_back(s_[i_++]);
            } else if (c == '(') {
                ++depth;
                text->push_back(c);
            } else if (c == ')') {
                if (--depth == 0) return true;
                text->push_back(c);
            } else if (static_cast<unsigned char>(c) < 32 && c != '\t') {
                return false;
            } else {
                text->push_back(c);
            }
        }
        return false;
    }

    // CFWS = (1*([FWS] comment) [FWS]) / FWS
    bool cfws(std::vector<std::string> *comments) {
        const size_t start = i_;
        for (;;) {
            const size_t before = i_;
            fws();
            std::string text;
            if (peek() == '(') {
                if (!comment(&text)) {
                    i_ = before;
                    return false;
                }
                comments->push_back(text);
                continue;
            }
            break;
        }
        return i_ > start;
    }

    // Optional clause: CFWS keyword FWS value; nothing taken when absent.
    void clause(std::string_view k, std::string *out, Value value, std::vector<std::string> *comments) {
        const size_t start = i_;
        std::vector<std::string> seen;
        if (cfws(&seen) && keyword(k) && fws() && (this->*value)(out)) {
            comments->insert(comments->end(), seen.begin(), seen.end());
            return;
        }
        out->clear();
        i_ = start;
    }

    // sub-domain = Let-dig [Ldh-str]; Domain = sub-domain *("." sub-domain)
    bool domain(std::string *out) {
        const size_t start = i_;
        do {
            if (!alpha(peek()) && !digit(peek())) {
                i_ = start;
                return false;
            }
            while (alpha(peek()) || digit(peek()) || peek() == '-') ++i_;
            if (s_[i_ - 1] == '-') {
                i_ = start;
                return false;
            }
        } while (take('.'));
        *out = std::string(s_.substr(start, i_ - start));
        return true;
    }

    // address-literal = "[" ( IPv4 / "IPv6:" IPv6 ) "]", read loosely as
    // digits and dots, or hexadecimal digits and colons after the tag.
    bool address_literal(std::string *out) {
        const size_t start = i_;
        if (!take('[')) return false;
        const bool v6 = keyword("ipv6:");
        while (digit(peek()) || peek() == '.' ||
               (v6 && (peek() == ':' || std::isxdigit(static_cast<unsigned char>(peek())))))
            ++i_;
        if (!take(']') || i_ - start < 3) {
            i_ = start;
            return false;
        }
        *out = std::string(s_.substr(start, i_ - start));
        return true;
    }

    // Extended-Domain = Domain / ( Domain FWS "(" TCP-info ")" ) /
    //                   ( address-literal FWS "(" TCP-info ")" )
    // TCP-info = address-literal / ( Domain FWS address-literal )
    bool extended_domain(std::string *out) {
        std::string name;
        const bool literal = !domain(&name);
        if (literal && !address_literal(&name)) return false;
        const size_t after = i_;
        std::string info, addr;
        if (fws() && take('(') &&
            (address_literal(&addr) || (domain(&info) && fws() && address_literal(&addr))) && take(')')) {
            *out = std::string(s_.substr(after - name.size(), i_ - (after - name.size())));
            return true;
        }
        i_ = after;
        *out = name;
        return !literal;
    }

    bool dot_atom(std::string *out) {
        const size_t start = i_;
        do {
            const size_t word = i_;
            while (atext(peek())) ++i_;
            if (i_ == word) {
                i_ = start;
                return false;
            }
        } while (take('.'));
        *out = std::string(s_.substr(start, i_ - start));
        return true;
    }

    bool atom(std::string *out) {
        const size_t start = i_;
        while (atext(peek())) ++i_;
        *out = std::string(s_.substr(start, i_ - start));
        return i_ > start;
    }

    // ID = CFWS "ID" FWS ( Atom / msg-id ); msg-id as RFC 5322 has it,
    // "<" dot-atom-text "@" dot-atom-text ">".
    bool id_value(std::string *out) {
        const size_t start = i_;
        std::string left, right;
        if (take('<') && dot_atom(&left) && take('@') && dot_atom(&right) && take('>')) {
            *out = std::string(s_.substr(start, i_ - start));
            return true;
        }
        i_ = start;
        return atom(out);
    }

    // Quoted-string = DQUOTE *(qtextSMTP / quoted-pairSMTP) DQUOTE
    bool quoted_string() {
        const size_t start = i_;
        if (!take('"')) return false;
        while (more() && peek() != '"') {
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '\\') {
                if (!more() || s_[i_] < 32 || s_[i_] > 126) break;
                ++i_;
            } else if (c < 32 || c > 126) {
                break;
            }
        }
        if (take('"')) return true;
        i_ = start;
        return false;
    }

    // Mailbox = Local-part "@" ( Domain / address-literal )
    bool mailbox(std::string *out) {
        const size_t start = i_;
        std::string word, host;
        const bool local = quoted_string() || dot_atom(&word);
        if (local && take('@') && (domain(&host) || address_literal(&host))) {
            *out = std::string(s_.substr(start, i_ - start));
            return true;
        }
        i_ = start;
        return false;
    }

    // For = CFWS "FOR" FWS ( Path / Mailbox ); Path = "<" Mailbox ">" here.
    bool path_or_mailbox(std::string *out) {
        const size_t start = i_;
        std::string box;
        if (take('<') && mailbox(&box) && take('>')) {
            *out = box;
            return true;
        }
        i_ = start;
        return mailbox(out);
    }

    std::string_view s_;
    size_t i_ = 0;
    bool loose_from_;
};

// The moment a date-time text denotes for python3 (seconds since the
// epoch), or -1 when it does not read as one.
long long python_epoch(const std::string &date) {
    int status = -1;
    const std::string out = vorl::test::run_command(
        "python3 -c 'import sys, email.utils; "
        "print(int(email.utils.parsedate_to_datetime(sys.argv[1]).timestamp()))' '" +
            date + "' 2>/dev/null",
        &status);
    return status == 0 ? std::atoll(out.c_str()) : -1;
}

// ---- the fixture ----

// Channels the test adds to its copy of site-a: one whose official host
// name has no dot, one that does not name recipients.
constexpr char kExtraChannels[] =
    "\n"
    "tcp_short smtp\n"
    "shortgate\n"
    "\n"
    "tcp_quiet smtp noreceivedfor\n"
    "tcp-quiet-daemon.site-a.example\n";

const std::string kBanner = std::string("VORL ") + VORL_VERSION_TEXT;

class Received : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        inst_.write_table("vorl.cnf", vorl::test::read_file(inst_.table() + "/vorl.cnf") + kExtraChannels);
        ASSERT_TRUE(vorl::test::start_configuration());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        saved_master_ = *mm_master_table;
        initstrings(&c_->mm_source_system, "client.example.net");
        initstrings(&c_->mm_source_protocol, "ESMTP");
        initstrings(&c_->mm_session_unique_id, "0KZZ00A01B2C3D");
        initstrings(&c_->mm_return_address, "sender@example.net");
        c_->mm_destination_channel = channel("tcp_local");
        state_.context = c_;
        state_.current_receivedfor = TRUE;
        state_.current_receivedfrom = TRUE;
        initstrings(&envelope_from_.val, "other@example.net");
        state_.previous_envelope_from = &envelope_from_;
        to("rcpt@example.org");
        state_.current_orig_to.length = -1;
        he_init_header(header_);
    }
    void TearDown() override {
        he_dispose_header(header_);
        mmc_sbend(&c_);
        mm_master_table->received_domain = saved_master_.received_domain;
        mm_master_table->id_domain = saved_master_.id_domain;
        mm_master_table->received_version = saved_master_.received_version;
    }

    static mm_channel *channel(const char *name) {
        mm_channel *ch = mm_lookup_channel(name);
        EXPECT_NE(ch, nullptr) << name;
        return ch;
    }

    void to(const std::string &address) {
        initstring(&state_.current_to, address.data(), static_cast<int32_t>(address.size()));
    }
    void orig_to(const std::string &text) {
        initstring(&state_.current_orig_to, text.data(), static_cast<int32_t>(text.size()));
    }

    // The lines of the Received type list, first to last.
    std::vector<he_line_buffer *> received_lines() const {
        std::vector<he_line_buffer *> out;
        for (he_line_buffer *l = header_[he_received]; l != nullptr; l = l->lnext) out.push_back(l);
        return out;
    }

    // Builds the line and reads it back: the stamp, checked against the
    // grammar and the clock, with the line marked as this submission's at
    // the front of both lists.
    Stamp build(bool loose_from = false) {
        const long long before = static_cast<long long>(time(nullptr));
        vorl::enqueue::build_received(header_, &state_);
        const long long after = static_cast<long long>(time(nullptr));
        he_line_buffer *line = header_[he_received];
        EXPECT_NE(line, nullptr);
        if (line == nullptr) return {};
        EXPECT_EQ(line->lvalu, 0);
        EXPECT_EQ(header_[he_weave_first], line);
        EXPECT_EQ(line->lover, nullptr);
        const std::string value = str(line->ltext);
        for (char ch : value) EXPECT_LT(static_cast<unsigned char>(ch), 128u) << value;
        std::string error;
        std::optional<Stamp> st = StampParser(value, loose_from).parse(&error);
        EXPECT_TRUE(st.has_value()) << value << "\n" << error;
        if (!st) return {};
        const long long when = python_epoch(st->date);
        EXPECT_GE(when, before - 1) << st->date;
        EXPECT_LE(when, after + 1) << st->date;
        value_ = value;
        return *st;
    }

    vorl::test::Installation inst_;
    mm_context *c_ = nullptr;
    mm_master_record saved_master_{};
    vstringl envelope_from_{};  // the copy's recipients carry an envelope From
    wtend_state state_{};
    he_header header_{};
    std::string value_;  // the text of the last line built
};

// Without the options the host and identifier host are the local channel's
// official host name and the comment after the host is the library's own
// banner; a client written with its address takes the RFC's extended
// form; "with" follows the protocol.
TEST_F(Received, PiecesFromTheContextAndTheLocalHost) {
    initstrings(&c_->mm_source_system, "client.example.net (client.example.net [192.0.2.7])");
    const Stamp st = build();
    EXPECT_EQ(st.from, "client.example.net (client.example.net [192.0.2.7])");
    EXPECT_EQ(st.by, "site-a.example");
    EXPECT_EQ(st.with, "ESMTP");
    EXPECT_EQ(st.id, "<0KZZ00A01B2C3D@site-a.example>");
    EXPECT_EQ(st.for_, "rcpt@example.org");
    EXPECT_EQ(st.comments, (std::vector<std::string>{kBanner, "original mail from sender@example.net"}));
    EXPECT_EQ(value_.rfind("from client.example.net (client.example.net [192.0.2.7]) by site-a.example (" + kBanner +
                               ") with ESMTP id <0KZZ00A01B2C3D@site-a.example> (original mail from "
                               "sender@example.net) for rcpt@example.org; ",
                           0),
              0u)
        << value_;
}

// RECEIVED_DOMAIN, ID_DOMAIN and RECEIVED_VERSION take the places of the
// local host and the banner; without a protocol there is no "with".
TEST_F(Received, OptionsAndAnEmptyProtocol) {
    initstrings(&mm_master_table->received_domain, "mx.site-a.example");
    initstrings(&mm_master_table->id_domain, "ids.site-a.example");
    initstrings(&mm_master_table->received_version, "Site A relay 7.2");
    c_->mm_source_protocol.length = 0;
    const Stamp st = build();
    EXPECT_EQ(st.by, "mx.site-a.example");
    EXPECT_EQ(st.id, "<0KZZ00A01B2C3D@ids.site-a.example>");
    EXPECT_EQ(st.with, "");
    ASSERT_FALSE(st.comments.empty());
    EXPECT_EQ(st.comments[0], "Site A relay 7.2");
    EXPECT_NE(value_.find(" (Site A relay 7.2) id <"), std::string::npos) << value_;
}

// The original sender needs an envelope From of the copy's recipients,
// their Received-from setting and a return address; one holding
// parentheses or a backslash stays one comment.
TEST_F(Received, OriginalSender) {
    vstringl *from = &envelope_from_;
    struct Case {
        vstringl *envelope_from;
        boolean receivedfrom;
        const char *return_address;
        std::vector<std::string> comments;
    } cases[] = {
        {nullptr, TRUE, "sender@example.net", {kBanner}},
        {from, FALSE, "sender@example.net", {kBanner}},
        {from, TRUE, "", {kBanner}},
        {from, TRUE, "sender@example.net", {kBanner, "original mail from sender@example.net"}},
        {from, TRUE, "\"a) b\\\\(c\"@example.net", {kBanner, "original mail from \"a) b\\\\(c\"@example.net"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.return_address);
        state_.previous_envelope_from = k.envelope_from;
        state_.current_receivedfrom = k.receivedfrom;
        initstrings(&c_->mm_return_address, k.return_address);
        const Stamp st = build();
        EXPECT_EQ(st.comments, k.comments) << value_;
        EXPECT_EQ(st.for_, "rcpt@example.org") << value_;
    }
    EXPECT_EQ(received_lines().size(), 1u);
}

// The recipient, and its original recipient, are named only on a
// receivedfor channel and when the copy's recipients allow it; the
// recipient only when there is exactly one, the original recipient when
// the copy's recipients share one.  The recipient loses its source route
// and a bare local part gets the test channel's host when that holds a
// dot, else the local host.  Without a destination channel the reprocess
// channel decides.
TEST_F(Received, TheRecipientNamed) {
    struct Case {
        const char *destination;  // null: none
        boolean receivedfor;
        std::string to;           // "-": several recipients
        std::string named;        // empty: no " for "
    } cases[] = {
        {"tcp_local", TRUE, "rcpt@example.org", "rcpt@example.org"},
        {"l", TRUE, "Rcpt@Example.Org", "Rcpt@Example.Org"},
        {"tcp_local", TRUE, "-", ""},
        {"tcp_local", TRUE, "", ""},
        {"tcp_local", FALSE, "rcpt@example.org", ""},
        {"tcp_quiet", TRUE, "rcpt@example.org", ""},
        {"tcp_local", TRUE, "@hop1.example,@hop2.example:user", "user@tcp-local-daemon.site-a.example"},
        {"tcp_local", TRUE, "@hop1.example:user@example.org", "user@example.org"},
        {"tcp_local", TRUE, "@hop1.example:\"a:b\"@example.org", "\"a:b\"@example.org"},
        {"tcp_local", TRUE, "bare", "bare@tcp-local-daemon.site-a.example"},
        {"l", TRUE, "bare", "bare@site-a.example"},
        {"tcp_short", TRUE, "bare", "bare@site-a.example"},
        {"tcp_short", TRUE, "@hop.example:bare", "bare@site-a.example"},
        {nullptr, TRUE, "bare", "bare@reprocess-daemon.site-a.example"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.destination != nullptr ? k.destination : "(none)") + " " + k.to);
        c_->mm_destination_channel = k.destination != nullptr ? channel(k.destination) : nullptr;
        state_.current_receivedfor = k.receivedfor;
        if (k.to == "-") {
            state_.current_to.length = -1;
        } else {
            to(k.to);
        }
        // The recipients share an original recipient: a named one names
        // itself, so only a copy without a named recipient on a channel
        // that allows it shows the shared one.
        orig_to("rfc822;" + (k.named.empty() ? std::string("list@example.org") : k.to));
        const Stamp st = build();
        EXPECT_EQ(st.for_, k.named) << value_;
        const bool allowed = k.receivedfor && (k.destination == nullptr || std::string(k.destination) != "tcp_quiet");
        EXPECT_EQ(value_.find("(ORCPT rfc822;list@example.org)") != std::string::npos, k.named.empty() && allowed)
            << value_;
        EXPECT_EQ(value_.find(" for "), k.named.empty() ? std::string::npos : value_.find(" for " + k.named))
            << value_;
    }
}

// The original recipient: of type rfc822 only when it names another
// mailbox than the recipient (case ignored), rendered as its local part and
// domain after "rfc822;"; any other type as it stands; both as xtext.
TEST_F(Received, OriginalRecipient) {
    struct Case {
        std::string orig;
        std::string comment;  // empty: none
    } cases[] = {
        {"rfc822;rcpt@example.org", ""},
        {"RFC822;RCPT@Example.ORG", ""},
        {"rfc822;Rcpt Person <rcpt@example.org>", ""},
        {"rfc822;list@example.org", "ORCPT rfc822;list@example.org"},
        {"RFC822;List Name <list@example.org>", "ORCPT rfc822;list@example.org"},
        {"rfc822;\"odd (one)\"@example.org", "ORCPT rfc822;+22odd +28one+29+22@example.org"},
        {"rfc822;a@example.org, b@example.org", ""},
        {"rfc822;<<broken", ""},
        {"x-local;Joe+Office", "ORCPT x-local;Joe+2BOffice"},
        {"", ""},
    };
    state_.previous_envelope_from = nullptr;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.orig);
        if (k.orig.empty())
            state_.current_orig_to.length = -1;
        else
            orig_to(k.orig);
        const Stamp st = build();
        std::vector<std::string> want{kBanner};
        if (!k.comment.empty()) want.push_back(k.comment);
        EXPECT_EQ(st.comments, want) << value_;
        EXPECT_EQ(st.for_, "rcpt@example.org");
    }
}

// Every byte with the top bit set becomes "$", the digit of its low four
// bits, then that of its high four.
TEST_F(Received, EightBitBytes) {
    initstrings(&c_->mm_source_system, "caf\xE9.example");
    const Stamp st = build(/*loose_from=*/true);
    EXPECT_EQ(st.from, "caf$9E.example");
    EXPECT_EQ(value_.rfind("from caf$9E.example by ", 0), 0u) << value_;
}

// A context that keeps its recipients' order, or has no source system, gets
// no line, and keeps the lines it has.
TEST_F(Received, NoLine) {
    const std::string text = "Received: from a.example by b.example; Mon, 28 Dec 2026 10:00:00 +0000\n";
    he_state *push = nullptr;
    he_push_header(&push, header_, text.data(), static_cast<int>(text.size()));
    he_push_header(&push, header_, nullptr, -1);
    free(push);
    ASSERT_EQ(received_lines().size(), 1u);
    c_->mm_keep_order = TRUE;
    vorl::enqueue::build_received(header_, &state_);
    c_->mm_keep_order = FALSE;
    c_->mm_source_system.length = 0;
    vorl::enqueue::build_received(header_, &state_);
    ASSERT_EQ(received_lines().size(), 1u);
    EXPECT_NE(received_lines()[0]->lvalu, 0);
}

// Two copies: the second copy's line replaces the first one's at the top
// of both lists; the message's own Received lines stay below it in order.
TEST_F(Received, OneLineOfThisSubmissionPerCopy) {
    const std::string text =
        "Received: from a.example by b.example; Mon, 28 Dec 2026 10:00:00 +0000\n"
        "Subject: two hops\n"
        "Received: from c.example by a.example; Mon, 28 Dec 2026 09:00:00 +0000\n";
    he_state *push = nullptr;
    he_push_header(&push, header_, text.data(), static_cast<int>(text.size()));
    he_push_header(&push, header_, nullptr, -1);
    free(push);
    const std::vector<he_line_buffer *> own = received_lines();
    ASSERT_EQ(own.size(), 2u);

    EXPECT_EQ(build().for_, "rcpt@example.org");
    to("second@example.org");
    EXPECT_EQ(build().for_, "second@example.org");

    const std::vector<he_line_buffer *> lines = received_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], own[0]);
    EXPECT_EQ(lines[2], own[1]);
    int ours = 0;
    std::vector<he_line_buffer *> woven;
    for (he_line_buffer *l = header_[he_weave_first]; l != nullptr; l = l->lwnex) {
        if (l->ltype == he_received) woven.push_back(l);
        ours += l->ltype == he_received && l->lvalu == 0;
    }
    EXPECT_EQ(ours, 1);
    EXPECT_EQ(woven, lines);
    EXPECT_EQ(header_[he_weave_first], lines[0]);
    EXPECT_EQ(str(own[0]->ltext), "from a.example by b.example; Mon, 28 Dec 2026 10:00:00 +0000");
}

}  // namespace
