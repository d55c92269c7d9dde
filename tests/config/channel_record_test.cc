// channel_record_test.cc - the stored form of a channel record, checked
// byte for byte by tools/check_channel_record.py, which knows the layout
// only from its own table of offsets, types and base values.
//
// Records are built from the base record with fields set; the test dumps
// them with the string pool and hands the checker a table of expected
// values written by hand (JSON).  A second run changes one field per
// record through the header's declaration and expects the checker to name
// exactly that field, so every offset of the header meets the checker's
// table.  A table of channel lines is read through the channel phase and
// the stored records go to the same checker, with the values each keyword
// stores written out by hand.  mm_lookup_channel is checked on a channel table and name table
// filled the way start-up fills them.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel_block_reading.h"
#include "pool_record.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/charset/lookup.h"
#include "vorl/config/channel.h"
#include "vorl/header/dates.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

using vorl::test::TempDir;

// The blanks go in first, since a stored name is filled up and has no terminator. The text may
// have at most 32 characters; exactly 32 fills the whole field.
void set_code(ch_chancode field, const char *text) {
    memset(field, ' ', sizeof(ch_chancode));
    memcpy(field, text, strlen(text));
}

// Copies the terminating zero as well, but length does not count it. The text and its zero must
// fit into the body; bytes behind them stay as the base record left them.
void set_short(shortvstring *s, const char *text) {
    s->length = static_cast<int32_t>(strlen(text));
    memcpy(s->body, text, strlen(text) + 1);
}

// Returns the index that a record field stores in place of the text. run_checker writes out the
// pool next to the records, so the checker can turn the index back into text.
int32_t pooled(const char *text) {
    vstring v;
    initstrings(&v, text);
    return mm_put_pool_string(&v, FALSE, FALSE);
}

mm_backoff period(const char *text) {
    // The structure is cleared first because the checker reads the record byte for byte, and parts
    // the decoder leaves alone must not hold stack contents. A period that cannot be decoded is
    // reported, and the test goes on.
    mm_backoff b;
    memset(&b, 0, sizeof b);
    vstring v;
    initstrings(&v, text);
    EXPECT_TRUE(he_decode_iso_8601p(&b.delay, &v)) << text;
    return b;
}

// Dumps the records and the pool of m, runs the checker on the
// expectation text, returns its output; status gets its exit status.
std::string run_checker(TempDir &dir, const std::vector<mm_channel> &records, const mm_master_record *m,
                        const std::string &expect_json, int *status) {
    // The records are written one behind the other exactly as they lie in memory, with no header,
    // so the checker has to step through the file by the record size.
    std::string bytes(reinterpret_cast<const char *>(records.data()), records.size() * sizeof(mm_channel));
    std::string rec = dir.write("records.bin", bytes);
    std::string pool = dir.write(
        "pool.bin", std::string(reinterpret_cast<const char *>(m->string_pool), size_t(m->string_pool_use)));
    std::string expect = dir.write("expect.json", expect_json);
    // The paths stand in single quotes for the shell. Error output is joined to the normal output,
    // so a Python traceback appears in the message of the failed test.
    std::string cmd = std::string("python3 '") + VORL_SOURCE_DIR + "/tools/check_channel_record.py' '" + rec +
                      "' '" + expect + "' --pool '" + pool + "' 2>&1";
    return vorl::test::run_command(cmd, status);
}

// A JSON string literal of text.
std::string json_text(const std::string &text) {
    // Escapes the double quote and the backslash, which is needed for labels such as daemon "Mail
    // Host". Control characters pass through unchanged, so a label must not contain a newline.
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// The checker's expectation file: one record per (label, fields object).
std::string expectation_json(const std::vector<std::pair<std::string, std::string>> &cases) {
    // The base record takes these two values from the master record, so the checker has to be told
    // them. They must equal what the fixture puts into the master record (5 and 3), or a record
    // with untouched fields would already differ.
    std::string json = "{\"globals\": {\"returnenvelope\": 5, \"missingrecipientpolicy\": 3},\n \"records\": [";
    // The comma goes before each record but the first, since JSON allows none after the last one.
    for (size_t i = 0; i < cases.size(); ++i)
        json += std::string(i ? ",\n" : "\n") + "  {\"case\": " + json_text(cases[i].first) + ", \"fields\": " +
                cases[i].second + "}";
    return json + "\n]}\n";
}

// set changes a base record and expected lists those changes as the checker should see them.
// Fields that expected does not name are compared with their base values, so a setter that spills
// into a neighbouring field is noticed.
struct RecordCase {
    const char *label;
    std::function<void(mm_channel &)> set;
    const char *expected;  // the JSON fields object
};

class ChannelRecord : public vorl::test::PoolRecord {
  protected:
    void SetUp() override {
        PoolRecord::SetUp();
        // Both option values differ from 0 and from each other, so a base record that ignored them
        // or swapped them would not pass.
        m_->global_returnenvelope = 5;
        m_->global_missingrecipientpolicy = 3;
    }

    std::string check(const std::vector<mm_channel> &records, const std::string &expect_json, int *status) {
        return run_checker(dir_, records, m_, expect_json, status);
    }

    static std::string expectation(const std::vector<std::pair<std::string, std::string>> &cases) {
        return expectation_json(cases);
    }

    TempDir dir_;
};

TEST_F(ChannelRecord, BaseRecordAndFieldSettingsMatchTheOffsetTable) {
    // The expected values are plain numbers while the setters use the header's names, so a
    // renumbered enumerator or a moved field makes the two sides disagree.
    const RecordCase cases[] = {
        {"base record", [](mm_channel &) {}, "{}"},
        {"names and counted strings",
         [](mm_channel &c) {
             set_code(c.chancode, "tcp_local");
             set_code(c.user, "Fax Daemon");
             set_code(c.port, "587");
             set_code(c.expandchannel, "reprocess");
             set_code(c.saslchannel, "tcp_auth");
             // A name of full length: the field has no blank left, and the checker must not read
             // on into the field behind it.
             set_code(c.tlschannel, std::string(32, 't').c_str());
             set_short(&c.after, "PT30M");
             // The quotes belong to the stored text and count towards its length, so they come
             // back in the expected value.
             set_short(&c.sendetrn, "\"a.example b.example\"");
             initstrings(&c.official_hostname, "mx.Example.COM");
             c.official_first = 3;
             c.official_last = 65535;
         },
         R"({"chancode": "tcp_local", "user": "Fax Daemon", "port": "587", "expandchannel": "reprocess",
             "saslchannel": "tcp_auth", "tlschannel": "tttttttttttttttttttttttttttttttt", "after": "PT30M",
             "sendetrn": "\"a.example b.example\"", "official_hostname": "mx.Example.COM",
             "official_first": 3, "official_last": 65535})"},
        {"limits and numbers",
         [](mm_channel &c) {
             c.period = 5;
             c.linelength = 998;
             c.maxlines = 0;
             c.blocklimit = 1000;
             c.second_class_blocklimit = 7;
             c.maxjobs = 2;
             c.subdirs = 20;
             c.addrsperfile = 127;
             c.pendingignore = 1;
             c.minperprio = 3;
             c.maxperprio = 4;
             c.sortdirection = -3;
             c.validatelocal = 5;
             c.missingrecipientpolicy = 6;
             c.sourceblocklimit = -1;
             c.alt_queue_dir = 0;
             c.threaddepth = 0;
         },
         R"({"period": 5, "linelength": 998, "maxlines": 0, "blocklimit": 1000, "second_class_blocklimit": 7,
             "maxjobs": 2, "subdirs": 20, "addrsperfile": 127, "pendingignore": 1, "minperprio": 3,
             "maxperprio": 4, "sortdirection": -3, "validatelocal": 5, "missingrecipientpolicy": 6,
             "sourceblocklimit": -1, "alt_queue_dir": 0, "threaddepth": 0})"},
        {"bit sets",
         [](mm_channel &c) {
             c.flowthru = MM_FLOW_DESTINATION | MM_FLOW_SOURCE;
             // Adds bit 8 to the base value taken from the master record: 5 | 8 = 13. Plain
             // assignment would have lost the 5.
             c.returnenvelope |= MM_RETURN_DNS_VERIFY;
             c.localbehavior = MM_LOCAL_ALIAS_POSTMASTER | MM_LOCAL_ALIAS_WILD;
             c.deliveryflags = 1 | 2 | 4 | MM_DELIVERY_VIRUSSCAN;
             c.headerstrictness = 0;
             c.interpret_encoding = MM_INTERPRET_MULTIPART;
             // The three bits are 1, 4 and 32, which make 37.
             c.tls = MM_TLS_MAY_CLIENT | MM_TLS_MAY_SERVER | MM_TLS_TRUST_AUTH;
             c.sasl = MM_SASL_MAY_CLIENT | MM_SASL_MUST_CLIENT | MM_SASL_PASS_AUTH | MM_SASL_MAY_SERVER |
                      MM_SASL_MUST_SERVER;
         },
         R"({"flowthru": 3, "returnenvelope": 13, "localbehavior": 24, "deliveryflags": 15,
             "headerstrictness": 0, "interpret_encoding": 2, "tls": 37, "sasl": 31})"},
        {"enumerations",
         [](mm_channel &c) {
             c.envelope_address_type = percents;
             c.header_address_type = bangstyle;
             c.direction = slave_only;
             c.headerinc = nowhere;
             c.commentinc = total;
             c.sourcecommentinc = clean;
             c.personalinc = omit;
             c.sourcepersonalinc = pemapping;
             c.sendpost = always_send;
             c.warnpost = never_send;
             c.exquota = hold_if_over;
             c.eightbit = eight_strict;
             c.mx = nodns;
             c.ident = identmiblimited;
             c.forwardcheck = mm_forwardcheckdelete;
             c.dreceipts = receiptboth;
             c.multiplicity = single_system;
             c.turn = turn_both;
             c.smtp = 8;
             c.cache = 0;
             c.sigactions = 3;
             c.opertype = 2;
             c.etrn = mm_disable_etrn;
             c.bangoverpercent = 28;
         },
         R"({"envelope_address_type": 1, "header_address_type": 2, "direction": 2, "headerinc": 2,
             "commentinc": 4, "sourcecommentinc": 3, "personalinc": 3, "sourcepersonalinc": 2, "sendpost": 4,
             "warnpost": 0, "exquota": 1, "eightbit": 3, "mx": 4, "ident": 11, "forwardcheck": 2,
             "dreceipts": 3, "multiplicity": 2, "turn": 3, "smtp": 8, "cache": 0, "sigactions": 3,
             "opertype": 2, "etrn": 5, "bangoverpercent": 28})"},
        {"eight-bit fields",
         [](mm_channel &c) {
             c.goldmail = 2;
             c.restricted_encoding = 1;
             c.switch_ = 0;
             c.immediate = 4;
             c.tick = -1;
             c.verb = 1;
             c.ehlo = -2;
             c.ivrfy = -1;
             c.ovrfy = 1;
             // 255 and the -1 stored in tick above are the same byte, so the checker passes both
             // just when it treats contchar as unsigned and tick as signed.
             c.contchar = 255;
         },
         R"({"goldmail": 2, "restricted_encoding": 1, "switch_": 0, "immediate": 4, "tick": -1, "verb": 1,
             "ehlo": -2, "ivrfy": -1, "ovrfy": 1, "contchar": 255})"},
        {"pool texts, queues and character sets",
         [](mm_channel &c) {
             c.description = pooled("Fax gateway");
             c.daemon = pooled("\"Fax.Example\"");
             c.sieve = pooled("file:///filters/user.filter");
             c.fileinto = pooled("$U+$S@$D");
             c.nameservers = pooled("10.0.0.1 10.0.0.2");
             c.local_alias = pooled("mailhub");
             // The five queue slots run from the lowest priority to the highest. They get one name
             // first, and then the last slot is replaced, so a checker that read one slot five
             // times would fail.
             c.queue[0] = c.queue[1] = c.queue[2] = c.queue[3] = c.queue[4] = pooled("BIG");
             c.queue[4] = pooled("URGENT");
             c.charset7.name = c.charset8.name = pooled("ISO-2022-JIS");
             // The number is stored beside the name and need not fit it, so 42 serves. For
             // headersetesc below, the name alone is set and the number must still be the base
             // value -1.
             c.charset7.index = c.charset8.index = 42;
             c.headersetesc.name = pooled("x-unknown");
         },
         R"({"description": "Fax gateway", "daemon": "\"Fax.Example\"", "sieve": "file:///filters/user.filter",
             "fileinto": "$U+$S@$D", "nameservers": "10.0.0.1 10.0.0.2", "local_alias": "mailhub",
             "queue": ["BIG", "BIG", "BIG", "BIG", "URGENT"], "charset7": ["ISO-2022-JIS", 42],
             "charset8": ["ISO-2022-JIS", 42], "headersetesc": ["x-unknown", -1]})"},
        {"identifier groups",
         [](mm_channel &c) {
             set_code(c.ids[required_list][0], "staff");
             set_code(c.ids[required_list][1], "wheel");
             // Slot 3 is filled while slots 0 to 2 stay blank, so the expected list needs empty
             // strings in front to keep the position.
             set_code(c.ids[granted_list][3], "relay_ok");
             set_code(c.ids[revoked_list][0], std::string(32, 'r').c_str());
         },
         R"({"ids": [["staff", "wheel"], ["", "", "", "relay_ok"], ["rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr"]]})"},
        {"priority rows",
         [](mm_channel &c) {
             // Five numbers fill a whole row, so the copy leaves no slot at its base value.
             // Together with the single value in the non-urgent row this pins down the order of
             // the rows: in the JSON lists non-urgent comes first, normal second and urgent third.
             const int32_t urgent[] = {1, 2, 3, 4, 5};
             memcpy(c.notices[MM_URGENT_ROW], urgent, sizeof urgent);
             c.notices[MM_NON_URGENT_ROW][0] = 7;
             c.backoff[MM_NORMAL_ROW][0] = period("PT30M");
             // One day and two hours, so two parts of the period are checked in a single slot.
             c.backoff[MM_NORMAL_ROW][1] = period("P1DT2H");
             c.backoff[MM_URGENT_ROW][0] = period("PT10S");
         },
         R"({"notices": [[7], [], [1, 2, 3, 4, 5]],
             "backoff": [[], [{"minute": 30}, {"day": 1, "hour": 2}], [{"second": 10}]]})"},
        {"booleans away from their base",
         [](mm_channel &c) {
             // A flag set to the value it has anyway would prove nothing about its place in the
             // record. These are switched on and the second group is switched off, so that each of
             // them differs from its base.
             for (boolean *b : {&c.exproute, &c.improute, &c.logging, &c.grey, &c.multigate, &c.master_debug,
                                &c.slave_debug, &c.brindle, &c.nolocaluser, &c.x_env_to, &c.msexchange,
                                &c.in_line, &c.headertrim, &c.foreign, &c.convert_octet_stream, &c.headerread,
                                &c.sendhead, &c.defragment, &c.service_all, &c.mrplast, &c.add_line_addrs,
                                &c.connect_canonical, &c.rewriteinner, &c.deferred, &c.service_activate,
                                &c.innertrim, &c.via_alias, &c.suppressfinal, &c.notaryseparate, &c.uma,
                                &c.dropblank, &c.loopcheck, &c.acceptall, &c.logicaldisk})
                 *b = 1;
             for (boolean *b : {&c.receivedfor, &c.rules, &c.datefour, &c.dayofweek, &c.reverse, &c.defaultdomain,
                                &c.notary, &c.searchqueues, &c.receivedfrom})
                 *b = 0;
         },
         R"({"exproute": 1, "improute": 1, "logging": 1, "grey": 1, "multigate": 1, "master_debug": 1,
             "slave_debug": 1, "brindle": 1, "nolocaluser": 1, "x_env_to": 1, "msexchange": 1, "in_line": 1,
             "headertrim": 1, "foreign": 1, "convert_octet_stream": 1, "headerread": 1, "sendhead": 1,
             "defragment": 1, "service_all": 1, "mrplast": 1, "add_line_addrs": 1, "connect_canonical": 1,
             "rewriteinner": 1, "deferred": 1, "service_activate": 1, "innertrim": 1, "via_alias": 1,
             "suppressfinal": 1, "notaryseparate": 1, "uma": 1, "dropblank": 1, "loopcheck": 1, "acceptall": 1,
             "logicaldisk": 1, "receivedfor": 0, "rules": 0, "datefour": 0, "dayofweek": 0, "reverse": 0,
             "defaultdomain": 0, "notary": 0, "searchqueues": 0, "receivedfrom": 0})"},
    };
    std::vector<mm_channel> records;
    std::vector<std::pair<std::string, std::string>> expected;
    for (const RecordCase &c : cases) {
        mm_channel rec;
        memset(&rec, 0x77, sizeof rec);  // the base routine must set every byte
        mm_channel_base(&rec);
        c.set(rec);
        records.push_back(rec);
        expected.emplace_back(c.label, c.expected);
    }
    // The start value is no exit status the test accepts, so a run that never reported one fails.
    int status = -1;
    std::string out = check(records, expectation(expected), &status);
    EXPECT_EQ(status, 0) << out;
    // Exit status 0 would also come from a checker that found no records to look at, so its count
    // must match as well.
    EXPECT_NE(out.find(std::to_string(records.size()) + " records"), std::string::npos) << out;
}

// Every field of the header, by name and extent; the checker must call a
// change of exactly these bytes by the same name.
#define FIELD(f) {#f, offsetof(mm_channel, f), sizeof(mm_channel::f)}
// name is the spelling of the member itself, made by the macro from the same token as offset and
// size, so the three cannot drift apart.
struct FieldExtent {
    const char *name;
    size_t offset, size;
};
// The entries must stand in the order of declaration, because the test walks them from offset to
// offset. A member added to the structure needs its entry at the same place here, and the
// checker's table needs it too.
const FieldExtent kFields[] = {
    FIELD(chancode), FIELD(user), FIELD(port), FIELD(expandchannel), FIELD(saslchannel), FIELD(tlschannel),
    FIELD(after), FIELD(sendetrn), FIELD(official_hostname), FIELD(period), FIELD(contposition),
    FIELD(linelength), FIELD(maxlines), FIELD(maxblocks), FIELD(linelimit), FIELD(blocklimit),
    FIELD(urgent_blocklimit), FIELD(normal_blocklimit), FIELD(non_urgent_blocklimit),
    FIELD(second_class_blocklimit), FIELD(maxjobs), FIELD(maxfiles), FIELD(streaming), FIELD(filesperjob),
    FIELD(addrsperjob), FIELD(expandlimit), FIELD(holdlimit), FIELD(maxheaderaddrs), FIELD(maxheaderchars),
    FIELD(flowthru), FIELD(subdirs), FIELD(addrsperfile), FIELD(returnenvelope), FIELD(headerlinelength),
    FIELD(headerlineincrement), FIELD(headerlabelalignment), FIELD(threaddepth), FIELD(useresent),
    FIELD(usereplyto), FIELD(maxprocchars), FIELD(lastresort), FIELD(pendingignore), FIELD(subaddresstransfer),
    FIELD(maxperprio), FIELD(sensitivitylimit), FIELD(minperprio), FIELD(sortdirection), FIELD(logicaldisk),
    FIELD(defaulthost), FIELD(validatelocal), FIELD(missingrecipientpolicy), FIELD(sieve),
    FIELD(destinationsieve), FIELD(sourcesieve), FIELD(sourceblocklimit), FIELD(description),
    FIELD(returnaddress), FIELD(returnpersonal), FIELD(local_alias), FIELD(daemon), FIELD(fileinto),
    FIELD(saslruleset), FIELD(language), FIELD(nameservers), FIELD(authrewrite), FIELD(queuepriority),
    FIELD(bangoverpercent), FIELD(localbehavior), FIELD(interfaceaddress), FIELD(deliveryflags),
    FIELD(alt_queue_dir), FIELD(headerstrictness), FIELD(interpret_encoding), FIELD(client_auth), FIELD(remhost),
    FIELD(mm_dummyint1), FIELD(mm_dummyint2), FIELD(mm_dummyint3), FIELD(envelope_address_type),
    FIELD(header_address_type), FIELD(direction), FIELD(headerinc), FIELD(commentinc), FIELD(sourcecommentinc),
    FIELD(personalinc), FIELD(sourcepersonalinc), FIELD(sendpost), FIELD(warnpost), FIELD(exquota),
    FIELD(eightbit), FIELD(mx), FIELD(ident), FIELD(forwardcheck), FIELD(dreceipts), FIELD(multiplicity),
    FIELD(turn), FIELD(smtp), FIELD(cache), FIELD(sigactions), FIELD(opertype), FIELD(etrn), FIELD(charset7),
    FIELD(charset8), FIELD(headerset7), FIELD(headerset8), FIELD(charsetesc), FIELD(headersetesc), FIELD(queue),
    FIELD(ids), FIELD(official_first), FIELD(official_last), FIELD(exproute), FIELD(improute), FIELD(logging),
    FIELD(grey), FIELD(receivedfor), FIELD(multigate), FIELD(master_debug), FIELD(slave_debug), FIELD(brindle),
    FIELD(nolocaluser), FIELD(x_env_to), FIELD(msexchange), FIELD(in_line), FIELD(rules), FIELD(headertrim),
    FIELD(foreign), FIELD(convert_octet_stream), FIELD(headerread), FIELD(sendhead), FIELD(datefour),
    FIELD(dayofweek), FIELD(defragment), FIELD(service_all), FIELD(mrplast), FIELD(mm_dummyq),
    FIELD(add_line_addrs), FIELD(connect_canonical), FIELD(reverse), FIELD(rewriteinner), FIELD(defaultdomain),
    FIELD(deferred), FIELD(notary), FIELD(searchqueues), FIELD(mm_dummyie), FIELD(service_activate),
    FIELD(innertrim), FIELD(receivedfrom), FIELD(via_alias), FIELD(suppressfinal), FIELD(reserved),
    FIELD(notaryseparate), FIELD(uma), FIELD(dropblank), FIELD(loopcheck), FIELD(acceptall), FIELD(mm_dummyi),
    FIELD(mm_dummyj), FIELD(mm_dummyc), FIELD(goldmail), FIELD(restricted_encoding), FIELD(switch_),
    FIELD(immediate), FIELD(tick), FIELD(verb), FIELD(ehlo), FIELD(ivrfy), FIELD(ovrfy), FIELD(contchar),
    FIELD(tls), FIELD(sasl), FIELD(notices), FIELD(backoff), FIELD(mm_dummyo), FIELD(mm_dummyu),
    FIELD(mm_dummyf), FIELD(mm_dummyz),
};
#undef FIELD

TEST_F(ChannelRecord, TheCheckerNamesEachChangedFieldAsTheHeaderDoes) {
    // The header's fields tile the record.
    size_t at = 0;
    // Each field has to start where the one before it ended: chancode takes bytes 0 to 31, so user
    // must start at 32. A gap means padding or a forgotten member, and an overlap means a wrong
    // order.
    for (const FieldExtent &f : kFields) {
        EXPECT_EQ(f.offset, at) << f.name;
        at = f.offset + f.size;
    }
    // Catches members or padding behind the last listed field, which the loop cannot see.
    EXPECT_EQ(at, sizeof(mm_channel));

    std::vector<mm_channel> records;
    std::vector<std::pair<std::string, std::string>> expected;
    for (const FieldExtent &f : kFields) {
        mm_channel rec;
        mm_channel_base(&rec);
        auto *bytes = reinterpret_cast<unsigned char *>(&rec);
        // The exclusive or with a value that is not zero changes each byte whatever it held, for
        // example 0x00 to 0x5a and 0x01 to 0x5b. Plain assignment could hit a byte that already
        // has the new value. The change goes through bytes, so it works alike for numbers, texts
        // and arrays.
        for (size_t i = 0; i < f.size; ++i) bytes[f.offset + i] ^= 0x5a;
        records.push_back(rec);
        // The checker is told to expect a plain base record, so the altered field is the one
        // difference it can report. The field's name serves as the label and comes back in the
        // output.
        expected.emplace_back(f.name, "{}");
    }
    int status = -1;
    std::string out = check(records, expectation(expected), &status);
    // Differences are wanted here. Python also exits with 1 after an uncaught exception, so the
    // status does not settle the matter and the names in the output are compared below.
    EXPECT_EQ(status, 1) << out;
    // "record N (label): NAME[...] at ..." -> the names per record.
    std::map<std::string, std::set<std::string>> named;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t open = line.find('('), close = line.find("): ");
        // Stops at a line that is not a report about a record, such as part of a traceback, and
        // shows it.
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
        std::string label = line.substr(open + 1, close - open - 1);
        std::string name = line.substr(close + 3);
        // Cuts the index, member or text behind the field name: a report on backoff[0][1].delay
        // counts as backoff.
        name = name.substr(0, name.find_first_of("[. "));
        // A field of several elements may be reported on several lines; the set reduces them to
        // one name.
        named[label].insert(name);
    }
    // Looking up a label that was never reported creates an empty set, so a change the checker
    // missed fails here too. A second name in the set means that the two tables place a border
    // between fields differently.
    for (const FieldExtent &f : kFields) EXPECT_EQ(named[f.name], std::set<std::string>{f.name}) << f.name;
}

// ---- records read from channel lines ----

// One channel line (its keywords, after the channel name), the fields it
// stores as the offset table names them, and the message it leaves (empty:
// none).  Fields the object does not name hold their base value.
struct LineCase {
    // fields is a std::string while its neighbours are plain pointers, because some cases put it
    // together at run time from character set numbers. In message, an @ is replaced by the channel
    // name before the comparison.
    const char *keywords;
    std::string fields;
    const char *message = "";
};

class ChannelLineRecord : public vorl::test::ChannelBlockReading {
  protected:
    // The fields object of a case, preceded by what storing a channel of
    // the dbsync type always does: the name, the one host line (its
    // official_last only once the block's host lines are done), and
    // validatelocal -1 becoming 0.  dbsync channels take no
    // type adjustment unless deliveryflags bit value 1 is set.
    static std::string stored(int n, int32_t host_entry, bool all_host_lines, const std::string &fields) {
        // n goes into the channel name and the host name, and host_entry is the channel's place in
        // the host table. With one host line per channel, first and last are the same entry once
        // the block is complete; in a failed block official_last is still 0.
        std::string head = "{\"chancode\": \"dbsync_" + std::to_string(n) + "\", \"official_hostname\": \"h" +
                           std::to_string(n) + ".example\", \"official_first\": " + std::to_string(host_entry) +
                           ", \"official_last\": " + std::to_string(all_host_lines ? host_entry : 0) +
                           ", \"validatelocal\": 0";
        // The case's own object follows, so that it may name these fields
        // again (the later value counts).
        std::string body = fields;
        // The two objects are joined as text: the opening brace of fields is dropped and its
        // closing brace ends the result. A comma is needed unless the object is empty, so {} adds
        // just the brace, while {"mx": 1} adds a comma and the pair. A case such as
        // validatelocalexternal relies on the repeated name, since its 5 has to replace the 0 in
        // front.
        size_t open = body.find('{');
        body = body.substr(open + 1);
        size_t first = body.find_first_not_of(" \n");
        return head + (first != std::string::npos && body[first] != '}' ? ", " : "") + body;
    }

    // Reads the lines as blocks of channels dbsync_<first> ... in one
    // reading and checks every stored record; the reading's last message
    // must be message.
    void check_reading(const std::vector<LineCase> &cases, size_t first, size_t count, const char *message) {
        // Case 3 becomes a block with the channel line dbsync_3 and its keywords, the host line
        // h3.example and an empty line. The case number in the name ties a report to its row in
        // the table.
        std::string text;
        for (size_t i = first; i < first + count; ++i)
            text += "dbsync_" + std::to_string(i) + " " + cases[i].keywords + "\nh" + std::to_string(i) +
                    ".example\n\n";
        // One more empty line follows the last block, so that the reading does not end right at
        // that block.
        read(text + "\n");
        // "@" in the expected message stands for the channel's name.
        std::string want = message;
        // Uses the name of the first case, which is right because a case with a message is read
        // alone.
        if (size_t at_sign = want.find('@'); at_sign != std::string::npos)
            want.replace(at_sign, 1, "dbsync_" + std::to_string(first));
        // this-> is required, since the parameter message hides the fixture's method of the same
        // name.
        EXPECT_EQ(this->message(), want) << cases[first].keywords;
        EXPECT_EQ(reader_.error, !want.empty()) << cases[first].keywords;
        // Two reserved positions and one for each block; a block that fails has taken its position
        // too. The assertion is fatal because the loop below reads the channels by position.
        ASSERT_EQ(m_->channel_table_use, int32_t(2 + count)) << reply();
        std::vector<mm_channel> records;
        std::vector<std::pair<std::string, std::string>> expected;
        for (size_t i = first; i < first + count; ++i) {
            // The blocks were read into positions from 3 on, so case first is at 3 whatever its
            // number in the table is.
            records.push_back(at(int32_t(3 + i - first)));
            // A failing line ends the reading after its official host line.
            const bool failed = cases[i].message[0] != '\0';
            // The host table starts anew with each reading, so the entry is counted from the first
            // case of this reading, not from the start of the table: 1, 2, 3 and so on.
            expected.emplace_back(cases[i].keywords,
                                  stored(int(i), int32_t(1 + i - first), !failed, cases[i].fields));
        }
        int status = -1;
        const std::string out = run_checker(dir_, records, m_, expectation_json(expected), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(std::to_string(records.size()) + " records"), std::string::npos) << out;
    }

    // Runs the table: the cases without a message share one reading; a
    // failure ends a reading, so each failing case is read on its own.
    void check_table(const std::vector<LineCase> &cases) {
        // Indexes are collected instead of copies, so a case keeps the number that goes into its
        // channel name. The group without messages must be the front part of the table, because
        // check_reading takes a start and a count.
        std::vector<size_t> clean, failing;
        for (size_t i = 0; i < cases.size(); ++i) (cases[i].message[0] ? failing : clean).push_back(i);
        // The clean cases come first in the table.
        ASSERT_TRUE(clean.empty() || clean.back() == clean.size() - 1);
        check_reading(cases, 0, clean.size(), "");
        // Must be read before the loop, as renew() replaces the record these values come from.
        clean_min_blocklimit_ = m_->min_channel_blocklimit;
        clean_priority_limits_ = m_->priority_limits;
        for (size_t i : failing) {
            // A fresh record removes the error, the channels and the hosts of the reading before,
            // so that the failing channel is again at position 3 with host entry 1.
            renew();
            check_reading(cases, i, 1, cases[i].message);
        }
    }

    // Asks the library for the number at run time, so the expected values hold when character sets
    // are added to its table or moved.
    static int32_t charset_number(const char *name) {
        vstring v;
        initstrings(&v, name);
        return ch_find_charset(&v);
    }

    TempDir dir_;
    // Copies from the master record of the shared reading, kept because that record is gone by the
    // time the test looks at them.
    int32_t clean_min_blocklimit_ = 0;
    boolean clean_priority_limits_ = 0;
};

// One table covers all kinds of keywords, and each case lists just what differs from the base
// record. A keyword that also changed some other field would fail its case, because the checker
// compares the whole record.
TEST_F(ChannelLineRecord, EachKindOfKeywordStoresItsFields) {
    // The names are those the kanji keywords store. An unknown name such as x-none-such in the
    // table below has the number -1.
    const std::string jis = std::to_string(charset_number("ISO-2022-JIS"));
    const std::string dec = std::to_string(charset_number("DEC-KANJI"));
    const std::string utf8 = std::to_string(charset_number("utf-8"));
    // Some values are worked out over several words. For group G urgentqueue U thirdclassqueue T,
    // group fills the slots between the two ends, and the others fill the last and the first,
    // giving T G G G U. ignoreencoding ignoremessageencoding interpretencoding goes from 7 to 6,
    // to 2 and then to 3. pendingignore 3 stores 4, and the -5 after it is ignored. An object of
    // {} after two keywords means that the second has undone the first. Cases with a message must
    // stay at the end of the table.
    const std::vector<LineCase> cases = {
        // a bare line: the base record
        {"", "{}"},
        // keywords in any case; the SMTP side effects
        {"SMTP MX Single_Sys maytls",
         R"({"smtp": 4, "mx": 1, "multiplicity": 2, "tls": 5, "linelength": 8000, "headerinc": 0,
             "addrsperfile": 127})"},
        {"headerbottom linelength 9000 addrsperfile 5 smtp_lf",
         R"({"smtp": 3, "headerinc": 0, "linelength": 8000, "addrsperfile": 5})"},
        {"headeromit lmtp", R"({"smtp": 8, "headerinc": 0})"},
        // bit sets change only their bits
        {"musttlsclient maytls", R"({"tls": 5})"},
        {"musttls notlsserver sasltrustauth", R"({"tls": 35})"},
        {"aliaspostmaster aliaswild localbehavior nolocalbehavior", R"({"localbehavior": 24})"},
        {"routelocal aliaslocal", R"({"localbehavior": 6})"},
        {"mustsasl nosaslserver saslpassauth", R"({"sasl": 7})"},
        {"ignoreencoding ignoremessageencoding interpretencoding", R"({"interpret_encoding": 3})"},
        {"sourceflowthrough", R"({"flowthru": 2})"},
        {"flowthrough noflowthrough destinationflowthrough", R"({"flowthru": 1})"},
        {"mailfromdnsverify", R"({"returnenvelope": 13})"},
        {"returnenvelope 12 nomailfromdnsverify", R"({"returnenvelope": 4})"},
        {"deliveryflags 6 virusscan", R"({"deliveryflags": 14})"},
        {"norelaxheadertermination", R"({"headerstrictness": 0})"},
        // character sets: name and number
        {"kanji_jis", R"({"charset7": ["ISO-2022-JIS", )" + jis + R"(], "charset8": ["ISO-2022-JIS", )" + jis + "]}"},
        {"kanji_dec", R"({"charset7": ["DEC-KANJI", )" + dec + R"(], "charset8": ["DEC-KANJI", )" + dec + "]}"},
        {"charset8 utf-8 headersetesc x-none-such",
         R"({"charset8": ["utf-8", )" + utf8 + R"(], "headersetesc": ["x-none-such", -1]})"},
        // integers with their own rules
        {"pendingignore 0", R"({"pendingignore": 1})"},
        {"pendingignore -5", "{}"},
        {"pendingignore 3 pendingignore -5", R"({"pendingignore": 4})"},
        {"missingrecipientpolicy 6 missingrecipientpolicy 7", R"({"missingrecipientpolicy": 6})"},
        {"subdirs 16%20 period 7 maxjobs 2 threaddepth 0", R"({"subdirs": 32, "period": 7, "maxjobs": 2,
             "threaddepth": 0})"},
        {"contchar 255 maxlines 0 holdlimit 9", R"({"contchar": 255, "maxlines": 0, "holdlimit": 9})"},
        // bangoverpercent: the five stored values
        {"nobangorpercent", R"({"bangoverpercent": 0})"},
        {"percentonly", R"({"bangoverpercent": 3})"},
        {"bangonly", R"({"bangoverpercent": 4})"},
        {"percentonly nobangoverpercent", R"({"bangoverpercent": 7})"},
        {"bangoverpercent", R"({"bangoverpercent": 28})"},
        // the send keywords set warnpost too; a later warn keyword wins
        {"sendpost", R"({"sendpost": 4, "warnpost": 4})"},
        {"nosendpost", R"({"sendpost": 0, "warnpost": 0})"},
        {"errsendpost", R"({"sendpost": 1, "warnpost": 1})"},
        {"copysendpost", R"({"sendpost": 2, "warnpost": 2})"},
        {"nosendpost warnpost", R"({"sendpost": 0, "warnpost": 4})"},
        {"warnpost nosendpost", R"({"sendpost": 0, "warnpost": 0})"},
        {"copywarnpost", R"({"warnpost": 2})"},
        // synonyms
        {"733", R"({"envelope_address_type": 1})"},
        {"percents", R"({"envelope_address_type": 1})"},
        {"uucp", R"({"envelope_address_type": 2})"},
        {"bangstyle", R"({"envelope_address_type": 2})"},
        {"uucp 822", "{}"},
        {"percents sourceroute header_uucp", R"({"header_address_type": 2})"},
        {"master", R"({"direction": 1})"},
        {"slave master_slave", "{}"},
        {"queue Big", R"({"queue": ["Big", "Big", "Big", "Big", "Big"]})"},
        {"pool P1", R"({"queue": ["P1", "P1", "P1", "P1", "P1"]})"},
        {"group G urgentqueue U thirdclassqueue T",
         R"({"queue": ["T", "G", "G", "G", "U"]})"},
        {"channelfilter file:///d.filter", R"({"destinationsieve": "file:///d.filter"})"},
        {"destinationfilter file:///e.filter", R"({"destinationsieve": "file:///e.filter"})"},
        {"destinationfilter file:///e.filter nochannelfilter", "{}"},
        {"filter file:///u.filter sourcefilter file:///s.filter",
         R"({"sieve": "file:///u.filter", "sourcesieve": "file:///s.filter"})"},
        {"nonrandommx", R"({"mx": 1})"},
        {"randommx defaultmx", "{}"},
        {"smtp_crorlf", R"({"smtp": 4, "headerinc": 0, "addrsperfile": 127})"},
        {"lmtp_crorlf", R"({"smtp": 8})"},
        {"postheadonly", R"({"sendhead": 1})"},
        {"sendhead postheadbody", "{}"},
        {"expandlocal", R"({"localbehavior": 2})"},
        // quoted arguments: daemon, user, description and sendetrn only
        {"daemon \"Mail Host\"", R"({"daemon": "Mail Host"})"},
        {"daemon Host", R"({"daemon": "host"})"},
        {"user \"Ab Cd\"", R"({"user": "Ab Cd"})"},
        {"user ROOT", R"({"user": "root"})"},
        {"description \"two Words\" logging", R"({"description": "two Words", "logging": 1})"},
        {"sendetrn \"a B\"", R"({"sendetrn": "\"a B\""})"},
        {"sendetrn Host.Example nosendetrn", "{}"},
        {"language \"en\" x", R"({"language": "en", "ids": [["x"], [], []]})"},
        {"logging daemon \"Mail Host", R"({"logging": 1})"},
        // other arguments: upper-cased short ones, lower-cased names
        {"after 16%ff", R"({"after": "16%FF"})"},
        {"port SMTPS expandchannel TCP_Out tlsswitchchannel TCP_TLS",
         R"({"port": "smtps", "expandchannel": "tcp_out", "tlschannel": "tcp_tls"})"},
        {"saslswitchchannel tcp_auth nosaslswitchchannel", "{}"},
        {"defaulthost Example.COM returnaddress postmaster@x returnpersonal Mail",
         R"({"defaulthost": "Example.COM", "returnaddress": "postmaster@x", "returnpersonal": "Mail"})"},
        // list arguments
        {"notices 1 2 3 logging", R"({"notices": [[1, 2, 3], [1, 2, 3], [1, 2, 3]], "logging": 1})"},
        {"urgentnotices 1 notices 2", R"({"notices": [[2], [2], [2]]})"},
        {"notices 1 2 urgentnotices 9", R"({"notices": [[1, 2], [1, 2], [9]]})"},
        {"normalnotices 4 5 nonurgentnotices 6", R"({"notices": [[6], [4, 5], []]})"},
        {"backoff \"PT30M\" P1D",
         R"({"backoff": [[{"minute": 30}, {"day": 1}], [{"minute": 30}, {"day": 1}],
                         [{"minute": 30}, {"day": 1}]]})"},
        {"urgentbackoff P1D P2D logging", R"({"backoff": [[], [], [{"day": 1}, {"day": 2}]], "logging": 1})"},
        {"backoff PT30M", R"({"ids": [["pt30m"], [], []]})"},
        {"nameservers 10.0.0.1 10.0.0.2 10.0.0.3 mx", R"({"nameservers": "10.0.0.1 10.0.0.2 10.0.0.3", "mx": 1})"},
        {"nameservers 10.0.0.1 defaultnameservers", "{}"},
        // identifiers and their groups; a misspelt keyword is one
        {"a b grantid c d e f revokeid g", R"({"ids": [["a", "b"], ["c", "d", "e", "f"], ["g"]]})"},
        {"smtpx logging", R"({"ids": [["smtpx"], [], []], "logging": 1})"},
        {"revokeid Z requireid y", R"({"ids": [["y"], [], ["z"]]})"},
        // subaddress, periodic priorities, sensitivity, validatelocal given
        {"subaddressexact", R"({"subaddresstransfer": 0})"},
        {"subaddresswild", R"({"subaddresstransfer": 1})"},
        {"subaddresswild subaddressrelaxed", "{}"},
        {"maxperiodicnonurgent", R"({"maxperprio": 2})"},
        {"maxperiodicnormal minperiodicnonurgent", R"({"maxperprio": 3, "minperprio": 2})"},
        {"maxperiodicurgent minperiodicurgent", R"({"maxperprio": 4, "minperprio": 4})"},
        {"minperiodicnormal", R"({"minperprio": 3})"},
        {"sensitivitycompanyconfidential", R"({"sensitivitylimit": 3})"},
        {"validatelocalexternal", R"({"validatelocal": 5})"},
        // block limits
        {"blocklimit 50", R"({"blocklimit": 50})"},
        {"blocklimit 9 noblocklimit", "{}"},
        {"sourceblocklimit 20 linelimit 30 nolinelimit", R"({"sourceblocklimit": 20})"},
        {"urgentblocklimit 5 normalblocklimit 6 nonurgentblocklimit 7 secondclassblocklimit 8",
         R"({"urgent_blocklimit": 5, "normal_blocklimit": 6, "non_urgent_blocklimit": 7,
             "second_class_blocklimit": 8})"},
        // eight-bit fields and the rest of the enumerations
        {"verb_on tick refuseehlo vrfyhide localvrfy goldmail unrestricted noswitchchannel periodic",
         R"({"verb": 1, "tick": 1, "ehlo": -2, "ivrfy": -1, "ovrfy": 1, "goldmail": 1,
             "restricted_encoding": 2, "switch_": 0, "immediate": 4})"},
        {"identmiblimited forwardcheckdelete reportboth turn_out nocache signatureverify relay domainetrn",
         R"({"ident": 11, "forwardcheck": 2, "dreceipts": 3, "turn": 2, "cache": 0, "sigactions": 3,
             "opertype": 2, "etrn": 4})"},
        {"commenttotal sourcecommentstrip personalomit sourcepersonalmap holdexquota sevenbit",
         R"({"commentinc": 4, "sourcecommentinc": 3, "personalinc": 3, "sourcepersonalinc": 2, "exquota": 1,
             "eightbit": 0})"},
        // failures: the reading ends after the official host line
        {"notices 1 2 3 4 5 6", R"({"notices": [[1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [1, 2, 3, 4, 5]]})",
         "too many notices values specified"},
        {"grantid a b c d e", R"({"ids": [[], ["a", "b", "c", "d"], []]})", "too many identifiers on @"},
        {"backoff \"P\"", "{}", "Invalid backoff value"},
    };
    // Returns after the failing cases have been read as well, so from here on m_ belongs to the
    // last of them, and the checks below use the saved copies.
    check_table(cases);
    // The block-limit keywords of the shared reading reached the master
    // record: the smallest blocklimit or sourceblocklimit given, and the
    // priority limits in use.
    EXPECT_EQ(clean_min_blocklimit_, 9);
    // The 9 comes from the line blocklimit 9 noblocklimit: the second keyword takes back the
    // channel's own limit but not the minimum in the master record. The priority limits 5 to 8 set
    // this flag and leave that minimum alone, otherwise it would be 5.
    EXPECT_EQ(clean_priority_limits_, 1);
}

// ---- finding a channel by name ----

class ChannelLookup : public vorl::test::PoolRecord {
  protected:
    void SetUp() override {
        PoolRecord::SetUp();
        // Eight places are enough for the five channels added here and the one a test adds later.
        // add() does not check the size, so a test that needs more has to raise it in the table,
        // in the hash and in the calls that pass 8.
        m_->channel_table_size = 8;
        m_->channel_table = static_cast<mm_channel *>(calloc(8, sizeof(mm_channel)));
        m_->channame_hash = static_cast<sy_tableentry *>(calloc(8, sizeof(sy_tableentry)));
        sy_initialize(m_->channame_hash, 8, 0);
        // The order fixes the positions the tests expect, from bitbucket at 1 to TCP_Relay at 5.
        // The last name is stored in mixed case so that the search is tested against capitals in
        // the table too.
        for (const char *name : {"bitbucket", "filter_discard", "l", "tcp_local", "TCP_Relay"}) add(name);
    }
    // Both pointers are read through m_, so they are freed before the base class takes its turn.
    void TearDown() override {
        free(m_->channel_table);
        free(m_->channame_hash);
        PoolRecord::TearDown();
    }
    // Stores a channel at the next position, as start-up does.
    void add(const char *name) {
        // The use count goes up first and its new value is the position, which counts from 1; the
        // array index is one less.
        int32_t position = ++m_->channel_table_use;
        mm_channel &c = m_->channel_table[position - 1];
        mm_channel_base(&c);
        set_code(c.chancode, name);
        vstring v;
        initstrings(&v, name);
        // The name table stores the position as the entry of the name. sy_find gets the variable
        // by address, and the check below makes sure that the name was entered under this very
        // position.
        int32_t entry = position;
        ASSERT_EQ(sy_find(&v, m_->channame_hash, 8, sy_newsym, &entry, position), sy_success);
        ASSERT_EQ(entry, position);
    }
    mm_channel *at(int32_t position) { return &m_->channel_table[position - 1]; }
};

TEST_F(ChannelLookup, NamesFindTheirPositionWithoutRegardToCase) {
    // code is a std::string so that a case can hold a zero byte: the third one has six characters
    // with a zero behind the l. The zero must end the name just as a blank does, and the rest must
    // be ignored.
    struct {
        std::string code;
        int32_t position;  // 0: not found
    } cases[] = {
        {"bitbucket", 1},
        {"filter_discard" + std::string(18, ' '), 2},
        {std::string("l\0junk", 6), 3},
        {"TCP_LOCAL", 4},
        {"tcp_relay", 5},
        {"tcp_local more", 4},  // the name ends at the first blank
        {"tcp_loc", 0},
        {"", 0},
        {" tcp_local", 0},
        {"tcp_submit", 0},
    };
    for (const auto &c : cases) {
        ch_chancode code;
        // The field is filled with blanks before the copy, so short names look as they do in a
        // record, and the copy stops at 32 characters. The empty name leaves nothing but blanks
        // and must find no channel.
        memset(code, ' ', sizeof code);
        memcpy(code, c.code.data(), std::min(c.code.size(), sizeof code));
        // The result points into the channel table itself, so comparing addresses checks the
        // position and not just an equal name.
        EXPECT_EQ(mm_lookup_channel(code), c.position ? at(c.position) : nullptr) << c.code;
    }
    // A full 32-character name is read to its end.
    std::string full(32, 'z');
    // Sets the count that add() continues from, so the new channel gets position 6.
    m_->channel_table_use = 5;
    add(full.c_str());
    // With 32 characters there is no blank to end the name, so the search has to stop at the width
    // of the field.
    EXPECT_EQ(mm_lookup_channel(full.c_str()), at(6));
}

TEST_F(ChannelLookup, OnlyChannelsInUseAndAReadConfigurationCount) {
    ch_chancode code;
    set_code(code, "tcp_relay");
    // The name table still has tcp_relay at position 5, so the name alone would be found. The
    // lookup must compare the position with the use count and reject it.
    m_->channel_table_use = 4;  // position 5 is no longer in use
    EXPECT_EQ(mm_lookup_channel(code), nullptr);
    m_->channel_table_use = 5;
    EXPECT_EQ(mm_lookup_channel(code), at(5));
    // A null name gives a null result while a configuration is present; the next lines take the
    // configuration away and search for a name that exists.
    EXPECT_EQ(mm_lookup_channel(nullptr), nullptr);
    mm_master_table = nullptr;
    EXPECT_EQ(mm_lookup_channel(code), nullptr);
    // Puts the global pointer back, since it outlives this test and the code that runs afterwards
    // expects the fixture's record behind it.
    mm_master_table = m_;
}

TEST_F(ChannelLookup, BaseRecordTakesTheTwoOptionValuesOfTheMasterRecord) {
    m_->global_returnenvelope = 9;
    m_->global_missingrecipientpolicy = 4;
    mm_channel c;
    mm_channel_base(&c);
    EXPECT_EQ(c.returnenvelope, 9);
    EXPECT_EQ(c.missingrecipientpolicy, 4);
    // Without a master record both fields must become 0. The same record is used again on purpose:
    // it still holds 9 and 4, so the zeros must have been written and cannot be left over.
    mm_master_table = nullptr;
    mm_channel_base(&c);
    EXPECT_EQ(c.returnenvelope, 0);
    EXPECT_EQ(c.missingrecipientpolicy, 0);
    mm_master_table = m_;
}

}  // namespace
