// The walk's context: settings made by da_init, a header handed to
// da_init, da_gheader, calls out of protocol, the line-cell cache and
// disposal in the middle of a walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vorl/header/reader.h"
#include "vorl/os/environment.h"
#include "walk_kit.h"

namespace {

using walk_kit::walk;

// The settings that a walk has when the caller changes nothing. Tests elsewhere change these
// fields after the context is made and before the first da_down.
TEST(WalkInit, Settings) {
    da_init_lookaside_caches();
    da_context *ctx = nullptr;
    ASSERT_EQ(da_init(&ctx, nullptr, true, 0), 9);
    ASSERT_NE(ctx, nullptr);
    // No header was handed in, so no level exists until the first da_down.
    EXPECT_EQ(ctx->level_top, nullptr);
    EXPECT_EQ(ctx->remove, 1);
    EXPECT_EQ(ctx->do_security, 0);  // no configuration
    EXPECT_EQ(ctx->do_double, 1);
    EXPECT_EQ(ctx->max_levels, DA_UNLIMITED);
    EXPECT_EQ(ctx->max_parts, DA_UNLIMITED);
    EXPECT_EQ(ctx->interpret_encoding, 7);
    EXPECT_EQ(ctx->lf_enough, 1);
    EXPECT_EQ(ctx->cr_enough, 0);
    EXPECT_EQ(ctx->binary_input, 0);
    EXPECT_EQ(ctx->read_count, 0);
    EXPECT_EQ(ctx->message_handling, da_message_keep);
    EXPECT_EQ(da_end(&ctx), 9);
    // da_end takes the address of the pointer and clears it, which is what makes the second call
    // below harmless.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(da_end(&ctx), 9);  // a null context is accepted
}

TEST(WalkInit, AHeaderReadByTheCaller) {
    walk_kit::source src;
    src.text = "Content-Type: multipart/mixed; boundary=q\nSubject: given\n\n--q\n\npart\n--q--\n";
    // The header comes from malloc because the context takes it over and da_end frees it. The test
    // must not free it or use it after that.
    auto **header = static_cast<he_line_buffer **>(std::malloc(sizeof(he_header)));
    he_init_header(header);
    ASSERT_EQ(he_read_legal_header(header, &src, walk_kit::read_line), 9);
    // Remembers how far the caller's own reading went, to show below that the first da_down takes
    // nothing from the source.
    int reads = src.reads;
    da_init_lookaside_caches();
    da_context *ctx = nullptr;
    da_init(&ctx, header, false, 0);
    // With a header handed in the count starts at 1 and a level is already in place, unlike the
    // null case above.
    EXPECT_EQ(ctx->read_count, 1);
    EXPECT_EQ(ctx->level_top->structure, da_multipart_headerstart);
    da_part k;
    ASSERT_EQ(da_down(ctx, &src, walk_kit::read_line, &k), 9);
    EXPECT_EQ(k, da_part_mixed);
    EXPECT_EQ(src.reads, reads);  // analysed without reading
    // The first da_down analysed the level made by da_init instead of adding another. The next one
    // goes on in the same source, at the body.
    EXPECT_EQ(ctx->level_count, 1);
    ASSERT_EQ(da_down(ctx, &src, walk_kit::read_line, &k), 9);
    bigvstring line;
    da_flags f;
    ASSERT_EQ(da_rtxt(ctx, &line, &f, &src, walk_kit::read_line), 9);
    EXPECT_EQ(walk_kit::text_of(line), "part\n");
    da_end(&ctx);  // frees the header it took over
}

// With two levels open, positive offsets count from the innermost level outwards and negative ones
// from the outermost inwards, so 1 and -2 both give "inner". Offset 0 gives the header of the
// enclosing message. Offsets beyond the two levels return 201.
TEST(WalkGheader, Offsets) {
    walk w("Subject: top\nContent-Type: multipart/mixed; boundary=q\n\n--q\nSubject: inner\n\nx\n--q--\n");
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    ASSERT_EQ(w.down(&k), 9);
    he_line_buffer **h = nullptr;
    boolean message = 0;
    // Fills h and message from outside the lambda, so a check on message refers to the latest
    // call.
    auto subject = [&](int offset) {
        EXPECT_EQ(da_gheader(w.ctx, offset, &h, &message), 9);
        return walk_kit::text_of(h[he_subject]->ltext);
    };
    EXPECT_EQ(subject(0), "top");
    EXPECT_TRUE(message);
    EXPECT_EQ(subject(-1), "top");
    EXPECT_EQ(subject(1), "inner");
    EXPECT_FALSE(message);
    EXPECT_EQ(subject(2), "top");
    EXPECT_EQ(subject(-2), "inner");
    EXPECT_EQ(da_gheader(w.ctx, 3, &h, &message), 201);
    EXPECT_EQ(da_gheader(w.ctx, -3, &h, &message), 201);
}

TEST(WalkProtocol, CallsOutOfOrder) {
    walk w("Subject: x\n\nbody\n");
    bigvstring line;
    da_flags f;
    EXPECT_EQ(da_rtxt(w.ctx, &line, &f, &w.src, walk_kit::read_line), 201);  // no level
    da_part k;
    ASSERT_EQ(w.down(&k), 9);
    // The refused call leaves the walk as it was: the level count stays 1 and the leaf can still
    // be read.
    EXPECT_EQ(w.down(&k), 201);  // on a leaf
    EXPECT_EQ(w.ctx->level_count, 1);
    EXPECT_EQ(w.leaf(), "body\n");
    EXPECT_EQ(w.up(), 9);
    // One more da_up is still noted as owed after the leaf has ended. The next call uses it up,
    // and although it returns 201 the counter falls to 0 and stays there.
    EXPECT_EQ(w.ctx->ups_needed, 1);
    EXPECT_EQ(w.up(), 201);  // the source's second: no level is left to end
    EXPECT_EQ(w.ctx->ups_needed, 0);
    EXPECT_EQ(w.up(), 201);
}

TEST(WalkEnd, InTheMiddleOfANestedPartFreesEverything) {
    walk w("Content-Type: multipart/mixed; boundary=a\n\n--a\n"
           "Content-Type: message/rfc822\n\nSubject: x\nContent-Type: multipart/mixed; boundary=b\n\n"
           "--b\nContent-Transfer-Encoding: quoted-printable\n\nline one\nline two\n--b--\n--a--\n");
    // With this mode the inner message's header lines are held back until its content has been
    // given, so they are still pending when the walk is dropped.
    w.ctx->message_handling = da_message_bottom;
    da_part k;
    // The four steps enter the outer multipart, the message, the inner multipart and its
    // quoted-printable part.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(w.down(&k), 9);
    std::string l;
    // Only the first of two lines is read, so the walk ends with content still unread as well.
    ASSERT_EQ(w.line(&l), 9);
    EXPECT_GE(w.ctx->level_count, 4);
    EXPECT_NE(w.ctx->pending_headers_first, nullptr);
    // The walk's destructor ends it here; the sanitizers check the rest.
}

TEST(WalkCache, AtMostThirtyThreeCellsAreKept) {
    da_init_lookaside_caches();
    // The cache is global and may hold cells from earlier tests, so it is emptied before counting.
    da_flush_lookaside_caches();
    std::vector<da_pending_lines *> cells(40);
    // All 40 cells are out at the same time, so none can be a reused one. When they come back 33
    // are kept and the other 7 are released.
    for (auto &c : cells) da_new_pending_lines_cache(&c);
    for (auto &c : cells) {
        da_dispose_pending_lines_cache(&c);
        EXPECT_EQ(c, nullptr);
    }
    EXPECT_EQ(da_pending_lines_cache_use, 33);
    da_pending_lines *again = nullptr;
    da_new_pending_lines_cache(&again);
    // A new cell is taken from the cache while it has any, which lowers the count by one.
    EXPECT_EQ(da_pending_lines_cache_use, 32);
    da_dispose_pending_lines_cache(&again);
    da_flush_lookaside_caches();
    EXPECT_EQ(da_pending_lines_cache_use, 0);
    EXPECT_EQ(da_pending_lines_cache, nullptr);
}

TEST(WalkCache, BypassGoesToTheHeap) {
    da_init_lookaside_caches();
    da_flush_lookaside_caches();
    // The setting is global too and is put back at the end, or later tests would bypass the cache.
    // The check before that is an EXPECT, so a failure doesn't skip the restoring.
    int32_t saved = os_environment.malloc_check;
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    da_pending_lines *c = nullptr;
    da_new_pending_lines_cache(&c);
    da_dispose_pending_lines_cache(&c);
    EXPECT_EQ(da_pending_lines_cache_use, 0);
    os_environment.malloc_check = saved;
}

TEST(WalkCount, ReadCountAndNoLineTwice) {
    std::string msg = "Content-Type: multipart/mixed; boundary=q\n\npre\n--q\n\na\nb\n--q\n\nc\n--q--\nepi\n";
    walk w(msg);
    std::string t = walk_kit::tree(w);
    // The message has twelve lines, blank ones and boundaries included. read_count leaves out the
    // final read that finds the end, while the source counts it.
    EXPECT_EQ(w.ctx->read_count, 12);
    EXPECT_EQ(w.src.reads, 13);  // every line once, then the end once
}

}  // namespace

namespace {

TEST(WalkInit, RemoveTakesInterpretedLinesOutOfContainers) {
    walk_kit::source src;
    src.text = "Content-Type: multipart/mixed; boundary=q\nSubject: s\n\n--q\n\nx\n--q--\n";
    da_init_lookaside_caches();
    da_context *ctx = nullptr;
    // The third argument asks for removal. The analysis uses up the Content-Type line and takes it
    // out of the header, while Subject, which it doesn't interpret, stays.
    da_init(&ctx, nullptr, true, 0);
    da_part k;
    ASSERT_EQ(da_down(ctx, &src, walk_kit::read_line, &k), 9);
    EXPECT_EQ(k, da_part_mixed);
    EXPECT_EQ(ctx->level_bottom->headers[he_content_type], nullptr);
    EXPECT_NE(ctx->level_bottom->headers[he_subject], nullptr);
    da_end(&ctx);
}

}  // namespace
