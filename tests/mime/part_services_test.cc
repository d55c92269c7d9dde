// part_services_test.cc - copying a part's description, recording a
// message identifier, the HTML header and the receipt-request tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/header/options.h"
#include "vorl/mime/chunk.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/lookaside.h"
#include "vorl/mime/services.h"
#include "vorl/os/p_thread.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// The array is a plain malloc block, so he_init_header has to set it up before a line can be
// added. Lines are appended in the order given, and the caller releases the result with
// free_header.
he_line_buffer **new_header(const std::vector<std::pair<he_line_types, std::string>> &lines) {
    auto **h = static_cast<he_line_buffer **>(std::malloc(sizeof(he_header)));
    he_init_header(h);
    for (const auto &[type, value] : lines) {
        vstring v = vs(value);
        he_add_vstring_header(&v, type, type, HE_ADD_APPEND, h);
    }
    return h;
}

// The lines go before the array, since he_dispose_header reaches them through it. Null is accepted
// and does nothing.
void free_header(he_line_buffer **h) {
    if (!h) return;
    he_dispose_header(h);
    std::free(h);
}

// ---- da_copy_part -------------------------------------------------------------------

std::string option_text(const option *o) {
    // Gives the list as text, such as "charset=us-ascii-1;", so that two lists in different
    // storage can be compared by content and order.
    std::string s;
    for (; o; o = o->link) {
        s += std::string(o->optname.body, static_cast<size_t>(o->optname.length)) + "=";
        int32_t off = o->optvalbase, len = o->optvallen;
        // A value can run over several cells. It starts at optvalbase in the first and at 0 in
        // each later one, hence off = 0 in the loop step. Base 90 and length 20 in a 100-byte cell
        // take 10 bytes there and 10 from the next.
        for (const bigvstringl *n = o->optvalptr; n && len > 0; n = n->link, off = 0) {
            const int32_t k = std::min(len, n->val.length - off);
            s.append(n->val.body + off, static_cast<size_t>(k));
            len -= k;
        }
        s += ";";
    }
    return s;
}

std::string chunk_lines(const da_describe *d) {
    std::string s;
    da_chunk *c = d->first_chunk_ptr;
    int32_t pos = 4;
    bigvstring line;
    da_flags flags;
    while (c && da_read_line(&c, &pos, &line, &flags)) s += str(line) + (flags ? "+" : "|");
    return s;
}

std::string blob_bytes(const da_describe *d) {
    std::string s;
    // Just the first length bytes of a blob are filled; size is its capacity, which
    // expect_deep_copy compares separately.
    for (const da_blob *b = d->first_blob_ptr; b; b = b->next) s.append(b->data, static_cast<size_t>(b->length));
    return s;
}

std::string values(const vstringl *l) {
    std::string s;
    for (; l; l = l->link) s += str(l->val) + ";";
    return s;
}

// A record as the analysis makes one, with something in every list it
// owns and relabelling targets that are not "unchanged".
da_describe *make_record(int32_t level, int32_t part, const std::string &tag, bool with_header) {
    da_describe *d = nullptr;
    da_new_describe_cache(&d);
    // Zeroing makes all list heads null, which the appending and pushing below depend on. Without
    // it last_blob_ptr, for one, would be read with an unknown value.
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    d->level_count = level;
    d->part_count = part;
    d->line_count = 3;
    initstrings(&d->ctype, "text");
    initstrings(&d->csubtype, "plain");
    initstrings(&d->cdisposition, ("inline-" + tag).c_str());
    initstrings(&d->digest, "abc");
    bigvstring line = vorl::test::big("header line " + tag);
    da_write_line(&d->first_chunk_ptr, &d->last_chunk_ptr, &line, 0);
    // The header line sits in a chunk of its own that carries the hdrs mark. The body lines are
    // written to a separate list, so they begin a new chunk instead of filling up this one.
    d->first_chunk_ptr->hdrs = TRUE;
    da_chunk *body_first = nullptr, *body_last = nullptr;
    for (int i = 0; i < 3; ++i) {
        line = vorl::test::big("body " + tag + " " + std::to_string(i));
        // The flag on the last body line differs from the others, so a copy that loses the flags
        // of single lines gives other text in chunk_lines.
        da_write_line(&body_first, &body_last, &line, i == 2 ? DA_FLAG_NO_LINE_BREAK : 0);
    }
    // Joins the two chunk lists in both directions and then moves the tail, so that the record
    // owns one list: header first, body after it.
    d->last_chunk_ptr->next = body_first;
    body_first->prev = d->last_chunk_ptr;
    d->last_chunk_ptr = body_last;
    for (int k = 0; k < 2; ++k) {
        const int32_t size = 100 + 50 * k;
        // The bytes of a blob follow its fixed fields in the same allocation, so the size is the
        // offset of data plus the capacity.
        auto *b = static_cast<da_blob *>(std::malloc(offsetof(da_blob, data) + static_cast<size_t>(size)));
        b->size = size;
        // Lengths 10 and 11 lie well below the capacities 100 and 150, so a copy that sets size
        // from length is caught.
        b->length = 10 + k;
        std::memset(b->data, 'a' + k, static_cast<size_t>(b->length));
        b->next = nullptr;
        b->prev = d->last_blob_ptr;
        (d->last_blob_ptr ? d->last_blob_ptr->next : d->first_blob_ptr) = b;
        d->last_blob_ptr = b;
    }
    if (with_header) d->headers = new_header({{he_subject, "subject " + tag}, {he_content_type, "text/plain"}});
    vstring name = vs("charset"), value = vs("us-ascii-" + tag);
    put_option_string(&d->cparameters, &name, &value);
    name = vs("filename"), value = vs("f-" + tag);
    put_option_string(&d->cdparameters, &name, &value);
    for (const char *s : {"one", "two"}) {
        vstringl *cell = nullptr;
        new_vstringl_cache(&cell);
        // Each cell is pushed at the front, so the list reads "two;one;". A copy that builds its
        // list by pushing in turn would reverse it, and values() would show that.
        cell->link = d->cservices;
        cell->prev = nullptr;
        cell->index = nullptr;
        initstrings(&cell->val, s);
        d->cservices = cell;
    }
    for (int down : {3, 1}) {
        // Pushed at the front as well: 3 and then 1 gives a list of 1, 3, the order
        // expect_deep_copy looks for.
        auto *m = static_cast<da_merge *>(std::malloc(sizeof(da_merge)));
        m->next = d->merge;
        m->down = down;
        d->merge = m;
    }
    initstrings(&d->new_ctype, "image");
    initstrings(&d->new_csubtype, "gif");
    initstrings(&d->new_charset_name, "utf-8");
    d->new_charset_index = 4;
    d->new_encoding = content_encoding_base64;
    // Length 0 is not the same as unchanged, which is -1 for these fields. The copy therefore has
    // to reset them and cannot pass by carrying the source's values over.
    d->new_cdisposition.length = 0;
    d->magic_ctype.length = 0;
    d->magic_csubtype.length = 0;
    d->new_ca1_format.length = d->new_ca1_function.length = d->new_ca1_type.length = 0;
    d->new_cdescription.length = d->new_clanguage.length = 0;
    return d;
}

// The nesting is given by the levels alone. Parts are numbered from 1 in list order and the number
// is also the tag, so text from one record cannot pass for text from another.
da_describe *make_list(const std::vector<int32_t> &levels, bool headers = true) {
    da_describe *first = nullptr, *last = nullptr;
    int part = 1;
    for (int32_t level : levels) {
        da_describe *d = make_record(level, part, std::to_string(part), headers);
        ++part;
        d->prev = last;
        (last ? last->next : first) = d;
        last = d;
    }
    return first;
}

// Unchanged is length 0 for the charset name, type and subtype, null for the lists, and -1 for the
// charset index, the encoding and the remaining strings.
void expect_unchanged_targets(const da_describe *d) {
    EXPECT_EQ(d->new_charset_name.length, 0);
    EXPECT_EQ(d->new_charset_index, -1);
    EXPECT_EQ(d->new_ctype.length, 0);
    EXPECT_EQ(d->new_csubtype.length, 0);
    EXPECT_EQ(static_cast<int>(d->new_encoding), -1);
    EXPECT_EQ(d->new_cparameters, nullptr);
    EXPECT_EQ(d->new_cdparameters, nullptr);
    EXPECT_EQ(d->magic_cparameters, nullptr);
    EXPECT_EQ(d->new_service_names, nullptr);
    EXPECT_EQ(d->new_service_commands, nullptr);
    for (const bigvstring *b :
         {&d->new_ca1_format, &d->new_ca1_function, &d->new_ca1_type, &d->new_cdescription, &d->new_clanguage})
        EXPECT_EQ(b->length, -1);
    for (const vstring *v : {&d->new_cdisposition, &d->magic_ctype, &d->magic_csubtype}) EXPECT_EQ(v->length, -1);
}

// A copy owns its own of everything: equal contents, other storage.
void expect_deep_copy(const da_describe *src, const da_describe *copy) {
    EXPECT_EQ(copy->dprev, nullptr);
    EXPECT_EQ(copy->dnext, nullptr);
    EXPECT_EQ(chunk_lines(copy), chunk_lines(src));
    EXPECT_NE(copy->first_chunk_ptr, src->first_chunk_ptr);
    // The mark belongs to the header chunk alone: a copy that runs header and body together, or
    // marks both, fails one of these two checks.
    EXPECT_TRUE(copy->first_chunk_ptr->hdrs);
    EXPECT_FALSE(copy->last_chunk_ptr->hdrs);
    EXPECT_EQ(copy->last_chunk_ptr->next, nullptr);
    EXPECT_EQ(blob_bytes(copy), blob_bytes(src));
    EXPECT_NE(copy->first_blob_ptr, src->first_blob_ptr);
    EXPECT_EQ(copy->first_blob_ptr->size, src->first_blob_ptr->size);
    EXPECT_EQ(copy->last_blob_ptr->size, src->last_blob_ptr->size);
    EXPECT_EQ(copy->last_blob_ptr->prev, copy->first_blob_ptr);
    EXPECT_EQ(option_text(copy->cparameters), option_text(src->cparameters));
    EXPECT_NE(copy->cparameters, src->cparameters);
    EXPECT_EQ(option_text(copy->cdparameters), option_text(src->cdparameters));
    EXPECT_EQ(values(copy->cservices), values(src->cservices));
    EXPECT_NE(copy->cservices, src->cservices);
    EXPECT_EQ(str(copy->cdisposition), str(src->cdisposition));
    EXPECT_EQ(str(copy->digest), str(src->digest));
    // An ASSERT leaves just this helper, so the loop in the calling test goes on. It is needed
    // here because the next lines follow the pointer.
    ASSERT_NE(copy->merge, nullptr);
    EXPECT_NE(copy->merge, src->merge);
    EXPECT_EQ(copy->merge->down, 1);
    ASSERT_NE(copy->merge->next, nullptr);
    EXPECT_EQ(copy->merge->next->down, 3);
    if (src->headers) {
        ASSERT_NE(copy->headers, nullptr);
        EXPECT_NE(copy->headers, src->headers);
        ASSERT_NE(copy->headers[he_subject], nullptr);
        EXPECT_NE(copy->headers[he_subject], src->headers[he_subject]);
        EXPECT_EQ(str(copy->headers[he_subject]->ltext), str(src->headers[he_subject]->ltext));
        EXPECT_NE(copy->headers[he_weave_first], nullptr);
    } else {
        EXPECT_EQ(copy->headers, nullptr);
    }
    // The source still has its targets set, to image/gif and utf-8 among others. They are the one
    // group that must not be equal: a copy starts with no relabelling pending.
    expect_unchanged_targets(copy);
}

// The copy takes the chosen record and those after it while their level is higher than its own.
// All levels move by the same amount: 0, 1, 1 copied to level 2 becomes 2, 3, 3. From the second
// record of 0, 1, 2, 2, 1 it takes 1, 2, 2 and stops at the last 1.
TEST(CopyPart, CopiesThePartAndWhatIsNestedInIt) {
    struct Case {
        std::vector<int32_t> levels;  // the source list
        int from;                     // the record copied
        int32_t level, part;          // where the copy goes
        std::vector<int32_t> copied;  // levels of the copy
        bool headers;
    } cases[] = {
        {{0, 1, 1, 0}, 0, 2, 7, {2, 3, 3}, true},   // a multipart and its two parts
        {{0, 1, 1, 0}, 1, 0, 1, {0}, true},         // one part: the next is not nested in it
        {{0, 1, 2, 2, 1}, 1, 1, 4, {1, 2, 2}, false},
        {{1, 2, 3, 0}, 0, 0, 1, {0, 1, 2}, true},   // shifted down
        {{0}, 0, 5, 2, {5}, false},                 // a record without a kept header
    };
    for (const auto &c : cases) {
        da_describe *list = make_list(c.levels, c.headers);
        da_describe *src = list;
        for (int i = 0; i < c.from; ++i) src = src->next;
        // A pointer that is neither null nor valid shows that da_copy_part sets its output itself
        // and does not follow what was there.
        da_describe *copy = reinterpret_cast<da_describe *>(0x1);
        da_copy_part(&copy, src, c.level, c.part);
        std::vector<int32_t> levels;
        const da_describe *s = src, *prev = nullptr;
        // s walks the source in step with the copy, so each copied record is compared with the one
        // it came from.
        for (const da_describe *d = copy; d; prev = d, d = d->next, s = s->next) {
            levels.push_back(d->level_count);
            EXPECT_EQ(d->prev, prev);
            // The top record takes the part number asked for, while nested records keep the
            // numbers they had in the source.
            EXPECT_EQ(d->part_count, d == copy ? c.part : s->part_count);
            expect_deep_copy(s, d);
        }
        EXPECT_EQ(levels, c.copied);
        // Both go, each freeing what it owns once (AddressSanitizer watches).
        da_dispose_describe_list(&copy);
        da_dispose_describe_list(&list);
        EXPECT_EQ(copy, nullptr);
    }
}

TEST(CopyPart, NullSourceGivesNullCopy) {
    da_describe *copy = reinterpret_cast<da_describe *>(0x1);
    da_copy_part(&copy, nullptr, 1, 1);
    EXPECT_EQ(copy, nullptr);
}

// ---- da_enter_header ------------------------------------------------------------------

class EnterHeader : public ::testing::Test {
  protected:
    void SetUp() override {
        p_thread_set_mutex();
        // The path has no suffix; exists() adds ".pbl" or ".idx" to it to look for the files of
        // the database.
        base = inst.table() + "/idtourl";
        inst.set_tailor(os_db_list[id_to_url_database].name, base);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
        // Options left over from an earlier test are dropped, so they cannot stand in for those of
        // this installation. The pointer is cleared because the list it named is gone.
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    void TearDown() override {
        // The database is closed while its directory still exists, since inst is destroyed after
        // TearDown. The path override and the options are reset so that later tests do not see
        // this installation.
        os_close_database(id_to_url_database);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    // Entering "seed" is what brings the database into being, because da_enter_header does not
    // create one. A test that expects an entry has to call this first.
    void create_database() {
        vstring n = vs("seed"), v = vs("x");
        ASSERT_EQ(os_make_database_entry(id_to_url_database, &n, &v, TRUE, 0, FALSE, 0), 1);
    }
    // A search that does not return 1 gives "#" and its code, for example "#0" for a key that is
    // not there, so it cannot be mistaken for a stored address.
    std::string find(const std::string &key) {
        vstring n = vs(key), value;
        os_status_bits bits = 0;
        os_search_context context;
        const int rc = os_search_database(id_to_url_database, &n, &value, &bits, search_first, context);
        return rc == 1 ? str(value) : "#" + std::to_string(rc);
    }
    bool exists(const std::string &suffix) {
        struct stat st;
        return stat((base + suffix).c_str(), &st) == 0;
    }
    rp_replyval enter(const std::vector<std::pair<he_line_types, std::string>> &lines, const std::string &url) {
        he_line_buffer **h = new_header(lines);
        // u is a named variable because da_enter_header takes the address of the text. The header
        // is freed before the result is returned, so callers own nothing.
        const vstring u = vs(url);
        const rp_replyval s = da_enter_header(h, &u);
        free_header(h);
        return s;
    }
    vorl::test::Installation inst;
    std::string base;
};

TEST_F(EnterHeader, EntersAndReplacesTheIdentifier) {
    create_database();
    // The key is the identifier without its angle brackets, as the lookup below shows.
    EXPECT_EQ(enter({{he_subject, "s"}, {he_message_id, "<abc.1@example.com>"}}, "http://one.example/1"), 9);
    EXPECT_EQ(find("abc.1@example.com"), "http://one.example/1");
    // Leading space and a trailing comment do not become part of the key, so this reaches the same
    // entry and replaces its value.
    EXPECT_EQ(enter({{he_message_id, " <abc.1@example.com> (a comment)"}}, "http://two.example/2"), 9);
    EXPECT_EQ(find("abc.1@example.com"), "http://two.example/2");
    // No identifier, or one that names no single mailbox: nothing entered.
    EXPECT_EQ(enter({{he_subject, "no id"}}, "http://three.example/"), 9);
    // Two addresses are not one identifier. The result is still 9, so the lookup for "a@x" is what
    // proves that nothing was stored.
    EXPECT_EQ(enter({{he_message_id, "<a@x>, <b@y>"}}, "http://three.example/"), 9);
    EXPECT_EQ(find("a@x"), "#0");
    EXPECT_EQ(find("seed"), "x");
}

TEST_F(EnterHeader, MissingDatabaseIsNotCreated) {
    // The failure has its own result, 170, and leaves neither file behind.
    EXPECT_EQ(enter({{he_message_id, "<abc@example.com>"}}, "http://one.example/"), 170);
    EXPECT_FALSE(exists(".pbl"));
    EXPECT_FALSE(exists(".idx"));
    // Without an identifier nothing is tried.
    EXPECT_EQ(enter({{he_subject, "s"}}, "http://one.example/"), 9);
}

// ---- da_write_html_header ---------------------------------------------------------------

struct html_sink {
    // out gathers the text of all calls, while flags gets one element per call and so also counts
    // them. fail_at is the zero-based call that fails; -1 never matches.
    std::string out;
    std::vector<da_flags> flags;
    int fail_at = -1;
};

rp_replyval html_line(void *context, const bigvstring *line, da_flags flags) {
    auto *s = static_cast<html_sink *>(context);
    // Tested before anything is recorded, so the failing call leaves no trace in flags or out.
    if (static_cast<int>(s->flags.size()) == s->fail_at) return 176;
    s->flags.push_back(flags);
    s->out += str(*line);
    return 9;
}

TEST(HtmlHeader, HeaderTextIsEscapedAndTheTagsStay) {
    he_header_options *options = nullptr;
    he_init_options(&options);
    // In the expected text below, 1 puts <B> and 2 puts <I> around the label, while 8 puts <B> and
    // 32 puts <EM> around the value.
    options->headers[he_subject].emphasis = 1 | 32;  // bold label, reverse value
    options->headers[he_from].emphasis = 2 | 8;      // underlined label, bold value
    // Subject is added before From, yet From is expected first, so the output does not follow the
    // order of adding. The single quotes in the subject stay as they are, while the double quotes
    // become &quot;.
    he_line_buffer **h = new_header({{he_subject, "<script>alert(\"x\") & 'y'</script>"},
                                     {he_from, "A <a@example.com>"},
                                     {he_to, "b@example.com"}});
    html_sink s;
    EXPECT_EQ(da_write_html_header(h, options, &s, html_line), 9);
    EXPECT_EQ(s.out,
              "<I>From:</I> <B>A &lt;a@example.com&gt;</B>\n"
              "<B>Subject:</B> <EM>&lt;script&gt;alert(&quot;x&quot;) &amp; 'y'&lt;/script&gt;</EM>\n"
              "To: b@example.com\n");
    // A writer's failure comes back.
    html_sink failing;
    // The first line is accepted and the second refused; the writer's own 176 must be returned,
    // not a general error.
    failing.fail_at = 1;
    EXPECT_EQ(da_write_html_header(h, options, &failing, html_line), 176);
    free_header(h);
    he_dispose_options(&options);
}

TEST(HtmlHeader, LongEscapedLineComesInPieces) {
    he_line_buffer **h = new_header({});
    const bigvstring subject = vorl::test::big(std::string(3000, '<'));
    // Each "<" grows to four characters, so 3000 of them with the label and line end make 12010,
    // more than the writer passes on in one call.
    he_add_bigvstring_header(&subject, he_subject, he_subject, FALSE, nullptr, h);
    html_sink s;
    // Null options are accepted and give a label without emphasis.
    EXPECT_EQ(da_write_html_header(h, nullptr, &s, html_line), 9);
    std::string expected = "Subject: ";
    for (int i = 0; i < 3000; ++i) expected += "&lt;";
    // The sizes are compared first and the texts inside EXPECT_TRUE, so a mismatch does not print
    // thousands of characters.
    EXPECT_EQ(s.out.size(), expected.size() + 1);
    EXPECT_TRUE(s.out == expected + "\n");
    ASSERT_EQ(s.flags.size(), 2u);
    // The first piece is marked as having no line break and the second is not, so a receiver that
    // joins pieces by this flag gets one line again.
    EXPECT_EQ(s.flags[0], DA_FLAG_NO_LINE_BREAK);
    EXPECT_EQ(s.flags[1], 0);
    free_header(h);
}

// ---- da_dnr_present and da_rrr_present ----------------------------------------------------

TEST(ReceiptRequests, TheLaterLineDecides) {
    struct Case {
        std::vector<std::pair<he_line_types, std::string>> lines;
        // The values 1 and 3 suppress both answers and 2 suppresses neither, so bit 0 is what
        // counts.
        int32_t suppress;
        // Used for the disposition line, which gives 1 if its single address equals this one,
        // regardless of case and brackets, and -1 if not. Several addresses or a group give -1
        // even when the sender is among them. If either side cannot be parsed, an earlier result
        // such as 2 stands.
        const char *envelope_from;
        // The number tells which kind of line decided and the sign whether it asks for a receipt.
        // For dnr 1 is return and 2 delivery; for rrr 1 is disposition, 2 read or confirm-reading,
        // 3 registered. 0 means no request.
        int32_t dnr, rrr;
    } cases[] = {
        {{}, 0, "s@example.com", 0, 0},
        {{{he_return_receipt_to, "<>"}}, 0, "", -1, 0},
        {{{he_return_receipt_to, "  <>  "}}, 0, "", -1, 0},
        {{{he_return_receipt_to, "< >"}}, 0, "", 1, 0},
        {{{he_return_receipt_to, "a@example.com"}}, 0, "", 1, 0},
        {{{he_delivery_receipt_to, "a@example.com"}}, 0, "", 2, 0},
        {{{he_delivery_receipt_to, "a@example.com"}, {he_return_receipt_to, "b@example.com"}}, 0, "", 1, 0},
        {{{he_delivery_receipt_to, "<>"}, {he_return_receipt_to, "b@example.com"}}, 0, "", -2, 0},
        {{{he_delivery_receipt_to, "a@example.com"}, {he_return_receipt_to, "<>"}}, 0, "", -1, 0},
        {{{he_registered_mail_rep_req_by, "r@example.com"}}, 0, "", 0, 3},
        {{{he_registered_mail_rep_req_by, "<>"}, {he_read_receipt_to, "r@example.com"}}, 0, "", 0, -3},
        {{{he_registered_mail_rep_req_by, "r@example.com"}, {he_read_receipt_to, "r@example.com"}}, 0, "", 0, 2},
        {{{he_read_receipt_to, "r@example.com"}, {he_x_confirm_reading_to, "<>"}}, 0, "", 0, -2},
        {{{he_x_confirm_reading_to, "< >"}}, 0, "", 0, 2},
        {{{he_disposition_notification_to, "Sender@Example.COM"}}, 0, "sender@example.com", 0, 1},
        {{{he_disposition_notification_to, "Who <sender@example.com>"}}, 0, "<SENDER@example.com>", 0, 1},
        {{{he_disposition_notification_to, "other@example.com"}}, 0, "sender@example.com", 0, -1},
        {{{he_disposition_notification_to, "g: a@example.com, b@example.com;"}}, 0, "a@example.com", 0, -1},
        {{{he_disposition_notification_to, "a@example.com, b@example.com"}}, 0, "a@example.com", 0, -1},
        {{{he_read_receipt_to, "r@example.com"}, {he_disposition_notification_to, "sender@example.com"}},
         0, "sender@example.com", 0, 1},
        {{{he_read_receipt_to, "<>"}, {he_disposition_notification_to, "sender@example.com"}},
         0, "sender@example.com", 0, -2},
        {{{he_read_receipt_to, "r@example.com"}, {he_disposition_notification_to, "@@ not parsed"}},
         0, "sender@example.com", 0, 2},
        {{{he_read_receipt_to, "r@example.com"}, {he_disposition_notification_to, "sender@example.com"}},
         0, "@@ not parsed", 0, 2},
        {{{he_read_receipt_to, "r@example.com"}, {he_disposition_notification_to, "sender@example.com"}},
         0, "a@example.com, b@example.com", 0, 2},
        {{{he_return_receipt_to, "a@example.com"}, {he_read_receipt_to, "r@example.com"}}, 1, "", 0, 0},
        {{{he_return_receipt_to, "a@example.com"}, {he_read_receipt_to, "r@example.com"}}, 3, "", 0, 0},
        {{{he_return_receipt_to, "a@example.com"}, {he_read_receipt_to, "r@example.com"}}, 2, "", 1, 2},
    };
    // Counts from 0 and is printed on failure, because the table rows have no names of their own.
    int row = 0;
    for (const auto &c : cases) {
        he_line_buffer **h = new_header(c.lines);
        const vstring from = vs(c.envelope_from);
        // Both functions see the same header in every row, so a line of one kind must also leave
        // the other answer at 0.
        EXPECT_EQ(da_dnr_present(h, c.suppress), c.dnr) << "row " << row;
        EXPECT_EQ(da_rrr_present(h, c.suppress, &from), c.rrr) << "row " << row;
        free_header(h);
        ++row;
    }
}

}  // namespace
