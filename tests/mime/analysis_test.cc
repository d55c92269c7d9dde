// analysis_test.cc - message analysis: the records of structured parts,
// merge cells, inherited subject, A1 values and creation time, digests and
// their bits, in-body file names, bodies and header chunks, limits,
// failures, and the description cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mime/analysis_kit.h"
#include "support/posix_mutexes.h"
#include "vorl/os/environment.h"

namespace {

using namespace analysis_kit;

// Builds a multipart message around the given parts. The boundary is BB plus the subtype, so a
// multipart nested in one of another subtype has a boundary of its own, but two of the same
// subtype would share one. The head must end with a newline, because MIME-Version: follows it
// directly. The newline added after each part belongs to the next delimiter by the MIME rules: a
// part ending in "abc\n" keeps the body abc plus one line end, which is what DigestBits hashes.
std::string multipart(const std::string &subtype, const std::vector<std::string> &parts,
                      const std::string &head = "Subject: outer\n") {
    std::string m = head + "MIME-Version: 1.0\nContent-Type: multipart/" + subtype + "; boundary=\"BB" + subtype +
                    "\"\n\npreamble\n";
    for (const auto &p : parts) m += "--BB" + subtype + "\n" + p + "\n";
    return m + "--BB" + subtype + "--\n";
}

// Ends with a newline because the nested messages below put their closing "--in--" straight after
// it; without it the delimiter would not start a line.
const std::string text_part = "Content-Type: text/plain\n\nhello\n";

// Reads the merge list from the given record, in list order, as the down values. A null record or
// one without a list gives an empty vector, so a row without merge cells compares with {}.
std::vector<int> merges(const da_describe *d) {
    std::vector<int> v;
    for (const da_merge *m = d ? d->merge : nullptr; m != nullptr; m = m->next) v.push_back(m->down);
    return v;
}

// Which records are made, their numbering, kinds and the merge list.
TEST(Analysis, RecordsAndMergeCells) {
    // One message and what the walk has to make of it: the records in list order and the down
    // values found on the first one.
    struct row {
        const char *name;
        std::string message;
        int32_t save;
        std::vector<std::vector<int>> records;  // level_count, part_count, is_structured
        std::vector<int> merge;
    };
    const std::string inner_one = "Content-Type: multipart/alternative; boundary=\"in\"\n\n--in\n" + text_part + "--in--\n";
    // The third number of a record is 0 for a part without structure and 1 for a message; the
    // larger ones tell the multipart subtypes apart, 10 being that of an unknown subtype. A merge
    // cell is expected for a multipart with a single part, but not for a digest, a report or a
    // message. In "mixed holding alternative with one part" the list is mixed, text, alternative,
    // text; the cell's 3 is the position of the alternative's only part, counted from 0. Save 1
    // drops the cell, while save 0 drops the multipart's record and still keeps the cell.
    const std::vector<row> rows = {
        {"single part", "Subject: s\n\nbody\n", 256, {{0, 1, 0}}, {}},
        {"mixed, one part", multipart("mixed", {text_part}), 256, {{0, 1, 2}, {1, 1, 0}}, {1}},
        {"mixed, one part, save 1", multipart("mixed", {text_part}), 1, {{0, 1, 2}, {1, 1, 0}}, {}},
        {"mixed, one part, save 0", multipart("mixed", {text_part}), 0, {{1, 1, 0}}, {1}},
        {"mixed, two parts", multipart("mixed", {text_part, text_part}), 256, {{0, 1, 2}, {1, 1, 0}, {1, 2, 0}}, {}},
        {"digest, one part", multipart("digest", {"Content-Type: message/rfc822\n\nSubject: d\n\nx\n"}), 256, {{0, 1, 5}, {1, 1, 1}, {2, 1, 0}},
         {}},
        {"mixed holding alternative with one part", multipart("mixed", {text_part, inner_one}), 256,
         {{0, 1, 2}, {1, 1, 0}, {1, 2, 4}, {2, 1, 0}},
         {3}},
        {"nested single parts", multipart("mixed", {inner_one}), 256, {{0, 1, 2}, {1, 1, 4}, {2, 1, 0}}, {1, 2}},
        {"parallel, one part", multipart("parallel", {text_part}), 256, {{0, 1, 3}, {1, 1, 0}}, {1}},
        {"related (unknown), one part", multipart("related", {text_part}), 256, {{0, 1, 10}, {1, 1, 0}}, {1}},
        {"report, one part", multipart("report", {text_part}), 256, {{0, 1, 12}, {1, 1, 0}}, {}},
        {"message, one part", "Content-Type: message/rfc822\n\nSubject: i\n\nx\n", 256, {{0, 1, 1}, {1, 1, 0}},
         {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The lambda makes the settings inside the constructor call, so that each row starts from
        // the kit's defaults and changes save alone.
        analysis a(r.message, [&] {
            settings s;
            s.save = r.save;
            return s;
        }());
        // 9 is the result of a walk that ran to its end; Limits expects 32 and ReaderFailure 168
        // instead.
        EXPECT_EQ(a.result, 9);
        std::vector<std::vector<int>> got;
        for (const da_describe *d : a.all()) got.push_back({d->level_count, d->part_count, d->is_structured});
        EXPECT_EQ(got, r.records);
        EXPECT_EQ(merges(a.first), r.merge);
        // The merge list hangs on the first record. A cell on a later record would be missed by
        // merges(), so the others are checked for null here.
        for (const da_describe *d : a.all())
            if (d != a.first) { EXPECT_EQ(d->merge, nullptr); }
        EXPECT_EQ(a.last, a.all().back());
    }
}

// Subject: and A1 lines count in a message's header only; elsewhere the
// enclosing values pass down.
TEST(Analysis, SubjectAndA1Inheritance) {
    // This message has an A1-type: but no A1-format:, and the outer one the reverse. That shows
    // both directions: the outer format reaches the inner body, and the inner type does not travel
    // back up.
    const std::string inner = "Content-Type: message/rfc822\n\nSubject: inner\nA1-type: inner-type\n\nbody\n";
    const std::string with_own = "Content-Type: text/plain\nSubject: not a message header\n\nx\n";
    const std::string m = multipart("mixed", {with_own, inner}, "Subject: outer\nA1-format: outer-format\n");
    analysis a(m);
    ASSERT_EQ(a.result, 9);
    const auto all = a.all();
    ASSERT_EQ(all.size(), 4u);  // mixed, text, message, inner body
    std::vector<std::string> subjects, a1_format, a1_type;
    for (const da_describe *d : all) {
        subjects.push_back(str(d->csubject));
        a1_format.push_back(str(d->ca1_format));
        a1_type.push_back(str(d->ca1_type));
    }
    // A leading blank of a value, where the header model keeps one, is not
    // the point here.
    for (auto *v : {&subjects, &a1_format, &a1_type})
        for (auto &s : *v) s.erase(0, s.find_first_not_of(' '));
    // The message/rfc822 record still has the outer subject. The inner Subject: belongs to the
    // header of the message it holds, which is described by the fourth record.
    EXPECT_EQ(subjects, (std::vector<std::string>{"outer", "outer", "outer", "inner"}));
    EXPECT_EQ(a1_format, (std::vector<std::string>{"outer-format", "outer-format", "outer-format", "outer-format"}));
    EXPECT_EQ(a1_type, (std::vector<std::string>{"", "", "", "inner-type"}));
    // Pins the order of the records, without which the positions in the three lists above would
    // prove nothing about the text part and the message.
    EXPECT_EQ(all[1]->is_structured, da_part_monolithic);
    EXPECT_EQ(all[2]->is_structured, da_part_message);
    // Inside a digest a part's own Subject: counts.
    analysis d(multipart("digest", {"Content-Type: message/rfc822\nSubject: digest part\n\nSubject: its message\n\nx\n"}));
    ASSERT_EQ(d.result, 9);
    const auto in_digest = d.all();
    // The digest, its message/rfc822 part and that message's body. The two Subject: lines must
    // stay apart: the part's own on the second record, the enclosed message's on the third.
    ASSERT_EQ(in_digest.size(), 3u);
    EXPECT_NE(str(in_digest[1]->csubject).find("digest part"), std::string::npos);
    EXPECT_NE(str(in_digest[2]->csubject).find("its message"), std::string::npos);
}

// The day of the month of a record's creation time, or -1, which no real day can be, when the time
// is not valid.
int date_day(const da_describe *d) { return d->ccreation_time.valid ? d->ccreation_time.day : -1; }

// Creation time: creation-date, then DATE, then Date: in a message header,
// else the enclosing time.
TEST(Analysis, CreationTime) {
    // Each source of a time has its own day, so a day in the result names its source: 2 the outer
    // Date:, 3 creation-date, 4 DATE, 5 the Date: of a plain part, 6 the Date: of the enclosed
    // message.
    const std::vector<std::string> parts = {
        "Content-Type: text/plain\nContent-Disposition: attachment; creation-date=\"Tue, 3 Jan 2023 10:00:00 "
        "+0000\"\n\nx\n",
        "Content-Type: text/plain; DATE=\"Wed, 4 Jan 2023 10:00:00 +0000\"\n\nx\n",
        "Content-Type: text/plain\nDate: Thu, 5 Jan 2023 10:00:00 +0000\n\nx\n",
        "Content-Type: message/rfc822\n\nDate: Fri, 6 Jan 2023 10:00:00 +0000\nSubject: i\n\nx\n",
        "Content-Type: text/plain; DATE=\"not a date\"\n\nx\n",
    };
    analysis a(multipart("mixed", parts, "Date: Mon, 2 Jan 2023 10:00:00 +0000\n"));
    ASSERT_EQ(a.result, 9);
    std::vector<int> days;
    for (const da_describe *d : a.all()) days.push_back(date_day(d));
    //                                 mixed text text text message body text
    EXPECT_EQ(days, (std::vector<int>{2, 3, 4, 2, 2, 6, 2}));
    analysis none("Subject: no date\n\nx\n");
    EXPECT_EQ(date_day(none.first), -1);
}

// When a digest is computed, and what bits 1, 2 and 4 add.
TEST(Analysis, DigestBits) {
    // The value is wrong on purpose, so that a replaced header line can be told from one left
    // alone.
    const std::string md5_part = "Content-Type: text/plain\nContent-MD5: wrong\n\nabc\n";
    const std::string plain_part = "Content-Type: text/plain\n\nabc\n";
    const std::string unknown = "Content-Type: text/plain\nContent-Transfer-Encoding: x-unheard-of\n\nabc\n";
    // The digest is taken over the text with CRLF line ends, though the message source has bare
    // newlines.
    const std::string expected = md5_base64("abc\r\n");
    struct row {
        const char *name;
        int32_t op;
        std::vector<std::string> digests;  // md5 part, plain part, unknown encoding
        // The number of entries expected on the digest list, which is filled for bit 1.
        size_t list;
    };
    // The third part has no digest in any row: a body with an unknown transfer encoding cannot be
    // decoded, so there is nothing to hash even when every part is asked for.
    const std::vector<row> rows = {
        {"none", 0, {"", "", ""}, 0},
        {"with Content-MD5 only", 4, {expected, "", ""}, 0},
        {"every part", 32, {expected, expected, ""}, 0},
        {"list implies every part", 1, {expected, expected, ""}, 2},
        {"replace implies every part", 2, {expected, expected, ""}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        settings s;
        s.digest = r.op;
        // The header lines checked below are kept with this save value; with the kit's default
        // settings MessageMarkCopied finds headers null.
        s.save = 32;
        analysis a(multipart("mixed", {md5_part, plain_part, unknown}), s);
        ASSERT_EQ(a.result, 9);
        const auto all = a.all();
        ASSERT_EQ(all.size(), 4u);
        std::vector<std::string> got;
        // Starts at 1 to pass over the record of the multipart itself.
        for (size_t i = 1; i < 4; ++i) got.push_back(str(all[i]->digest));
        EXPECT_EQ(got, r.digests);
        size_t n = 0;
        // Entry n is matched with record n + 1, since record 0 is the multipart. This holds
        // because the part without a digest comes last; put before the others, it would shift the
        // pairing.
        for (const vstringl *c = a.digests; c != nullptr; c = c->link, ++n) {
            EXPECT_EQ(str(c->val), expected);
            // The index field holds a number in a pointer, one less than the part's line_offset,
            // and is not an address to follow.
            EXPECT_EQ(reinterpret_cast<intptr_t>(c->index), all[n + 1]->line_offset - 1);
            if (n > 0) { EXPECT_EQ(c->prev->link, c); }
        }
        EXPECT_EQ(n, r.list);
        const he_line_buffer *md5_line = all[1]->headers[he_content_md5];
        ASSERT_NE(md5_line, nullptr);
        std::string value = str(md5_line->ltext);
        value.erase(0, value.find_first_not_of(' '));
        // Compares the whole value and does not test the bit, so a row that joins 2 with other
        // bits would need this line and the last check of the loop changed.
        EXPECT_EQ(value, r.op == 2 ? expected : "wrong");
        // The replacement takes the place of the old line; a second Content-MD5: line would hang
        // on lnext.
        EXPECT_EQ(md5_line->lnext, nullptr);
        // Operation 2 also gives a Content-MD5: line to the plain part, which came without one.
        EXPECT_EQ(all[2]->headers[he_content_md5] != nullptr, r.op == 2);
    }
}

// Bodies: text lines after the header chunks, the digest note on a
// Content-MD5 line, blobs and dumps; the transfer encoding line of a text
// part goes once it is decoded.
TEST(Analysis, BodiesAndHeaderChunks) {
    const std::string data = "\x01\x02binary\xff\n";
    // The first part encodes "hi" with a bare newline but names the digest of "hi" with CRLF. The
    // note that the checksum is valid thus depends on the decoded text being hashed in its CRLF
    // form.
    const std::vector<std::string> parts = {
        "Content-Type: text/plain\nContent-Transfer-Encoding: base64\nContent-MD5: " + md5_base64("hi\r\n") +
            "\n\n" + base64_lines("hi\n"),
        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + base64_lines(data),
    };
    // Both values keep the text body as chunks. They differ for the binary part: 1 keeps its bytes
    // as blobs, 3 writes them as a dump into the chunks.
    for (int32_t save : {1, 3}) {
        SCOPED_TRACE(save);
        settings s;
        s.chunks = true;
        s.save = save;
        s.digest = 4;
        analysis a(multipart("mixed", parts), s);
        ASSERT_EQ(a.result, 9);
        const auto all = a.all();
        ASSERT_EQ(all.size(), 3u);
        std::vector<bool> in_header;
        // records() fills in_header alongside its result, one flag per record, telling header
        // lines from body lines.
        const auto recs = records(all[1]->first_chunk_ptr, &in_header);
        ASSERT_GE(recs.size(), 2u);
        EXPECT_EQ(recs.back(), (record{"hi", 0}));
        EXPECT_FALSE(in_header.back());
        EXPECT_TRUE(in_header.front());
        std::string header_text;
        // Stops before the last record, which is the body line "hi"; the rest is header text. The
        // sum i + 1 avoids subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < recs.size(); ++i) header_text += recs[i].text + "\n";
        EXPECT_NE(header_text.find("Content-MD5"), std::string::npos) << header_text;
        EXPECT_NE(header_text.find("Note: Content-MD5 checksum validated."), std::string::npos) << header_text;
        EXPECT_EQ(header_text.find("Content-transfer-encoding"), std::string::npos) << header_text;
        // The kept header agrees with the decoded body: the text part is no longer base64, so its
        // encoding line is gone, while the binary part's line stays.
        EXPECT_EQ(all[1]->headers[he_content_transfer_encoding], nullptr);
        EXPECT_NE(all[2]->headers[he_content_transfer_encoding], nullptr);
        // Base64 carries its line breaks as data: nothing is added.
        EXPECT_EQ(all[2]->low_char_count, static_cast<int32_t>(data.size()));
        if (save == 1) {
            EXPECT_EQ(blob_bytes(all[2]->first_blob_ptr), data);
        } else {
            EXPECT_EQ(all[2]->first_blob_ptr, nullptr);
            std::vector<bool> dump_header;
            const auto dump = records(all[2]->first_chunk_ptr, &dump_header);
            bool seen_title = false;
            // rfind with position 0 is a test for a prefix. The title must stand in a body record,
            // not in a header one.
            for (size_t i = 0; i < dump.size(); ++i)
                if (!dump_header[i] && dump[i].text.rfind("Block number 0", 0) == 0) seen_title = true;
            EXPECT_TRUE(seen_title);
        }
        // The structured part's own header chunks stand alone.
        std::vector<bool> top_header;
        // multipart() writes a preamble line, which must not appear as a body of the structured
        // part.
        records(all[0]->first_chunk_ptr, &top_header);
        for (bool h : top_header) EXPECT_TRUE(h);
    }
}

// The note of the header chunks tells a Content-MD5 value that does not
// match; without bit 4 there is no note.
TEST(Analysis, DigestNote) {
    const std::string part = "Content-Type: text/plain\nContent-MD5: AAAAAAAAAAAAAAAAAAAAAA==\n\nhi\n";
    // 36 is 32 + 4. The digest is computed for each of the three: by 32 for every part, by 4
    // because this part has a Content-MD5: line. The note therefore depends on bit 4 and not on
    // whether there is a digest.
    for (int32_t op : {4, 36, 32}) {
        SCOPED_TRACE(op);
        settings s;
        s.chunks = true;
        s.save = 1;
        s.digest = op;
        analysis a(multipart("mixed", {part}), s);
        ASSERT_EQ(a.result, 9);
        std::string text;
        for (const auto &r : records(a.last->first_chunk_ptr)) text += r.text + "\n";
        EXPECT_EQ(text.find("checksum is NOT valid!") != std::string::npos, (op & 4) != 0) << text;
        // The record holds the digest computed from the body, not the value claimed in the header.
        EXPECT_EQ(str(a.last->digest), md5_base64("hi\r\n"));
    }
}

// A binary part that needs no digest, body or statistics is not read.
TEST(Analysis, UnreadBinaryPart) {
    // Statistics and digest are the two reasons to read the body that have to be switched off
    // here; save stays at the kit's default.
    settings s;
    s.statistics = false;
    s.digest = 0;
    analysis a(multipart("mixed", {"Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n" +
                                   base64_lines("PNGDATA")}),
               s);
    ASSERT_EQ(a.result, 9);
    const auto all = a.all();
    ASSERT_EQ(all.size(), 2u);
    // The part has seven bytes of data, so a count of 0 shows that the body was passed over and
    // not merely dropped after reading.
    EXPECT_EQ(all[1]->low_char_count, 0);
    EXPECT_EQ(all[1]->first_blob_ptr, nullptr);
}

// A file name an in-body encoding carries: NAME, and as suppress_cdisp
// allows an attachment disposition with filename.
TEST(Analysis, InBodyFileName) {
    const std::string uu = "begin 644 notes.txt\n$86)C\"@  \n`\nend\n";  // "abc\n"
    struct row {
        const char *name;
        std::string type;
        // By the rows, 0 allows the disposition, 1 suppresses it, and 2 suppresses it for
        // text/calendar but not for text/plain. The type in capitals checks that its case does not
        // matter.
        int32_t suppress;
        std::string disposition;
        bool filename;
    };
    const std::vector<row> rows = {
        {"plain, 0", "text/plain", 0, "attachment", true},
        {"plain, 1", "text/plain", 1, "", false},
        {"plain, 2", "text/plain", 2, "attachment", true},
        {"calendar, 2", "TEXT/CALENDAR", 2, "", false},
        {"calendar, 0", "text/calendar", 0, "attachment", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        settings s;
        s.suppress_cdisp = r.suppress;
        analysis a("Content-Type: " + r.type + "\nContent-Transfer-Encoding: x-uuencode\n\n" + uu, s);
        ASSERT_EQ(a.result, 9);
        ASSERT_NE(a.first, nullptr);
        vstring key, value;
        // A vstring goes by its length field, so the length has to be set by hand after each
        // strcpy; the terminating null is not counted.
        std::strcpy(key.body, "NAME");
        key.length = 4;
        // NAME is expected in every row, as suppress_cdisp governs the disposition and its
        // filename but not the Content-Type parameter.
        ASSERT_TRUE(get_option_string(&a.first->cparameters, &key, &value));
        EXPECT_EQ(str(value), "notes.txt");
        EXPECT_EQ(str(a.first->cdisposition), r.disposition);
        std::strcpy(key.body, "filename");
        key.length = 8;
        EXPECT_EQ(get_option_string(&a.first->cdparameters, &key, &value) != 0, r.filename);
        // The counts are those of the decoded "abc": one line and three printable characters, the
        // line end not included. The begin and end lines and the encoded text do not count.
        EXPECT_EQ(a.first->line_count, 1);
        EXPECT_EQ(a.first->printable_char_count, 3);
    }
}

// Negative limits ask for 32 when the walk went past them.
TEST(Analysis, Limits) {
    const std::string inner = "Content-Type: multipart/alternative; boundary=\"in\"\n\n--in\n" + text_part +
                              "--in--\n";
    // The outer multipart has three parts, and the text inside the alternative is at level 2, with
    // the outermost record at level 0. The limits in the rows are set around these two numbers.
    const std::string m = multipart("mixed", {text_part, text_part, inner});
    struct row {
        int32_t levels, parts;
        rp_replyval result;
    };
    // With three parts, -2 gives 32 while -10 is never reached and gives 9. The same limit as a
    // positive 2 still ends with 9. The levels follow the same pattern with -1, -5 and 1. In the
    // last row both limits are passed and the result is again 32.
    for (const row &r : std::vector<row>{
             {0, -2, 32}, {0, 2, 9}, {0, -10, 9}, {-1, 0, 32}, {1, 0, 9}, {-5, 0, 9}, {-1, -2, 32}}) {
        SCOPED_TRACE(std::to_string(r.levels) + " " + std::to_string(r.parts));
        settings s;
        s.max_levels = r.levels;
        s.max_parts = r.parts;
        analysis a(m, s);
        EXPECT_EQ(a.result, r.result);
        // A passed limit is not a failure that takes the list away: the caller gets records with
        // result 32 too.
        EXPECT_NE(a.first, nullptr);
    }
}

// A failure stops the analysis with its value; the records stay with the
// caller (freed by the kit) and the merge list is freed (ASan checks).
TEST(Analysis, ReaderFailure) {
    const std::string inner = "Content-Type: multipart/alternative; boundary=\"in\"\n\n--in\n" + text_part +
                              "--in--\n";
    // The alternative with its single part comes first, so that it is complete before the reader
    // fails in the text part behind it.
    const std::string m = multipart("mixed", {inner, text_part + "a\nb\nc\nd\n"});
    settings full;
    analysis whole(m, full);
    ASSERT_EQ(whole.result, 9);
    // Proves that this message does give a merge cell when read whole. Without it, the null merge
    // list after the failure would say nothing.
    ASSERT_EQ(merges(whole.first), std::vector<int>{2});
    settings s;
    // The twentieth line of the message is the "b" of the last part's body. A stop about there
    // leaves the last record begun but short of its five lines, as the line_count check needs;
    // with a shorter or longer message the number has to move too.
    s.fail_after = 20;
    analysis a(m, s);
    EXPECT_EQ(a.result, 168);
    ASSERT_NE(a.first, nullptr);
    EXPECT_EQ(a.first->merge, nullptr);
    EXPECT_GE(a.all().size(), 3u);
    EXPECT_LT(a.last->line_count, whole.last->line_count);
}

// A header the caller read already is the message's header; the walk
// takes it over.
TEST(Analysis, InitialHeader) {
    start_caches();
    // Taken from malloc and never freed in this test, because the walk becomes its owner; freeing
    // it here as well would release it twice.
    auto **header = static_cast<he_line_buffer **>(std::malloc(sizeof(he_header)));
    he_init_header(header);
    vstring subject;
    std::strcpy(subject.body, "given");
    subject.length = 5;
    he_add_vstring_header(&subject, he_subject, he_subject, HE_ADD_APPEND, header);
    source src;
    // There is no header and no blank line in front, since the header is passed in. The first line
    // read is already body, and the line count of 2 shows that none was taken for a header.
    src.text = "first line\nsecond\n";
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    vstring empty;
    empty.length = 0;
    ASSERT_EQ(da_gmessage(&first, &last, &digests, false, 32, true, 0, 80, nullptr, &empty, &empty, &empty, &empty,
                          &empty, &empty, &empty, &empty, da_message_keep, da_multipart_keep, 0, 0, 0, 0, 0, 0, 0,
                          &src, read_line, header, nullptr, nullptr, 0),
              9);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, last);
    EXPECT_NE(str(first->csubject).find("given"), std::string::npos);
    EXPECT_EQ(first->line_count, 2);
    EXPECT_NE(first->headers, nullptr);
    // Frees the one record and with it what it owns. The pointer last refers to the same record
    // and must not be used after this.
    da_dispose_describe_list(&first);
}

// The walk's message mark is copied without a kept header too.
TEST(Analysis, MessageMarkCopied) {
    analysis a(multipart("mixed", {"Content-Type: message/rfc822\n\nSubject: i\n\nx\n"}));
    ASSERT_EQ(a.result, 9);
    bool any = false;
    for (const da_describe *d : a.all()) {
        // With no header to look into, is_message must have been copied into the record for the
        // mark to be there.
        EXPECT_EQ(d->headers, nullptr);
        any = any || d->is_message;
    }
    EXPECT_TRUE(any);
}

// The relabelling targets start unchanged.
TEST(Analysis, TargetsUnchanged) {
    analysis a("Subject: s\n\nbody\n");
    ASSERT_NE(a.first, nullptr);
    const da_describe *d = a.first;
    // Unchanged is marked in different ways: length 0 for the charset name and the content type,
    // length -1 for the disposition, the magic type and the language, -1 for the two numbers. Code
    // that looks for a relabelling has to test each field by its own mark.
    EXPECT_EQ(d->new_charset_name.length, 0);
    EXPECT_EQ(d->new_charset_index, -1);
    EXPECT_EQ(d->new_ctype.length, 0);
    EXPECT_EQ(d->new_encoding, -1);
    EXPECT_EQ(d->new_cdisposition.length, -1);
    EXPECT_EQ(d->magic_ctype.length, -1);
    EXPECT_EQ(d->new_clanguage.length, -1);
    EXPECT_EQ(d->new_cparameters, nullptr);
    EXPECT_EQ(d->new_service_names, nullptr);
    EXPECT_FALSE(d->display_skip);
    // The "s" must be the last character, whether or not a blank is kept in front: in " s" it is
    // found at 1, and the size is 2.
    EXPECT_EQ(str(d->csubject).find("s"), str(d->csubject).size() - 1);
}

// Content-service:, Content-description: and Content-language: values.
TEST(Analysis, PartValues) {
    analysis a("Content-Type: text/plain\nContent-service: one\nContent-service: two\nContent-description: desc\n"
               "Content-language: en\n\nx\n");
    ASSERT_NE(a.first, nullptr);
    std::vector<std::string> services;
    for (const vstringl *c = a.first->cservices; c != nullptr; c = c->link) {
        std::string v = str(c->val);
        // Drops a leading blank. The value must hold something else, since substr throws when
        // find_first_not_of finds nothing.
        services.push_back(v.substr(v.find_first_not_of(' ')));
    }
    EXPECT_EQ(services, (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(str(a.first->cdescription).find("desc"), std::string::npos);
    EXPECT_NE(str(a.first->clanguage).find("en"), std::string::npos);
}

// The cache keeps at most 33 free records, and the flush empties it.
TEST(Analysis, DescriptionCache) {
    start_caches();
    // Empties what earlier tests left in the cache, so that the counts below start from 0.
    da_flush_lookaside_caches();
    // The 40 records are held at the same time; taking and returning them one by one would never
    // bring more than a single record into the cache.
    std::vector<da_describe *> records(40);
    for (auto &d : records) {
        da_new_describe_cache(&d);
        ASSERT_NE(d, nullptr);
    }
    for (auto &d : records) {
        da_dispose_describe_cache(&d);
        EXPECT_EQ(d, nullptr);
    }
    // Of the 40 returned records 33 stay in the cache and the other 7 are freed.
    EXPECT_EQ(da_describe_cache_use, 33);
    da_describe *again;
    da_new_describe_cache(&again);
    // The new record came out of the cache, which leaves 32; an allocation would have left 33.
    EXPECT_EQ(da_describe_cache_use, 32);
    da_dispose_describe_cache(&again);
    da_flush_lookaside_caches();
    EXPECT_EQ(da_describe_cache_use, 0);
    EXPECT_EQ(da_describe_cache, nullptr);
    // With the heap check bit the cache is passed by.
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    da_new_describe_cache(&again);
    da_dispose_describe_cache(&again);
    EXPECT_EQ(da_describe_cache_use, 0);
    // The environment is global to the process, so the bit is cleared again for the tests that
    // follow.
    os_environment.malloc_check &= ~OS_MALLOC_BYPASS_CACHES;
}

// Analyses in several threads share the caches under da_cache_mutex and
// give each the same descriptions.
TEST(Analysis, ThreadsShareTheCaches) {
    namespace pm = vorl::test::posix_mutexes;
    // The mutexes are plugged in before any thread starts and unplugged after the last join, so
    // they never change under a running analysis.
    pm::plug();
    start_caches();
    const std::string m = multipart("mixed", {text_part, text_part, "Content-Type: application/octet-stream\n"
                                                                    "Content-Transfer-Encoding: base64\n\n" +
                                                                        base64_lines(std::string(5000, 'x'))});
    // One whole analysis put into a string: the result, then line count, character count and
    // digest of each record. It shares just the constant message between threads; settings and
    // records are its own.
    auto summary = [&] {
        settings s;
        s.chunks = true;
        analysis a(m, s);
        std::string out = std::to_string(a.result);
        for (const da_describe *d : a.all())
            out += " " + std::to_string(d->line_count) + "/" + std::to_string(d->low_char_count) + "/" + str(d->digest);
        return out;
    };
    // Computed before the threads start, as the undisturbed answer to compare with.
    const std::string expected = summary();
    // One slot for each thread, sized beforehand so that no element moves. A thread writes to its
    // own slot alone, which needs no lock, and an empty string means that none of its 40 runs
    // differed.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                std::string one = summary();
                if (one != expected) got[t] = one;
            }
        });
    for (auto &th : threads) th.join();
    for (const auto &g : got) EXPECT_EQ(g, "");
    // The limit of the cache must hold under concurrent returns too.
    EXPECT_LE(da_describe_cache_use, 33);
    pm::unplug();
}

// Disposal frees nested lists on dnext with their records.
TEST(Analysis, DisposalOfNestedLists) {
    analysis outer(multipart("mixed", {text_part, text_part}));
    analysis *inner = new analysis("Subject: s\n\nbody\n");
    ASSERT_NE(outer.first, nullptr);
    outer.first->next->dnext = inner->first;
    // The list now belongs to outer's second record. Without this line the inner destructor would
    // free it first, and outer's disposal would free it again.
    inner->first = nullptr;
    delete inner;
    da_describe *null_list = nullptr;
    // An empty list is allowed: the call must come back without touching anything.
    da_dispose_describe_list(&null_list);
    // The kit's destructor disposes of outer with the nested list (ASan
    // reports anything left or freed twice).
}

// Rebuilding header chunks keeps the body and replaces the header lines.
TEST(Analysis, RedoHeaderChunks) {
    settings s;
    s.chunks = true;
    s.save = 1;
    analysis a(multipart("mixed", {text_part}), s);
    ASSERT_EQ(a.result, 9);
    // A copy of the text before the rebuild. The header is unchanged, so the rebuilt chunks must
    // give the same records, body included.
    const auto before = records(a.last->first_chunk_ptr);
    vstring empty;
    empty.length = 0;
    ASSERT_EQ(da_redo_header_chunk(a.first, a.last, 40, nullptr, 0, &empty, &empty, &empty, &empty, &empty, &empty,
                                   &empty, &empty),
              9);
    EXPECT_EQ(records(a.last->first_chunk_ptr), before);
    // The new header chunks go in front of the kept body, so the head of the chain must be a true
    // first element with no link back to a replaced chunk.
    EXPECT_EQ(a.last->first_chunk_ptr->prev, nullptr);
    // Without a kept header the header chunks go.
    he_line_buffer **h = a.last->headers;
    // Hides the kept header for one call, with h holding it meanwhile. It is put back afterwards,
    // so that the kit's disposal finds and frees it with the record.
    a.last->headers = nullptr;
    ASSERT_EQ(da_redo_header_chunk(a.last, nullptr, 40, nullptr, 0, &empty, &empty, &empty, &empty, &empty, &empty,
                                   &empty, &empty),
              9);
    a.last->headers = h;
    const auto body = records(a.last->first_chunk_ptr);
    EXPECT_EQ(body, (std::vector<record>{{"hello", 0}}));
}

}  // namespace
