// wadr_table_test.cc - recipients of site-a, one table: each row submits
// one recipient text through mmc_winit, mmc_wadr and mmc_waend and names
// everything the submission kept of it, as one text (wadr_dump.h): the
// detailed reply (value, text, packed status), the records of each channel
// tree in tree order with their characteristics, the deferred list, the
// notification entries, the To, Cc and Bcc lists and the specials.
//
// The rows: a local user, an unknown one under the local channel's user
// check, original recipients of two types, and that check on the members of an alias but not on those of a
// list file; a display name and a group; the To list holding whole
// addresses once; the name in all three alias sources under ALIAS_MAGIC
// 98764321, 3, 4 and 0, and a special entry under 5; the four name
// variants of "~local-sub" under subaddresstransfer 2 and ALIAS_DOMAINS 2,
// and none found under subaddresstransfer 1; the wildcard; a mixed-case
// Postmaster with a subaddress; an alias that lists itself; a list of the
// alias file (its own address in the header), a private list (named ": ;"
// in the header), a list expanded in place, a personal list of status
// 0x40000000 naming its owner, a list asked to tell of its expansion, and
// one past the expansion limit; a list file putting the subaddress in, a
// locked one and a missing one; the FORWARD mapping in place, with a
// forward target and with one to be held, and the forward database; a
// redirect (delivery flag 0x100), seen by the ORIG_ mapping and dropped
// from the record; digest mode; inline directory lookups in the keyed
// databases (found, ambiguous, also under mm_wadr_picky 2, not found) and
// on a server that is down; an unroutable host and a rule's temporary
// refusal (136, or deferred under mm_wadr_picky 2 or 4); a good and a
// failed address under mm_wadr_picky 0 and 1, a failure under 2, two
// addresses under 8; a Bcc list, and a Cc list that keeps it off; a few
// checks seen whole ($N on MAIL_ACCESS, a class-4 status with $X refused
// and deferred, a channel block limit, a sender refused by SEND_ACCESS);
// and a recipient asking for a success notice with the DELIVERY_RECEIPT_ON
// text in its comment.  The rows on site-a's directory server (an LDAP
// URL list, and the staff directory inline: found, ambiguous, not found)
// run against a slapd of the test's own, skipped with the reason when
// slapd is missing outside CI.
//
// The installation is site-a with these changes in the test's copy: no
// refusal of relaying (site-a refuses mail from tcp_local back out through
// it, which would refuse every member at partner.example), a
// rule refusing later.example for now, rules routing three directory
// domains to the directory channel, a digest channel, aliases with
// keywords (a private list, a list expanded in place, a digest list),
// FORWARD, ORIG_SEND_ACCESS and MAIL_ACCESS entries, and alias database
// entries of host forms, a special entry and a personal list of status
// 0x40000000.  The local channel's user check is off but in the rows that
// ask for it, so that the alias members of site-a (alice, bob, ...) are
// deliverable here.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address/site_a_directory.h"
#include "enqueue/wadr_dump.h"
#include "support/slapd_servers.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::vs;

// What a row may change; the master record and every channel record are
// put back after each row.
struct Settings {
    mm_context *c;
    mm_master_record *m;
    mm_channel *local, *directory, *source;
};
using Set = void (*)(const Settings &);

struct Row {
    const char *name;
    const char *address;
    const char *want;  // dump_reply, then dump_recipients
    Set set = nullptr;
    const char *sender = "sender@partner.example";
    bool slapd = false;
    const char *orig = "";  // the original recipient given with the address
};

void user_check(const Settings &s) { s.local->validatelocal = 1; }
void variants(const Settings &s) {
    s.local->subaddresstransfer = 2;
    s.m->alias_domains = 2;
}
void inline_directory(const Settings &s) { s.directory->in_line = TRUE; }

// site-a's copy: the refusing rule, the directory domains, the digest
// channel, the aliases and the mapping entries the rows look for.
constexpr char kRules[] =
    "later.example                  $4002001?try again later\n"
    "people.site-a.example          $U%people.site-a.example@directory-daemon.site-a.example\n"
    "staff.site-a.example           $U%staff.site-a.example@directory-daemon.site-a.example\n"
    "down.site-a.example            $U%down.site-a.example@directory-daemon.site-a.example\n";
constexpr char kDigestChannel[] = "\ndigest\ndigest-daemon.site-a.example\n";
constexpr char kAliases[] =
    "thecrew: [private] The Crew, alice@site-a.example\n"
    "inplace: [header_expansion], alice@site-a.example, bob@partner.example\n"
    "digested: [list_name] weekly, [digest_recurrence] 20991231T000000Z YM1 12 #3, bob@partner.example (DIGEST)\n";
constexpr char kForward[] =
    "  *@gone.site-a.example      $0@partner.example$D$Y\n"
    "  *@held.site-a.example      $0@partner.example$D$I$Y\n";
constexpr char kOrigSendAccess[] = "  *|*|l|redirected@partner.example   $NNot$ for$ redirected$ mail\n";
constexpr char kMailAccess[] =
    "  *|barred@partner.example     $NBarred$ by$ policy\n"
    "  *|busy@partner.example       4.2.1|Mailbox$ busy$X$N\n";

// The rows.  Every message comes from tcp_local, sent by
// sender@partner.example unless the row names another sender.
const Row kRows[] = {
    {"a local user", "root@site-a.example",
     "reply 96 '' 0\n"
     "l: root@site-a.example (site-a.example) orig=root@site-a.example lr=3\n"
     "To: root@site-a.example\n",
     user_check},
    {"an unknown local user", "nosuchuser@site-a.example",
     "reply 218 'unknown or illegal user: nosuchuser@site-a.example' 5001001\n"
     "To: nosuchuser@site-a.example\n",
     user_check},
    {"an original recipient of type rfc822", "root@site-a.example",
     "reply 96 '' 0\n"
     "l: root@site-a.example (site-a.example) orig=boss@partner.example lr=3\n"
     "To: root@site-a.example\n",
     nullptr, "sender@partner.example", false, "rfc822;Boss <boss@partner.example>"},
    // Parsed whatever its type: a single mailbox takes its canonical form,
    // a bare local part the local host.
    {"an original recipient of another type", "root@site-a.example",
     "reply 96 '' 0\n"
     "l: root@site-a.example (site-a.example) orig=x400;/C=US/S=Boss/@site-a.example lr=3\n"
     "To: root@site-a.example\n",
     nullptr, "sender@partner.example", false, "x400;/C=US/S=Boss/"},
    {"a display name stays in the header", "Root User <root@site-a.example>",
     "reply 96 '' 0\n"
     "l: root@site-a.example (site-a.example) orig=root@site-a.example lr=3\n"
     "To: Root User <root@site-a.example>\n"},
    {"a group routes each of its mailboxes", "Team: root@site-a.example, alice@site-a.example;",
     "reply 96 '' 0\n"
     "l: alice@site-a.example (site-a.example) orig=Team: root@site-a.example, alice@site-a.example; lr=3\n"
     "l: root@site-a.example (site-a.example) orig=Team: root@site-a.example, alice@site-a.example; lr=3\n"
     "To: root@site-a.example, alice@site-a.example\n"},
    // The header list holds an address once, whatever its case, and a
    // name that ends another is a name of its own.
    {"the To list holds whole addresses once", "ab@partner.example, b@partner.example, AB@partner.example",
     "reply 96 '' 0\n"
     "tcp_local: AB@partner.example (partner.example) orig=ab@partner.example, b@partner.example, "
     "AB@partner.example lr=3\n"
     "tcp_local: ab@partner.example (partner.example) orig=ab@partner.example, b@partner.example, "
     "AB@partner.example lr=3\n"
     "tcp_local: b@partner.example (partner.example) orig=ab@partner.example, b@partner.example, "
     "AB@partner.example lr=3\n"
     "To: ab@partner.example, b@partner.example\n"},
    {"the personal alias database first", "multi@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: personal-member@partner.example (partner.example) orig=personal-member@partner.example lr=3\n"
     "To: multi: ;\n"},
    {"ALIAS_MAGIC 3: the system alias database", "multi@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: system-member@partner.example (partner.example) orig=system-member@partner.example lr=3\n"
     "To: multi@site-a.example\n",
     [](const Settings &s) { s.m->alias_magic = 3; }},
    {"ALIAS_MAGIC 4: the alias file", "multi@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: file-member@partner.example (partner.example) orig=file-member@partner.example lr=3\n"
     "To: multi@site-a.example\n",
     [](const Settings &s) { s.m->alias_magic = 4; }},
    {"ALIAS_MAGIC 0: no source", "multi@site-a.example",
     "reply 96 '' 0\n"
     "l: multi@site-a.example (site-a.example) orig=multi@site-a.example lr=3\n"
     "To: multi@site-a.example\n",
     [](const Settings &s) { s.m->alias_magic = 0; }},
    {"ALIAS_MAGIC 5: a special entry", "specialbox@site-a.example",
     "reply 9 '' 0\n"
     "To: specialbox@site-a.example\n"
     "special: specialboxspecial-value (10)\n",
     [](const Settings &s) {
         s.m->alias_magic = 5;
         s.c->mm_aliases_allowed |= 16;
     }},
    // The four variants: the mailbox, without "~", the "-*" form, the bare
    // local part, each at the routed host.
    {"variant 1: the mailbox", "~crew-ops@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: crew-tilde@partner.example (partner.example) orig=crew-tilde@partner.example lr=3\n"
     "To: ~crew-ops@site-a.example\n",
     variants},
    {"variant 2: without the tilde", "~crew-dev@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: crew-plain@partner.example (partner.example) orig=crew-plain@partner.example lr=3\n"
     "To: ~crew-dev@site-a.example\n",
     variants},
    {"variant 3: the subaddress wildcard form, the subaddress put in", "~dept-qa@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: dept-star+qa@partner.example (partner.example) orig=dept-star+qa@partner.example lr=3\n"
     "To: ~dept-qa@site-a.example\n",
     variants},
    {"variant 4: the bare local part", "~team-x@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: team-host@partner.example (partner.example) orig=team-host@partner.example lr=3\n"
     "To: ~team-x@site-a.example\n",
     variants},
    {"no bare local part under subaddresstransfer 1", "~team-x@site-a.example",
     "reply 96 '' 0\n"
     "l: ~team-x@site-a.example (site-a.example) orig=~team-x@site-a.example lr=3\n"
     "To: ~team-x@site-a.example\n",
     [](const Settings &s) { s.m->alias_domains = 2; }},
    {"the wildcard takes the whole mailbox", "stranger@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: wild+stranger@partner.example (partner.example) orig=wild+stranger@partner.example lr=3\n"
     "To: stranger@site-a.example\n",
     [](const Settings &s) { s.m->alias_domains = 4; }},
    {"a mixed-case Postmaster with a subaddress", "PostMaster-urgent@site-a.example",
     "reply 96 '' 0\n"
     "l: root@site-a.example (site-a.example) orig=root@site-a.example lr=3\n"
     "To: PostMaster-urgent@site-a.example\n",
     [](const Settings &s) { s.local->subaddresstransfer = 2; }},
    {"an alias listing itself", "selfish@site-a.example",
     "reply 96 '' 0\n"
     "l: alice@site-a.example (site-a.example) orig=alice@site-a.example lr=3\n"
     "l: selfish@site-a.example (site-a.example) orig=selfish lr=3\n"
     "To: selfish@site-a.example\n"},
    {"a list of the alias file shows its own address in the header", "staff@site-a.example",
     "reply 96 '' 0\n"
     "l: \"Dave Smith\"@site-a.example (site-a.example) orig=\"Dave Smith\"@site-a.example lr=3\n"
     "l: alice@site-a.example (site-a.example) orig=alice@site-a.example lr=3\n"
     "tcp_local: bob@partner.example (partner.example) orig=bob@partner.example lr=3\n"
     "tcp_local: carol@partner.example (partner.example) orig=carol@partner.example lr=3\n"
     "To: staff@site-a.example\n"},
    {"a list asked to tell of its expansion", "staff@site-a.example",
     "reply 96 '' 0\n"
     "l: \"Dave Smith\"@site-a.example (site-a.example) orig=\"Dave Smith\"@site-a.example dr=20 lr=3\n"
     "l: alice@site-a.example (site-a.example) orig=alice@site-a.example dr=20 lr=3\n"
     "tcp_local: bob@partner.example (partner.example) orig=bob@partner.example dr=20 lr=3\n"
     "tcp_local: carol@partner.example (partner.example) orig=carol@partner.example dr=20 lr=3\n"
     "notary 9 rfc822;staff@site-a.example orig=rfc822;staff@site-a.example from=- ret=1 2.0.0 "
     "'message accepted for list expansion processing'\n"
     "To: staff@site-a.example\n",
     [](const Settings &s) { s.c->mm_delivery_receipts |= 32; }},
    {"a list past the expansion limit waits on the deferred list", "staff@site-a.example",
     "reply 96 '' 0\n"
     "l: alice@site-a.example (site-a.example) orig=alice@site-a.example lr=3\n"
     "deferred: \"Dave Smith\"@site-a.example (site-a.example) orig=\"Dave Smith\"@site-a.example lr=3\n"
     "deferred: carol@partner.example (partner.example) orig=carol@partner.example lr=3\n"
     "deferred: bob@partner.example (partner.example) orig=bob@partner.example lr=3\n"
     "To: staff@site-a.example\n",
     [](const Settings &s) { s.c->mm_expandlimit = 2; }},
    {"the user check of the local channel on the members of an alias", "staff@site-a.example",
     "reply 96 'address accepted in spite of processing errors: staff@site-a.example' 0\n"
     "tcp_local: bob@partner.example (partner.example) orig=bob@partner.example lr=3\n"
     "tcp_local: carol@partner.example (partner.example) orig=carol@partner.example lr=3\n"
     "To: staff@site-a.example\n",
     user_check},
    {"a private list is named \": ;\" in the header", "thecrew@site-a.example",
     "reply 96 '' 0\n"
     "l: alice@site-a.example (site-a.example) orig=alice@site-a.example lr=3\n"
     "To: The Crew: ;\n"},
    {"a list expanded in place", "inplace@site-a.example",
     "reply 96 '' 0\n"
     "l: alice@site-a.example (site-a.example) orig=alice@site-a.example lr=3\n"
     "tcp_local: bob@partner.example (partner.example) orig=bob@partner.example lr=3\n"
     "To: alice@site-a.example, bob@partner.example\n"},
    {"a personal list shows its owner", "mylist@site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: carol@partner.example (partner.example) orig=carol@partner.example lr=3\n"
     "To: owner-mylist@site-a.example\n",
     [](const Settings &s) { initstrings(&s.c->mm_username, "owner"); }},
    {"a list file, the subaddress put in", "news-sports@site-a.example",
     "reply 96 '' 0\n"
     "l: alice+sports@site-a.example (site-a.example) orig=alice+sports@site-a.example dr=262 rr=-1 lr=3\n"
     "tcp_local: bob+sports@partner.example (partner.example) orig=bob+sports@partner.example dr=262 rr=-1 lr=3\n"
     "tcp_local: carol@partner.example (partner.example) orig=carol@partner.example dr=262 rr=-1 lr=3\n"
     "To: news-sports@site-a.example\n"},
    {"no user check on the members of a list file", "news-sports@site-a.example",
     "reply 96 '' 0\n"
     "l: alice+sports@site-a.example (site-a.example) orig=alice+sports@site-a.example dr=262 rr=-1 lr=3\n"
     "tcp_local: bob+sports@partner.example (partner.example) orig=bob+sports@partner.example dr=262 rr=-1 lr=3\n"
     "tcp_local: carol@partner.example (partner.example) orig=carol@partner.example dr=262 rr=-1 lr=3\n"
     "To: news-sports@site-a.example\n",
     user_check},
    {"a locked list", "closed@site-a.example",
     "reply 136 'list is currently reserved and locked: closed@site-a.example' 4002000\n"},
    {"a list file that is missing", "gone@site-a.example",
     "reply 136 'nonexistant file referenced by alias: gone@site-a.example' 4005000\n"},
    {"FORWARD replaces the address in place", "postmaster@partner.example",
     "reply 96 '' 0\n"
     "tcp_local: postmaster@site-a.example (partner.example) orig=postmaster@partner.example lr=3\n"
     "To: postmaster@partner.example\n"},
    {"FORWARD hands a target on", "anyone@gone.site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: anyone@partner.example (partner.example) orig=anyone@gone.site-a.example lr=3\n"
     "To: anyone@gone.site-a.example\n"},
    {"FORWARD hands a target on to be held", "anyone@held.site-a.example",
     "reply 96 '' 0\n"
     "tcp_local: anyone@partner.example (partner.example) orig=anyone@held.site-a.example lr=7\n"
     "To: anyone@held.site-a.example\n"},
    {"the forward database", "kept@rev.test",
     "reply 96 '' 0\n"
     "tcp_local: kept@addfwd.test (addfwd.test) orig=kept@rev.test lr=3\n"
     "To: kept@rev.test\n",
     [](const Settings &s) {
         s.m->forward_map_index = 0;
         s.m->use_forward_database = 1;
     }},
    {"without a redirect the ORIG_ mapping sees the routed channel", "redirected@partner.example",
     "reply 96 '' 0\n"
     "tcp_local: redirected@partner.example (partner.example) orig=redirected@partner.example lr=3\n"
     "To: redirected@partner.example\n"},
    {"a redirect: the ORIG_ mapping sees the local channel", "redirected@partner.example",
     "reply 217 'Not for redirected mail: redirected@partner.example' 5007001\n"
     "To: redirected@partner.example\n",
     [](const Settings &s) { s.c->mm_delivery_flags |= 0x100; }},
    {"a redirect: the record does not keep the redirect flag", "root@site-a.example",
     "reply 96 '' 0\n"
     "l: root@site-a.example (site-a.example) orig=root@site-a.example lr=3\n"
     "To: root@site-a.example\n",
     [](const Settings &s) { s.c->mm_delivery_flags |= 0x100; }},
    {"digest mode", "digested@site-a.example",
     "reply 96 '' 0\n"
     "digest: bob%partner.example@20991231T000000Z-3.weekly.digest-daemon.site-a.example "
     "(20991231T000000Z-3.weekly.digest-daemon.site-a.example) orig=bob@partner.example (DIGEST) lr=3\n"
     "To: digested@site-a.example\n"},
    {"an inline lookup finds the name", "jane.doe@people.site-a.example",
     "reply 96 '' 0\n"
     "l: jane.doe@site-a.example (site-a.example) orig=jane.doe@people.site-a.example lr=3\n"
     "To: jane.doe@people.site-a.example\n",
     inline_directory},
    {"an inline lookup finds two people", "j.smith@people.site-a.example",
     "reply 218 'ambiguous user: j.smith@people.site-a.example' 5001001\n"
     "To: j.smith@people.site-a.example\n",
     inline_directory},
    {"an inline lookup finds two people, told under picky 2", "j.smith@people.site-a.example",
     "reply 9 'address accepted in spite of processing errors: j.smith@people.site-a.example' 0\n"
     "notary 1 rfc822;j.smith@people.site-a.example orig=rfc822;j.smith@people.site-a.example from=- ret=0 5.1.1 "
     "'ambiguous user'\n"
     "To: j.smith@people.site-a.example\n",
     [](const Settings &s) {
         inline_directory(s);
         s.c->mm_wadr_picky = 2;
     }},
    {"an inline lookup finds nobody", "nobody@people.site-a.example",
     "reply 218 'unknown or illegal user: nobody@people.site-a.example' 5001001\n"
     "To: nobody@people.site-a.example\n",
     inline_directory},
    {"an inline lookup on a server that is down leaves the address to the directory channel",
     "someone@down.site-a.example",
     "reply 96 '' 0\n"
     "directory: someone@down.site-a.example (down.site-a.example) orig=someone@down.site-a.example lr=3\n"
     "To: someone@down.site-a.example\n",
     inline_directory},
    {"an unroutable host", "x@nosuch.example",
     "reply 216 'no such domain nosuch.example: x@nosuch.example' 5001002\n"},
    {"a rule refusing for now", "x@later.example",
     "reply 136 'try again later: x@later.example' 4002001\n"},
    {"a rule refusing for now, deferred as good under picky 2", "x@later.example",
     "reply 96 'address accepted in spite of processing errors: x@later.example' 0\n"
     "deferred: x@later.example () orig=x@later.example lr=3\n",
     [](const Settings &s) { s.c->mm_wadr_picky = 2; }},
    {"a rule refusing for now, deferred as bad under picky 4", "x@later.example",
     "reply 136 'try again later: x@later.example' 4002001\n"
     "deferred: x@later.example () orig=x@later.example lr=3\n",
     [](const Settings &s) { s.c->mm_wadr_picky = 4; }},
    {"a good address and a failed one", "root@site-a.example, x@nosuch.example",
     "reply 96 'address accepted in spite of processing errors: root@site-a.example, x@nosuch.example' 0\n"
     "l: root@site-a.example (site-a.example) orig=root@site-a.example, x@nosuch.example lr=3\n"
     "To: root@site-a.example\n"},
    {"picky 1: one failure fails the recipient", "root@site-a.example, x@nosuch.example",
     "reply 216 'no such domain nosuch.example: root@site-a.example, x@nosuch.example' 5001002\n"
     "l: root@site-a.example (site-a.example) orig=root@site-a.example, x@nosuch.example lr=3\n"
     "To: root@site-a.example\n",
     [](const Settings &s) { s.c->mm_wadr_picky = 1; }},
    {"picky 2: a failure becomes a notification entry", "x@nosuch.example",
     "reply 9 'address accepted in spite of processing errors: x@nosuch.example' 0\n"
     "notary 1 rfc822;x@nosuch.example orig=rfc822;x@nosuch.example from=- ret=0 5.1.2 "
     "'no such domain nosuch.example'\n",
     [](const Settings &s) { s.c->mm_wadr_picky = 2; }},
    {"picky 8: two addresses in one recipient", "root@site-a.example, alice@site-a.example",
     "reply 197 'multiple addresses not allowed: root@site-a.example, alice@site-a.example' 5001003\n",
     [](const Settings &s) { s.c->mm_wadr_picky = 8; }},
    {"a Bcc list", "staff@site-a.example",
     "reply 96 '' 0\n"
     "l: \"Dave Smith\"@site-a.example (site-a.example) orig=\"Dave Smith\"@site-a.example "
     "bcc=staff@site-a.example lr=3\n"
     "l: alice@site-a.example (site-a.example) orig=alice@site-a.example bcc=staff@site-a.example lr=3\n"
     "tcp_local: bob@partner.example (partner.example) orig=bob@partner.example bcc=staff@site-a.example lr=3\n"
     "tcp_local: carol@partner.example (partner.example) orig=carol@partner.example bcc=staff@site-a.example lr=3\n"
     "Bcc: staff@site-a.example\n",
     [](const Settings &s) {
         s.c->mm_add_to = FALSE;
         s.c->mm_add_bcc = 1;
     }},
    {"a Cc list keeps the Bcc list off", "root@site-a.example",
     "reply 96 '' 0\n"
     "l: root@site-a.example (site-a.example) orig=root@site-a.example lr=3\n"
     "Cc: root@site-a.example\n",
     [](const Settings &s) {
         s.c->mm_add_to = FALSE;
         s.c->mm_add_cc = TRUE;
         s.c->mm_add_bcc = 1;
     }},
    {"$N on MAIL_ACCESS", "barred@partner.example",
     "reply 217 'Barred by policy: barred@partner.example' 5007001\n"
     "To: barred@partner.example\n"},
    {"a class-4 status of MAIL_ACCESS", "busy@partner.example",
     "reply 136 'Mailbox busy: busy@partner.example' 4002001\n"
     "To: busy@partner.example\n"},
    {"a class-4 status of MAIL_ACCESS deferred under picky 2", "busy@partner.example",
     "reply 96 'address accepted in spite of processing errors: busy@partner.example' 0\n"
     "deferred: busy@partner.example (partner.example) orig=busy@partner.example lr=3\n"
     "To: busy@partner.example\n",
     [](const Settings &s) { s.c->mm_wadr_picky = 2; }},
    {"the channel's block limit under picky 2", "big@partner.example",
     "reply 9 'address accepted in spite of processing errors: big@partner.example' 0\n"
     "notary 1 rfc822;big@partner.example orig=rfc822;big@partner.example from=- ret=1 5.2.3 "
     "'channel size limit exceeded'\n"
     "To: big@partner.example\n",
     [](const Settings &s) {
         s.c->mm_wadr_picky = 2;
         s.source->blocklimit = 10;
         s.c->mm_expectedblocks = 11;
     }},
    {"SEND_ACCESS refuses a sender", "anyone@partner.example",
     "reply 217 'Relaying refused: anyone@partner.example' 5007001\n"
     "To: anyone@partner.example\n",
     nullptr, "someone@spam.example"},
    // The DELIVERY_RECEIPT_ON text, "(DELIVERY-RECEIPT)" on site-a, in the
    // comment of an address on a source channel of NOTARY receipts asks
    // for a success notice (bit value 8) for that address alone.
    {"a success notice asked for in a comment", "root@site-a.example (DELIVERY-RECEIPT), alice@site-a.example",
     "reply 96 '' 0\n"
     "l: alice@site-a.example (site-a.example) orig=root@site-a.example (DELIVERY-RECEIPT), "
     "alice@site-a.example lr=3\n"
     "l: root@site-a.example (site-a.example) orig=root@site-a.example (DELIVERY-RECEIPT), "
     "alice@site-a.example dr=28 lr=3\n"
     "To: root@site-a.example, alice@site-a.example\n",
     [](const Settings &s) {
         s.c->mm_delivery_comment_control = TRUE;
         s.source->dreceipts = 1;
     }},
    // On site-a's directory server.
    {"a list of an LDAP URL", "dbldap@site-a.example",
     "reply 96 '' 0\n"
     "l: alice@site-a.example (site-a.example) orig=alice@site-a.example dr=262 rr=-1 lr=3\n"
     "l: bob@site-a.example (site-a.example) orig=bob@site-a.example dr=262 rr=-1 lr=3\n"
     "l: carol@site-a.example (site-a.example) orig=\"Carol Cole\" <carol@site-a.example> dr=262 rr=-1 lr=3\n"
     "To: dbldap@site-a.example\n",
     nullptr, "sender@partner.example", true},
    {"an inline lookup on the server finds the name", "dana.smith@staff.site-a.example",
     "reply 96 '' 0\n"
     "l: dana.smith@site-a.example (site-a.example) orig=dana.smith@staff.site-a.example lr=3\n"
     "To: dana.smith@staff.site-a.example\n",
     inline_directory, "sender@partner.example", true},
    {"an inline lookup on the server finds three people", "smith@staff.site-a.example",
     "reply 218 'ambiguous user: smith@staff.site-a.example' 5001001\n"
     "To: smith@staff.site-a.example\n",
     inline_directory, "sender@partner.example", true},
    {"an inline lookup on the server finds nobody", "nobody@staff.site-a.example",
     "reply 218 'unknown or illegal user: nobody@staff.site-a.example' 5001001\n"
     "To: nobody@staff.site-a.example\n",
     inline_directory, "sender@partner.example", true},
};

std::string padded(const std::string &name) { return name + std::string(32 - name.size(), ' '); }

// Inserts text after the line of file that is or starts with anchor.
::testing::AssertionResult insert_after(vorl::test::Installation &inst, const std::string &file,
                                        const std::string &anchor, const std::string &text) {
    std::string body = vorl::test::read_file(inst.table() + "/" + file);
    const size_t at = body.find("\n" + anchor);
    if (at == std::string::npos) return ::testing::AssertionFailure() << file << " has no line " << anchor;
    body.insert(body.find('\n', at + 1) + 1, text);
    inst.write_table(file, body);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult store(os_databases database, const std::string &name, const std::string &value,
                                 uint32_t status = 0) {
    const vstring key = vs(name), v = vs(value);
    if (os_make_database_entry(database, &key, &v, TRUE, 1, status != 0, status) != 1)
        return ::testing::AssertionFailure() << "cannot store " << name;
    os_close_database(database);
    return ::testing::AssertionSuccess();
}

class WadrTable : public ::testing::Test {
  protected:
    void TearDown() override { mmc_sbend(&c_); }

    // Lays the installation out (on the test's own directory server with
    // slapd) and starts it.
    void start(bool slapd) {
        int port = 389;
        if (slapd) {
            servers_ = std::make_unique<vorl::test::SlapdServers>(dir_.file("slapd.state"));
            const vorl::test::SlapdState &s = servers_->state();
            VORL_REQUIRE_PEER(s.unavailable.empty(), s.unavailable);
            port = s.plain_port;
        }
        inst_.lay_site_a(1, port);
        ASSERT_TRUE(vorl::test::drop_site_a_relay_refusal(inst_.table()));
        ASSERT_TRUE(insert_after(inst_, "site_rules.cnf", "! Refusals with an error text", kRules));
        std::string cnf = vorl::test::read_file(inst_.table() + "/vorl.cnf");
        inst_.write_table("vorl.cnf", cnf + kDigestChannel);
        inst_.write_table("aliases", vorl::test::read_file(inst_.table() + "/aliases") + kAliases);
        ASSERT_TRUE(insert_after(inst_, "mappings", "FORWARD\n", kForward));
        ASSERT_TRUE(insert_after(inst_, "mappings", "ORIG_SEND_ACCESS\n", kOrigSendAccess));
        ASSERT_TRUE(insert_after(inst_, "mappings", "MAIL_ACCESS\n", kMailAccess));
        ASSERT_TRUE(vorl::test::lay_site_a_directory(inst_, port, 1));
        ASSERT_TRUE(vorl::test::start_configuration());
        // Entries with status bits and host forms the text files cannot give.
        ASSERT_TRUE(store(alias_database, "~crew-ops@site-a.example", "crew-tilde@partner.example"));
        ASSERT_TRUE(store(alias_database, "crew-dev@site-a.example", "crew-plain@partner.example"));
        ASSERT_TRUE(store(alias_database, ">specialbox<", "special-value"));
        ASSERT_TRUE(store(personal_alias_database, "mylist", "carol@partner.example", 0x40000000));
        settings_ = {nullptr, mm_master_table, mm_lookup_channel("l"), mm_lookup_channel("directory"),
                     mm_lookup_channel("tcp_local")};
        ASSERT_NE(settings_.local, nullptr);
        ASSERT_NE(settings_.directory, nullptr);
        ASSERT_NE(settings_.source, nullptr);
        ASSERT_NE(mm_lookup_channel("digest"), nullptr);
        // The local channel's user check is off but where a row asks.
        settings_.local->validatelocal = 0;
        master_ = *mm_master_table;
        const mm_channel *table = mm_master_table->channel_table;
        channels_.assign(table, table + mm_master_table->channel_table_use);
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        settings_.c = c_;
    }

    std::string run(const Row &row) {
        *mm_master_table = master_;
        std::copy(channels_.begin(), channels_.end(), mm_master_table->channel_table);
        const vstring sender = vs(row.sender);
        vstring envelope_id{};
        if (mmc_winit(c_, padded("tcp_local").c_str(), &sender, &envelope_id) != RP_OK)
            return "the message does not start: " + vorl::test::dump_reply(c_);
        if (row.set != nullptr) row.set(settings_);
        const vorl::test::MessageBase base = vorl::test::message_base(c_);
        const vstring orig = vs(row.orig), address = vs(row.address);
        EXPECT_EQ(mmc_wadr(c_, &orig, &address), RP_OK) << row.name;
        std::string got = vorl::test::dump_reply(c_) + "\n";
        EXPECT_EQ(mmc_waend(c_), RP_OK) << row.name;
        got += vorl::test::dump_recipients(c_, base);
        mmc_wkill(c_);
        return got;
    }

    void run_rows(bool slapd) {
        for (const Row &row : kRows) {
            if (row.slapd != slapd) continue;
            EXPECT_EQ(run(row), row.want) << row.name << ": " << row.address;
        }
    }

    vorl::test::TempDir dir_;
    std::unique_ptr<vorl::test::SlapdServers> servers_;
    vorl::test::Installation inst_;
    mm_context *c_ = nullptr;
    Settings settings_{};
    mm_master_record master_{};
    std::vector<mm_channel> channels_;
};

TEST_F(WadrTable, RecipientsOfSiteA) {
    start(false);
    if (HasFatalFailure()) return;
    run_rows(false);
}

TEST_F(WadrTable, RecipientsOnTheDirectoryServer) {
    start(true);
    if (HasFatalFailure() || IsSkipped()) return;
    run_rows(true);
}

}  // namespace
