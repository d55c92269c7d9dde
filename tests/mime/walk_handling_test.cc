// Message handling (keep, delete, top, bottom, merge), flattening, the
// limits and their built-in ceilings, and the order of the header analysis.
#include <gtest/gtest.h>

#include <string>

#include "vorl/util/strings.h"
#include "walk_kit.h"

namespace {

using walk_kit::walk;

// Has its own From, Subject and Content-Type, so the tests can tell which header a value came
// from.
const std::string inner_message =
    "From: someone@example.com\nSubject: inner\nContent-Type: text/plain\n\ninner body\n";

// Wraps a message as the second part of a multipart, after a plain text part with an empty header.
// The inner text must end in a line feed, or the closing boundary wouldn't start a line.
std::string with_message(const std::string &inner = inner_message) {
    return "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b1\n\n--b1\n\nouter text\n"
           "--b1\nContent-Type: message/rfc822\nContent-Description: forwarded\n\n" +
           inner + "--b1--\n";
}

// Looks at the innermost level. An empty result means that the level has no headers, that the line
// is absent or that its text is empty.
std::string header_value(walk &w, he_line_types t) {
    he_line_buffer *l = w.bottom()->headers ? w.bottom()->headers[t] : nullptr;
    return l ? walk_kit::text_of(l->ltext) : "";
}

// The tree of a message under a handling mode.
std::string tree_under(da_message_handling mode, const std::string &message) {
    walk w(message);
    // The mode has to be set before the first step down. In the resulting tree each line gives
    // level and type, then the leaf's content in hex or "-" for a container.
    w.ctx->message_handling = mode;
    return walk_kit::tree(w);
}

// The message takes a level of its own, and its content is a leaf one level further down.
TEST(WalkMessage, KeepReportsTheMessageAndItsContent) {
    walk w(with_message());
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "outer text\n");
    // A leaf has to be left with up before down can go to the next part.
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_message);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    // Marks the level whose header is that of a message and not just of a body part.
    EXPECT_TRUE(w.bottom()->message);
    EXPECT_EQ(header_value(w, he_subject), "inner");
    EXPECT_EQ(w.leaf(), "inner body\n");
}

// The inner text appears at level 2 beside the outer text, because the wrapper takes no level.
TEST(WalkMessage, DeleteReportsTheContentOnly) {
    EXPECT_EQ(tree_under(da_message_delete, with_message()),
              "1 multipart/mixed -\n2 text/plain " + walk_kit::hex("outer text\n") +
                  "\n2 text/plain " + walk_kit::hex("inner body\n") + "\n");
}

// There is no enclosing part here, so the two headers become one. The outer lines that don't
// describe content stay, and the content lines come from the inner message. The wrapper's
// description is dropped even though the inner message has none to replace it.
TEST(WalkMessage, DeleteAtTheTopMergesTheHeaders) {
    walk w("Subject: outer\nContent-Description: outer description\n"
           "Content-Disposition: inline\nX-Outer: kept\nContent-Type: message/rfc822\n\n" +
           inner_message);
    w.ctx->message_handling = da_message_delete;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_EQ(w.ctx->level_count, 1);
    EXPECT_EQ(header_value(w, he_subject), "outer");  // the outer part's other lines
    EXPECT_EQ(w.type(), "text/plain");                // the inner content lines
    he_line_buffer **h = w.bottom()->headers;
    EXPECT_EQ(h[he_content_description], nullptr);    // a content line of the wrapper
    EXPECT_NE(h[he_content_disposition], nullptr);    // not one of the content types
    EXPECT_EQ(h[he_from], nullptr);                   // the inner message's other lines go
    EXPECT_NE(h[he_xother], nullptr);
    EXPECT_EQ(w.leaf(), "inner body\n");
}

TEST(WalkAnalysis, ContentHeaderTypes) {
    // The 28 types whose lines describe the content rather than the message.
    int count = 0;
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        // The label under test stands only in the wrapped message, so finding it after the merge
        // means that it was moved in. Lines of other types are dropped with the inner header and
        // aren't counted.
        walk w("Content-Type: message/rfc822\n\n" +
               std::string(he_text_labels[t].body, he_text_labels[t].length) + " v\n" +
               "Content-Type: text/plain\n\nbody\n");
        if (he_text_labels[t].length == 0) continue;
        w.ctx->message_handling = da_message_delete;
        da_part k;
        ASSERT_EQ(w.down(&k), 9);
        if (w.bottom()->headers[t]) ++count;
    }
    // Moved in from the wrapped header: 27 known types (Content-type among
    // them); the catch-all Content- type has no label of its own.
    EXPECT_EQ(count, 27);
}

// The message is reported as a multipart/mixed with two parts, the header lines as plain text and
// then the content.
TEST(WalkMessage, TopGivesTheHeaderPartFirst) {
    walk w(with_message());
    w.ctx->message_handling = da_message_top;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_mixed);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.type(), "text/plain");
    std::string headers = w.leaf();
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(headers.rfind("Message-headers: \n", 0), 0u) << headers;
    EXPECT_NE(headers.find("Subject: inner"), std::string::npos);
    // The content type belongs to the second part and is left out of the header text.
    EXPECT_EQ(headers.find("Content-type"), std::string::npos);
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.type(), "text/plain");
    EXPECT_EQ(w.leaf(), "inner body\n");
    EXPECT_EQ(w.up(), 9);
    // 139 means that the container has no further part. It comes once for the split message and
    // once for the outer multipart, and each is then left with up.
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
}

// The same split as above in the other order: content first, then the header text.
TEST(WalkMessage, BottomGivesTheHeaderPartLast) {
    walk w(with_message());
    w.ctx->message_handling = da_message_bottom;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_mixed);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "inner body\n");
    EXPECT_EQ(w.up(), 9);
    ASSERT_EQ(w.down(&k), 9);
    std::string headers = w.leaf();
    EXPECT_EQ(headers.rfind("Message-headers: \n", 0), 0u) << headers;
    EXPECT_NE(headers.find("Subject: inner"), std::string::npos);
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.down(&k), 139);  // the closing boundary's epilogue is gone
    EXPECT_EQ(w.up(), 9);
    // One up for each successful or exhausted down brings the walk back to no level at all.
    EXPECT_EQ(w.ctx->level_count, 0);
}

// For a plain text message the tree is the one keep gives, a message with a single leaf.
TEST(WalkMessage, MergePresentsInlinePlainTextAsOnePart) {
    EXPECT_EQ(tree_under(da_message_merge, with_message()),
              "1 multipart/mixed -\n2 text/plain " + walk_kit::hex("outer text\n") +
                  "\n2 message/rfc822 -\n3 text/plain " + walk_kit::hex("inner body\n") + "\n");
    // Anything else is split like top handling.
    std::string html = "Subject: inner\nContent-Type: text/html\n\n<p>x</p>\n";
    // An HTML body can't take the header lines in as text, so a plain text header part comes first
    // and the HTML follows as a second part at the same level.
    std::string t = tree_under(da_message_merge, with_message(html));
    EXPECT_NE(t.find("2 message/rfc822 -\n3 text/plain "), std::string::npos) << t;
    EXPECT_NE(t.find("\n3 text/html " + walk_kit::hex("<p>x</p>\n")), std::string::npos) << t;
}

// The parts of b2 move up to level 2, as if they were parts of b1. The multipart inside the
// message is still reported at level 3, so flattening stops at a message.
TEST(WalkFlatten, NestedMultipartsAreNotReported) {
    std::string msg =
        "Content-Type: multipart/mixed; boundary=b1\n\n--b1\n"
        "Content-Type: multipart/alternative; boundary=b2\n\n--b2\n\nplain\n--b2\n"
        "Content-Type: text/html\n\nhtml\n--b2--\n--b1\n"
        "Content-Type: message/rfc822\n\nContent-Type: multipart/mixed; boundary=b3\n\n"
        "--b3\n\ninside\n--b3--\n--b1\n\nlast\n--b1--\n";
    walk w(msg);
    w.ctx->multipart_handling = da_multipart_flatten;
    EXPECT_EQ(walk_kit::tree(w), "1 multipart/mixed -\n2 text/plain " + walk_kit::hex("plain\n") +
                                     "\n2 text/html " + walk_kit::hex("html\n") +
                                     "\n2 message/rfc822 -\n3 multipart/mixed -\n4 text/plain " +
                                     walk_kit::hex("inside\n") + "\n2 text/plain " +
                                     walk_kit::hex("last\n") + "\n");
}

// b2 closes before any part has begun, so there is nothing to show for it. The same step down has
// to go on to the next part of b1 and must not report an end.
TEST(WalkFlatten, AnEmptyFlattenedMultipartIsPassedOver) {
    walk w("Content-Type: multipart/mixed; boundary=b1\n\n--b1\n"
           "Content-Type: multipart/mixed; boundary=b2\n\n--b2--\n--b1\n\nafter\n--b1--\n");
    w.ctx->multipart_handling = da_multipart_flatten;
    EXPECT_EQ(walk_kit::tree(w), "1 multipart/mixed -\n2 text/plain " + walk_kit::hex("after\n") + "\n");
}

// Builds depth multiparts inside one another with boundaries n0, n1 and so on. Closing lines are
// put in front of the earlier ones, so for depth 2 the text ends with --n1-- and then --n0--.
std::string nested(int depth) {
    std::string head, tail;
    for (int i = 0; i < depth; ++i) {
        std::string b = "n" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
        tail = "--" + b + "--\n" + tail;
    }
    // The line feed before the text is the blank line that ends the innermost part's empty header.
    return head + "\nleaf text\n" + tail;
}

TEST(WalkLimits, MaxPartsOneMakesTheMessageALeaf) {
    walk w(nested(2));
    w.ctx->max_parts = 1;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    // max_exceeded tells which limit was hit: 1 for parts, 2 for levels.
    EXPECT_EQ(w.ctx->max_exceeded, 1);
    // The leaf is the whole body after the first blank line, boundary lines included, so a limit
    // costs structure but no content.
    EXPECT_EQ(w.leaf(), nested(2).substr(nested(2).find("\n\n") + 2));
}

TEST(WalkLimits, MaxLevelsMakesANestedMultipartALeaf) {
    walk w(nested(3));
    w.ctx->max_levels = 2;
    std::string t = walk_kit::tree(w);
    EXPECT_EQ(w.ctx->max_exceeded, 2);
    // The first tree line is 20 characters long with its line feed, so a search from 22 starts
    // inside the second type and finds the blank after it. The cut leaves out the leaf's hex
    // content.
    EXPECT_EQ(t.substr(0, t.find(' ', 22)), "1 multipart/mixed -\n2 multipart/mixed");
    EXPECT_NE(t.find("\n2 multipart/mixed 2d2d6e31"), std::string::npos) << t;  // "--n1"
}

// The caller sets no limit, yet the walk stops opening multiparts at DA_WALK_LEVEL_CEILING. The
// multipart at that level becomes a leaf and no deeper level appears.
TEST(WalkLimits, BuiltInLevelCeilingKeepsEverything) {
    walk w(nested(200));
    std::string t = walk_kit::tree(w);
    EXPECT_EQ(w.ctx->max_exceeded, 2);
    std::string last = "\n" + std::to_string(DA_WALK_LEVEL_CEILING) + " multipart/mixed ";
    size_t at = t.find(last);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(t.find("\n" + std::to_string(DA_WALK_LEVEL_CEILING + 1) + " "), std::string::npos);
    // Ten hex digits are the five bytes "leaf ". Finding them after the last level's line shows
    // that the innermost text is still delivered, as part of that leaf.
    EXPECT_NE(t.find(walk_kit::hex("leaf text\n").substr(0, 10), at), std::string::npos);
}

TEST(WalkLimits, BuiltInPartCeiling) {
    std::string msg = "Content-Type: multipart/mixed; boundary=b\n\n";
    // Each round adds a multipart with one part of its own, so there are more multiparts than
    // DA_WALK_PART_CEILING.
    for (int i = 0; i < DA_WALK_PART_CEILING + 5; ++i)
        msg += "--b\nContent-Type: multipart/mixed; boundary=c\n\n--c\n\nx\n--c--\n";
    msg += "--b--\n";
    walk w(msg);
    // Called only to run the walk, since the part count grows as parts are reached.
    walk_kit::tree(w);
    EXPECT_EQ(w.ctx->max_exceeded, 1);
}

TEST(WalkAnalysis, LimitsComeAfterTheKind) {
    // A signed multipart is a leaf while security is off: no limit is hit.
    walk w("Content-Type: multipart/signed; boundary=s\n\n--s\n\nx\n--s--\n");
    // The limit that turns an ordinary multipart into a leaf. Here the kind has already made it
    // one, so max_exceeded stays 0.
    w.ctx->max_parts = 1;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_EQ(w.type(), "multipart/signed");
    EXPECT_EQ(w.ctx->max_exceeded, 0);
}

// The text after "Content-Type: ", the kind reported to the caller, and the state the new level is
// left in for the next step.
struct kind_case {
    const char *content_type;
    da_part kind;
    da_structure structure;
};

class WalkKinds : public testing::TestWithParam<kind_case> {};

// All cases share one body with boundary q, even those whose type names no boundary, so only the
// header decides the result.
TEST_P(WalkKinds, TypeSelectsKindAndState) {
    const kind_case &c = GetParam();
    walk w(std::string("Content-Type: ") + c.content_type + "\n\n--q\n\nx\n--q--\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, c.kind);
    EXPECT_EQ(w.bottom()->structure, c.structure);
}

// Types match without regard to case, as Multipart/Parallel shows. A multipart/mixed without a
// boundary keeps its kind but starts in the rfc934 state, and a subtype without a kind of its own
// is reported as unknown. Tests are named by index because the types hold characters that a test
// name can't.
INSTANTIATE_TEST_SUITE_P(
    Types, WalkKinds,
    testing::Values(
        kind_case{"multipart/mixed; boundary=q", da_part_mixed, da_multipart_mixed_front},
        kind_case{"Multipart/Parallel; boundary=q", da_part_parallel, da_multipart_parallel_front},
        kind_case{"multipart/alternative; boundary=q", da_part_alternative,
                  da_multipart_alternative_front},
        kind_case{"multipart/digest; boundary=q", da_part_digest, da_multipart_digest_front},
        kind_case{"multipart/report; boundary=q", da_part_report, da_multipart_report_front},
        kind_case{"multipart/appledouble; boundary=q", da_part_appledouble,
                  da_multipart_appledouble_front},
        kind_case{"multipart/header-set; boundary=q", da_part_header_set,
                  da_multipart_header_set_front},
        kind_case{"multipart/related; boundary=q", da_part_unknown, da_multipart_unknown_front},
        kind_case{"multipart/signed; boundary=q", da_part_monolithic, da_multipart_monolithic},
        kind_case{"multipart/encrypted; boundary=q", da_part_monolithic, da_multipart_monolithic},
        kind_case{"multipart/mixed", da_part_mixed, da_multipart_rfc934_front},
        kind_case{"message/rfc822", da_part_message, da_multipart_message},
        kind_case{"message/partial", da_part_monolithic, da_multipart_monolithic},
        kind_case{"application/mime", da_part_tunnel, da_multipart_tunnel},
        kind_case{"text/rfc822-headers", da_part_monolithic, da_multipart_monolithic},
        kind_case{"x-see-attachments", da_part_mixed, da_quickmail_mail_front}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The kind is only "unknown" here, so the caller learns the real subtype and its parameters from
// the context.
TEST(WalkAnalysis, RelatedKeepsItsSubtypeAndParameters) {
    walk w("Content-Type: multipart/related; type=\"text/html\"; boundary=q\n\n--q\n\nx\n--q--\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(walk_kit::text_of(w.ctx->multipart_subtype), "related");
    // The boundary is stored with its two leading hyphens, ready to compare with a line: q becomes
    // --q.
    EXPECT_EQ(walk_kit::text_of(w.bottom()->boundary1), "--q");
    // The parameter list now hangs on the context and no longer on the level.
    EXPECT_EQ(w.bottom()->cparameters, nullptr);
    vstring name, value;
    initstrings(&name, "type");
    option *p = w.ctx->multipart_parameters;
    ASSERT_TRUE(get_option_string(&p, &name, &value));
    EXPECT_EQ(walk_kit::text_of(value), "text/html");
    initstrings(&name, "boundary");
    // The search takes the address of p, so p is set back to the head of the list first.
    p = w.ctx->multipart_parameters;
    // Passes when the boundary option is absent and also when its value is empty.
    EXPECT_FALSE(get_option_string(&p, &name, &value) && value.length > 0);
}

TEST(WalkAnalysis, SecurityAndDoubleSettings) {
    walk w("Content-Type: multipart/signed; boundary=s\n\n--s\n\nx\n--s--\n");
    // Has to be set before the first down, where the kind is chosen. With it off the same type is
    // a leaf, as the table of kinds shows.
    w.ctx->do_security = 1;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_signed);
    walk d("Content-Type: multipart/appledouble; boundary=s\n\n--s\n\nx\n--s--\n");
    d.ctx->do_double = 0;
    ASSERT_EQ(d.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
}

TEST(WalkAnalysis, AMultipartTakenAsUnencodedUnlessItKeepsItsEncoding) {
    std::string msg = "Content-Type: multipart/mixed; boundary=q\nContent-Transfer-Encoding: base64\n\n"
                      "--q\n\nplain\n--q--\n";
    walk w(msg);
    // With 5 the base64 label on the multipart is ignored: its encoding becomes 0 and the parts
    // are read as they stand. The second walk keeps the setting it was made with and leaves the
    // encoding at 7.
    w.ctx->interpret_encoding = 5;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.bottom()->encoding, 0);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(w.leaf(), "plain\n");
    walk kept(msg);
    ASSERT_EQ(kept.down(&k), 9);
    EXPECT_EQ(kept.bottom()->encoding, 7);
}

TEST(WalkAnalysis, UnknownEncodingIsALeaf) {
    walk w("Content-Type: multipart/mixed; boundary=q\nContent-Transfer-Encoding: x-wobble\n\n"
           "--q\n\nx\n--q--\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    // An encoding that isn't known gets -1, and the type is emptied along with it. The body can't
    // be searched for boundaries, so the multipart is a leaf.
    EXPECT_EQ(w.bottom()->encoding, -1);
    EXPECT_EQ(w.bottom()->ctype.length, 0);
}

TEST(WalkAnalysis, MessageHeadersPart) {
    std::string msg = "Content-Type: multipart/mixed; boundary=q\n\n--q\n"
                      "Content-Type: text/rfc822-headers\n\nSubject: returned\nX-A: b\n\n--q--\n";
    walk w(msg);
    // Without this setting text/rfc822-headers is an ordinary leaf. With it the part becomes a
    // container whose single child has the returned lines as its header.
    w.ctx->do_message_headers = 1;
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_message_headers);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);
    EXPECT_EQ(header_value(w, he_subject), "returned");
    // The part held header lines only, so nothing is left for the body.
    EXPECT_EQ(w.leaf(), "");
}

// The blank line after each boundary ends an empty part header. In a digest the missing type means
// a message, so the Subject line is read as that message's header and not as text.
TEST(WalkAnalysis, DigestPartsDefaultToMessages) {
    std::string msg = "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: one\n\nfirst\n"
                      "--d\n\nSubject: two\n\nsecond\n--d--\n";
    walk w(msg);
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    EXPECT_EQ(k, da_part_monolithic);  // a message leaf under keep
    EXPECT_TRUE(w.bottom()->message);
    EXPECT_EQ(header_value(w, he_subject), "one");
    EXPECT_EQ(w.leaf(), "first\n");
    // A second walk over the same text, in delete mode: each message is replaced by its text,
    // still at level 2.
    walk u(msg);
    u.ctx->message_handling = da_message_delete;
    EXPECT_EQ(walk_kit::tree(u), "1 multipart/digest -\n2 text/plain " +
                                     walk_kit::hex("first\n") + "\n2 text/plain " +
                                     walk_kit::hex("second\n") + "\n");
}

}  // namespace
