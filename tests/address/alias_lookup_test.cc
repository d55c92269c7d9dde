// alias_lookup_test.cc - one alias looked up on site-a, in the alias file
// and in the system and personal alias databases: a keyword written alone,
// the positional members of a list (kept values, the Reply-to that gains
// the return address, Errors-to from the envelope From), the moderator
// path and what it puts back, every failure result with the hold value and
// the URL contexts left closed, personal list files refused while the
// process runs with raised privileges, sequence numbers reserved from a
// sequence file, the receipt step, the status bits each database gives,
// and a list read from the directory server.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/address/alias.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::big;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// The sources a row looks in.
enum Source { kFile = 0, kSystem = alias_database, kPersonal = personal_alias_database };

// Every value a lookup sets, as the caller keeps them; the texts start
// with recognisable old values.
struct Lookup {
    int32_t status_bits = 0, alias_entry = 0, alias_last = 0, alias_index = 0, alias_using = -1;
    bigvstring alias_line = big("");
    int32_t alias_lineptr = 1;
    vstring envelope_from = vs("old-from"), reply_to = vs("old-reply"), errors_to = vs("old-errors"),
            warnings_to = vs("old-warnings"), comments = vs("old-comments"), username = vs("old-user"),
            list_tag = vs("old-tag");
    int32_t sequence_number = 0, delivery_receipt = 0, read_receipt = 0;
    vstring private_name = vs(""), list_name = vs(""), digest_delta = vs("");
    boolean receivedfor = TRUE, receivedfrom = FALSE;
    int32_t holdit = 0;
    mm_sieve *sieve = nullptr;
    mm_header_addition_record *header_addition = nullptr;
    mm_alias_arguments arguments{};

    Lookup() {
        const char *names[] = {"old-precedence", "old-sensitivity", "old-importance", "old-deferred",
                               "old-expiry",     "old-priority",    "old-conversion"};
        vstring *fields[] = {&arguments.precedence, &arguments.sensitivity, &arguments.importance,
                             &arguments.deferred,   &arguments.expiry,      &arguments.priority,
                             &arguments.conversion_tag};
        for (int i = 0; i < 7; ++i) *fields[i] = vs(names[i]);
    }
    std::string arguments_text() const {
        std::string s;
        for (const vstring *v : {&arguments.precedence, &arguments.sensitivity, &arguments.importance,
                                 &arguments.deferred, &arguments.expiry, &arguments.priority,
                                 &arguments.conversion_tag})
            s += str(*v) + ";";
        return s;
    }
};

class AliasLookup : public ::testing::Test {
  protected:
    void TearDown() override {
        if (context_) {
            mm_dispose_header_additions(context_.get());
            mm_dispose_sieve_state(context_.get());
        }
    }
    // Starts site-a; prepare runs on the laid-out installation first.
    void start(const std::function<void(Installation &)> &prepare = {}, int ldap_port = 389) {
        if (prepare) {
            inst_.lay_site_a(1, ldap_port);
            prepare(inst_);
            ASSERT_TRUE(vorl::test::start_configuration());
        } else {
            unsetenv("VORL_CONFIG_DATA");
            ASSERT_TRUE(inst_.start_site_a(1, ldap_port));
        }
        context_ = std::make_unique<mm_context>();
        context_->mm_aliases_allowed =
            MM_ALIASES_PERSONAL | MM_ALIASES_SYSTEM | MM_ALIASES_FILE | MM_ALIASES_NAME_TABLE;
        from("alice@site-a.example");
    }
    void from(const std::string &address) {
        context_->mm_mapped_return_address = vs(address);
        context_->mm_return_address = vs(address);
    }
    int32_t lookup(Source source, const std::string &name, Lookup &l, boolean expanding = FALSE,
                   boolean private_list = FALSE, const std::string &subaddress = "") {
        const vstring adr = vs(name);
        const vstring sub = vs(subaddress);
        mm_context *c = context_.get();
        if (source == kFile)
            return mm_alias_lookup_hash(c, &adr, &adr, &sub, &l.status_bits, &l.alias_entry, &l.alias_last,
                                        &l.alias_index, &l.alias_using, &l.alias_line, &l.alias_lineptr,
                                        &l.envelope_from, &l.reply_to, &l.errors_to, &l.warnings_to, &l.comments,
                                        &l.username, &l.list_tag, &l.sequence_number, &l.delivery_receipt,
                                        &l.read_receipt, expanding, private_list, &l.private_name, &l.list_name,
                                        &l.digest_delta, &l.receivedfor, &l.receivedfrom, &l.holdit, &l.sieve,
                                        &l.header_addition, &l.arguments);
        return mm_alias_lookup_database(c, &adr, &adr, &sub, source, &l.status_bits, &l.alias_index,
                                        &l.alias_using, &l.alias_line, &l.alias_lineptr, &l.envelope_from,
                                        &l.reply_to, &l.errors_to, &l.warnings_to, &l.comments, &l.username,
                                        &l.list_tag, &l.sequence_number, &l.delivery_receipt, &l.read_receipt,
                                        expanding, private_list, &l.private_name, &l.list_name, &l.digest_delta,
                                        &l.receivedfor, &l.receivedfrom, &l.holdit, &l.sieve, &l.header_addition,
                                        &l.arguments);
    }
    // The members a found alias hands out, as written; the list's URL
    // context is closed at the end.
    std::vector<std::string> members(Lookup &l) {
        std::vector<std::string> out;
        vstring addr{};
        for (int guard = 0; guard < 100; ++guard) {
            if (mmc_next_user(&addr, nullptr, &l.alias_entry, l.alias_last, context_.get(), &l.alias_index,
                              l.alias_using, &l.alias_line, &l.alias_lineptr, nullptr, FALSE) == 0)
                return out;
            out.push_back(str(addr));
        }
        ADD_FAILURE() << "more than 100 members";
        return out;
    }
    std::string table(const std::string &name) const { return inst_.table() + "/" + name; }

    Installation inst_;
    std::unique_ptr<mm_context> context_;
};

const char *source_name(Source s) { return s == kFile ? "file" : s == kSystem ? "system" : "personal"; }

// ---- keyword members and positional members ----

// The last member of an alias file entry is always an address, so a
// keyword written alone is handed out; in a database value it is applied.
TEST_F(AliasLookup, AKeywordWrittenAloneIsAnAddressInTheFileAndAKeywordInTheDatabase) {
    start();
    Lookup f;
    ASSERT_EQ(lookup(kFile, "loner", f), MM_ALIAS_FOUND);
    EXPECT_EQ(f.alias_using, mm_using_pool);
    EXPECT_EQ(str(f.username), "old-user");
    EXPECT_EQ(members(f), std::vector<std::string>{"[username] nobody"});

    Lookup d;
    ASSERT_EQ(lookup(kSystem, "dbloner", d), MM_ALIAS_FOUND);
    EXPECT_EQ(d.alias_using, mm_using_line);
    EXPECT_EQ(str(d.username), "nobody");
    EXPECT_EQ(members(d), std::vector<std::string>{});
}

// After a list's keywords come envelope From, Reply-to, Errors-to,
// Warnings-to and Comments; "^", "&" and "*" keep the caller's value.
TEST_F(AliasLookup, PositionalMembersSetOrKeepTheirValues) {
    start();
    // A return address of n characters.
    auto ret = [](size_t n) { return std::string(n - 15, 'r') + "@site-a.example"; };
    struct Case {
        Source source;
        const char *name;
        std::string return_address;
        boolean use_errors_to;
        const char *envelope_from, *reply_to;
        std::string want_reply;  // empty: reply_to as given
        const char *errors_to, *warnings_to, *comments;
    } cases[] = {
        {kSystem, "dblist", "", FALSE, "dbowner@site-a.example", "Db List <dblist@site-a.example>", "",
         "old-errors", "old-warnings", "old-comments"},
        {kFile, "editors", "", FALSE, "editors-owner@site-a.example", "Editors <editors@site-a.example>", "",
         "old-errors", "old-warnings", "old-comments"},
        // Originator reply on: ", " and the return address when both lengths add up to 249 at most.
        {kSystem, "dbreply", "alice@site-a.example", FALSE, "dbowner@site-a.example", "lists@site-a.example",
         "lists@site-a.example, alice@site-a.example", "old-errors", "old-warnings", "old-comments"},
        {kSystem, "dbreply", ret(229), FALSE, "dbowner@site-a.example", "lists@site-a.example",
         "lists@site-a.example, " + ret(229), "old-errors", "old-warnings", "old-comments"},
        {kSystem, "dbreply", ret(230), FALSE, "dbowner@site-a.example", "lists@site-a.example", "",
         "old-errors", "old-warnings", "old-comments"},
        // USE_ERRORS_TO: the envelope From member also becomes Errors-to when none is written.
        {kSystem, "dbowned", "", TRUE, "dbowner@site-a.example", "old-reply", "", "dbowner@site-a.example",
         "old-warnings", "old-comments"},
        {kSystem, "dbowned", "", FALSE, "dbowner@site-a.example", "old-reply", "", "old-errors", "old-warnings",
         "old-comments"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(source_name(c.source)) + " " + c.name + " return " + c.return_address);
        mm_master_table->use_errors_to = c.use_errors_to;
        from(c.name == std::string("editors") ? "mod@site-a.example" : "alice@site-a.example");
        if (!c.return_address.empty()) context_->mm_return_address = vs(c.return_address);
        Lookup l;
        ASSERT_EQ(lookup(c.source, c.name, l), MM_ALIAS_FOUND);
        EXPECT_EQ(l.alias_using, mm_using_file);
        EXPECT_EQ(str(l.envelope_from), c.envelope_from);
        EXPECT_EQ(str(l.reply_to), c.want_reply.empty() ? std::string(c.reply_to) : c.want_reply);
        EXPECT_EQ(str(l.errors_to), c.errors_to);
        EXPECT_EQ(str(l.warnings_to), c.warnings_to);
        EXPECT_EQ(str(l.comments), c.comments);
        EXPECT_FALSE(members(l).empty());
    }
}

// A posting from anyone but the moderator goes to the moderator alone,
// with the header additions, user name, arguments, tag and receipts the
// caller had; the moderator's own posting (in any case of letters), and an
// expansion, reach the list with the list's values.
TEST_F(AliasLookup, TheModeratorPathPutsBackWhatTheListSet) {
    start();
    struct Case {
        Source source;
        const char *name, *originator;
        boolean expanding;
        bool to_moderator;
        const char *username, *tag, *argument_field;
        std::vector<std::string> list_members;
    } cases[] = {
        {kFile, "editors", "bob@partner.example", FALSE, true, "editors-list", "[editors]", "list", {}},
        {kFile, "editors", "mod@site-a.example", FALSE, false, "editors-list", "[editors]", "list",
         {"dave@partner.example", "erin@partner.example"}},
        {kFile, "editors", "Mod <MOD@Site-A.Example>", FALSE, false, "editors-list", "[editors]", "list",
         {"dave@partner.example", "erin@partner.example"}},
        {kFile, "editors", "bob@partner.example", TRUE, false, "editors-list", "[editors]", "list",
         {"dave@partner.example", "erin@partner.example"}},
        {kSystem, "dbmod", "bob@partner.example", FALSE, true, "dbmod-user", "[dbmod]", "urgent", {}},
        {kSystem, "dbmod", "mod@site-a.example", FALSE, false, "dbmod-user", "[dbmod]", "urgent",
         {"dave@partner.example", "erin@partner.example"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + c.originator + (c.expanding ? " expanding" : ""));
        from(c.originator);
        mm_dispose_header_additions(context_.get());
        Lookup l;
        l.delivery_receipt = MM_RECEIPT_SUCCESS | MM_RECEIPT_DELAY;
        l.read_receipt = 5;
        const std::string old_arguments = l.arguments_text();
        ASSERT_EQ(lookup(c.source, c.name, l, c.expanding), MM_ALIAS_FOUND);
        if (c.to_moderator) {
            EXPECT_EQ(l.alias_using, mm_using_line);
            EXPECT_EQ(str(l.alias_line), "mod@site-a.example");
            EXPECT_EQ(str(l.username), "old-user");
            EXPECT_EQ(str(l.list_tag), "old-tag");
            EXPECT_EQ(l.arguments_text(), old_arguments);
            EXPECT_EQ(l.header_addition, nullptr);
            EXPECT_EQ(l.delivery_receipt, MM_RECEIPT_SUCCESS | MM_RECEIPT_DELAY);
            EXPECT_EQ(l.read_receipt, 5);
            l.alias_lineptr = 1;
            EXPECT_EQ(members(l), std::vector<std::string>{"mod@site-a.example"});
            continue;
        }
        EXPECT_EQ(l.alias_using, mm_using_file);
        EXPECT_EQ(str(l.username), c.username);
        EXPECT_EQ(str(l.list_tag), c.tag);
        const std::string field = c.source == kFile ? str(l.arguments.precedence) : str(l.arguments.priority);
        EXPECT_EQ(field, c.argument_field);
        EXPECT_EQ(l.header_addition != nullptr, c.source == kFile);
        // Delay removed, the list flag added, the success request relayed.
        EXPECT_EQ(l.delivery_receipt, MM_RECEIPT_RELAYED | MM_RECEIPT_FAILURE | MM_RECEIPT_LIST);
        EXPECT_EQ(l.read_receipt, -1);
        EXPECT_EQ(members(l), c.list_members);
    }
}

// ---- results ----

// Every failure with the hold value it leaves, and no URL context left
// open; a keyword's list that cannot be opened is a failure, not "not
// found".
TEST_F(AliasLookup, EachFailureGivesItsResultAndLeavesNoListOpen) {
    start();
    struct Case {
        Source source;
        const char *name;
        boolean expanding, reprocessing;
        const char *originator;
        int32_t want, want_holdit;
    } cases[] = {
        {kFile, "nosuch", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_NOT_FOUND, 0},
        {kSystem, "nosuch", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_NOT_FOUND, 0},
        {kPersonal, "nosuch", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_NOT_FOUND, 0},
        {kFile, "closed", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_LOCKED, 0},
        {kFile, "noexpand", TRUE, FALSE, "alice@site-a.example", MM_ALIAS_REFUSED, 0},
        {kFile, "unmoderated", FALSE, FALSE, "bob@partner.example", MM_ALIAS_NO_MODERATOR, 0},
        {kFile, "gone", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_NO_LIST, 0},
        {kFile, "broken", TRUE, FALSE, "alice@site-a.example", MM_ALIAS_UNREADABLE, 0},
        {kFile, "broken", FALSE, TRUE, "alice@site-a.example", MM_ALIAS_UNREADABLE, 0},
        {kFile, "broken", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_REPROCESS, MM_HOLD_REPROCESS},
        {kSystem, "dbdown", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_REPROCESS, MM_HOLD_REPROCESS},
        // A list that a keyword names cannot be opened.
        {kFile, "badkeyword", TRUE, FALSE, "alice@site-a.example", MM_ALIAS_UNREADABLE, 0},
        {kFile, "badkeyword", FALSE, TRUE, "alice@site-a.example", MM_ALIAS_UNREADABLE, 0},
        {kFile, "badkeyword", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_REPROCESS, MM_HOLD_REPROCESS},
        {kSystem, "dbbadkeyword", TRUE, FALSE, "alice@site-a.example", MM_ALIAS_UNREADABLE, 0},
        {kSystem, "dbbadkeyword", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_REPROCESS, MM_HOLD_REPROCESS},
        // Not refused outside an expansion, and the moderator's posting goes on.
        {kFile, "noexpand", FALSE, FALSE, "alice@site-a.example", MM_ALIAS_FOUND, 0},
        {kFile, "unmoderated", FALSE, FALSE, "mod@site-a.example", MM_ALIAS_FOUND, 0},
    };
    // Contexts only move between the free lists of their types: the free
    // ones in all lists stay as many as every list read is closed.
    auto free_contexts = [] {
        size_t n = 0;
        for (int32_t t = 0; t < MM_URL_LISTS; ++t) n += vorl::test::url_free_list(t).size();
        return n;
    };
    const size_t free_before = free_contexts();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(source_name(c.source)) + " " + c.name + (c.expanding ? " expanding" : "") +
                     (c.reprocessing ? " reprocessing" : "") + " from " + c.originator);
        context_->mm_reprocessing = c.reprocessing;
        from(c.originator);
        Lookup l;
        EXPECT_EQ(lookup(c.source, c.name, l, c.expanding), c.want);
        EXPECT_EQ(l.holdit, c.want_holdit);
        if (c.want == MM_ALIAS_FOUND) members(l);
        EXPECT_EQ(free_contexts(), free_before);
    }
}

// A database that cannot be read: -10, or -12 for the system database
// when USE_ALIAS_DATABASE is 2.
TEST_F(AliasLookup, ADatabaseThatCannotBeReadFails) {
    start([](Installation &inst) {
        inst.set_tailor("VORL_ALIAS_DATABASE", inst.table() + "/missing/aliasesdb");
        inst.set_tailor("VORL_PERSONAL_ALIAS_DATABASE", inst.table() + "/missing/personal_aliasesdb");
    });
    struct Case {
        Source source;
        int32_t use_alias_database, want;
    } cases[] = {
        {kPersonal, 1, MM_ALIAS_DATABASE},
        {kSystem, 1, MM_ALIAS_DATABASE},
        {kPersonal, 2, MM_ALIAS_DATABASE},
        {kSystem, 2, MM_ALIAS_DATABASE_TEMPORARY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(source_name(c.source)) + " USE_ALIAS_DATABASE=" +
                     std::to_string(c.use_alias_database));
        mm_master_table->use_alias_database = c.use_alias_database;
        Lookup l;
        EXPECT_EQ(lookup(c.source, "multi", l), c.want);
        EXPECT_EQ(l.alias_lineptr, 1);
    }
}

// While the process runs with raised privileges (another effective user),
// a list file named for a personal lookup is refused as one that cannot
// be opened; the same lookup for the system reads it.
TEST_F(AliasLookup, PersonalListFilesAreRefusedWhilePrivilegesAreRaised) {
    VORL_REQUIRE_PEER(getuid() == 0, "root, to run with another effective user");
    start();
    ASSERT_EQ(chmod(inst_.root().c_str(), 0755), 0);  // the other user may read the lists
    const int status = vorl::test::in_child([&] {
        if (seteuid(65534) != 0) return 90;
        struct Row {
            boolean private_list, expanding;
            int32_t want, want_holdit;
        } rows[] = {
            {TRUE, TRUE, MM_ALIAS_UNREADABLE, 0},
            {TRUE, FALSE, MM_ALIAS_REPROCESS, MM_HOLD_REPROCESS},
            {FALSE, FALSE, MM_ALIAS_FOUND, 0},
        };
        int n = 0;
        for (const Row &r : rows) {
            ++n;
            Lookup l;
            if (lookup(kFile, "news", l, r.expanding, r.private_list) != r.want || l.holdit != r.want_holdit)
                return n;
            if (r.want == MM_ALIAS_FOUND) members(l);
        }
        // An expansion looks every source up as personal.
        const vstring mbox = vs("news");
        if (mmc_expand_alias(context_.get(), &mbox, nullptr, mm_process_expansion) != MM_ALIAS_UNREADABLE) return 10;
        return 0;
    });
    EXPECT_EQ(status, 0) << "the failing row (10: the expansion, 90: seteuid)";
}

// ---- sequence numbers, receipts, status bits ----

// The number reserved from the sequence file, plus the old number's
// multiple of 10,000,000, negated for a suffix; stripped to 10,000,000 plus
// the remainder; nothing reserved in an expansion.
TEST_F(AliasLookup, SequenceNumbersComeFromTheSequenceFile) {
    start();
    struct Case {
        const char *name;
        int32_t old_number;
        boolean expanding;
        int32_t want;
        const char *file_after;
    } cases[] = {
        {"dbprefix", 0, FALSE, 42, "42"},
        {"dbprefix", 30000001, FALSE, 30000042, "42"},
        {"dbprefix", -20000000, FALSE, 20000042, "42"},
        {"dbsuffix", 0, FALSE, -42, "42"},
        {"dbsuffix", -20000005, FALSE, -20000042, "42"},
        {"dbstrip", 30000001, FALSE, 10000042, "42"},
        {"dbstrip", 0, FALSE, 10000042, "42"},
        {"dbprefix", 5, TRUE, 5, "41"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.old_number) + (c.expanding ? " expanding" : ""));
        inst_.write_table("list_numbered.seq", "          41");
        Lookup l;
        l.sequence_number = c.old_number;
        ASSERT_EQ(lookup(kSystem, c.name, l, c.expanding), MM_ALIAS_FOUND);
        EXPECT_EQ(l.sequence_number, c.want);
        std::string after = vorl::test::read_file(table("list_numbered.seq"));
        after.erase(0, after.find_first_not_of(' '));
        while (!after.empty() && (after.back() == '\n' || after.back() == ' ')) after.pop_back();
        EXPECT_EQ(after, c.file_after);
    }
}

// Suppressed delivery receipts turn a success request into a relayed one
// and add the failure request; suppressed read receipts become -1.  A list
// suppresses both unless kept, a simple alias only with an envelope From.
TEST_F(AliasLookup, TheReceiptStepFollowsTheSuppression) {
    start();
    struct Case {
        Source source;
        const char *name;
        int32_t delivery, read, want_delivery, want_read;
    } cases[] = {
        {kFile, "staff", MM_RECEIPT_SUCCESS, 5, MM_RECEIPT_SUCCESS, 5},
        {kSystem, "dbfrom", MM_RECEIPT_SUCCESS, 5, MM_RECEIPT_RELAYED | MM_RECEIPT_FAILURE, -1},
        {kFile, "news", MM_RECEIPT_SUCCESS | MM_RECEIPT_DELAY, 5,
         MM_RECEIPT_RELAYED | MM_RECEIPT_FAILURE | MM_RECEIPT_LIST, -1},
        {kFile, "news", MM_RECEIPT_FAILURE, 0, MM_RECEIPT_FAILURE | MM_RECEIPT_LIST, -1},
        {kSystem, "dbkept", MM_RECEIPT_SUCCESS | MM_RECEIPT_DELAY, 5, MM_RECEIPT_SUCCESS | MM_RECEIPT_LIST, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Lookup l;
        l.delivery_receipt = c.delivery;
        l.read_receipt = c.read;
        ASSERT_EQ(lookup(c.source, c.name, l), MM_ALIAS_FOUND);
        EXPECT_EQ(l.delivery_receipt, c.want_delivery);
        EXPECT_EQ(l.read_receipt, c.want_read);
        members(l);
    }
}

// The system database's entries show the alias, never the expansion; the
// personal database's status bits are the user's own.
TEST_F(AliasLookup, StatusBitsDependOnTheSource) {
    start();
    struct Case {
        Source source;
        os_status_bits stored;
        int32_t want;
    } cases[] = {
        {kSystem, 0, MM_ALIAS_STATUS_PUBLIC},
        {kSystem, MM_ALIAS_STATUS_HEADER_EXPANSION | 1, MM_ALIAS_STATUS_PUBLIC | 1},
        {kPersonal, 0, 0},
        {kPersonal, MM_ALIAS_STATUS_HEADER_EXPANSION | 1, MM_ALIAS_STATUS_HEADER_EXPANSION | 1},
        {kFile, 0, MM_ALIAS_STATUS_PUBLIC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(source_name(c.source)) + " " + std::to_string(c.stored));
        const vstring name = vs("bits"), value = vs("alice@site-a.example");
        if (c.source != kFile) {
            ASSERT_EQ(os_make_database_entry(static_cast<os_databases>(c.source), &name, &value, FALSE, 1, TRUE,
                                             c.stored),
                      1);
        }
        Lookup l;
        ASSERT_EQ(lookup(c.source, c.source == kFile ? "staff" : "bits", l), MM_ALIAS_FOUND);
        EXPECT_EQ(l.status_bits, c.want);
    }
}

// ---- a list on the directory server ----

// The members of a list kept in a group entry, read through an ldap: URL
// from the test's own directory server.
TEST_F(AliasLookup, AListIsReadFromTheDirectory) {
    vorl::test::SlapdServers servers(inst_.root() + "/slapd.state");
    VORL_REQUIRE_PEER(servers.state().unavailable.empty(), servers.state().unavailable);
    start({}, servers.state().plain_port);
    Lookup l;
    ASSERT_EQ(lookup(kSystem, "dbldap", l), MM_ALIAS_FOUND);
    EXPECT_EQ(l.alias_using, mm_using_file);
    EXPECT_EQ(members(l), (std::vector<std::string>{"alice@site-a.example", "bob@site-a.example",
                                                    "\"Carol Cole\" <carol@site-a.example>"}));
}

}  // namespace
