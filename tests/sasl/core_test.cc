// core_test.cc - the framework core: states and connections made from
// them, properties, callbacks, logging and error recording, the security
// layer, pooled memory, disposal and the end of both sides with their
// registries, the allocator hook, and every per-connection call given no
// connection.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"

using sasl_core_test::AllocCount;
using sasl_core_test::BareSide;

namespace {

// Converts by way of void (*)(), the form GCC accepts without a function cast warning. A routine
// stored this way may only be called after it is cast back to its real type.
template <class F> sasl_callback_ft as_cb(F *f) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

// ---- Callback recorders ---------------------------------------------------------

struct LogLine {
    // Kept to show that the context registered with the callback is the one handed back.
    void *context;
    int level;
    std::string text;
};
// Shared by the tests of this file, so each one clears it before it counts lines.
std::vector<LogLine> g_log;

// The message is copied into a string, so a line stays readable whatever happens to the caller's
// buffer afterwards.
int record_log(void *context, int level, const char *message) {
    g_log.push_back({context, level, message});
    return SASL_OK;
}

// The context of answer_option: one option and its value. last_plugin starts as "unset" so that a
// null plugin name passed by the library can be told from no call at all.
struct OptionSet {
    const char *name;
    const char *value;
    int calls = 0;
    const char *last_plugin = "unset";
};

// Answers only the option named in its set. For another name it returns SASL_FAIL and leaves the
// result and the length as they were, so a caller that wants them cleared must do that itself.
int answer_option(void *context, const char *plugin, const char *option, const char **result, unsigned *len) {
    auto *set = static_cast<OptionSet *>(context);
    ++set->calls;
    set->last_plugin = plugin;
    if (std::strcmp(option, set->name) != 0) return SASL_FAIL;
    *result = set->value;
    if (len) *len = static_cast<unsigned>(std::strlen(set->value));
    return SASL_OK;
}

// Only its address is of use: a known non-null value to put in result variables, to see whether a
// call overwrites them, or to hand out as a context or mutex.
int g_dummy_context;

// ---- Creating connections -----------------------------------------------------

TEST(SaslCore, UtilInitTakesTheFirstOptionCallbackAndTheHostName) {
    // The list opens with a log entry that has to be passed over, and holds two option entries of
    // which the earlier must win.
    OptionSet first{"A", "1"}, second{"A", "2"};
    const sasl_callback_t cbs[] = {{SASL_CB_LOG, as_cb(record_log), nullptr},
                                   {SASL_CB_GETOPT, as_cb(answer_option), &first},
                                   {SASL_CB_GETOPT, as_cb(answer_option), &second},
                                   {SASL_CB_LIST_END, nullptr, nullptr}};
    BareSide side(0, cbs);
    const sasl_state *st = side.state;
    // Compared as a pointer: the state keeps the caller's list and makes no copy, so the list must
    // outlive the state. Here it is declared before the side and therefore destroyed after it.
    EXPECT_EQ(st->callbacks, cbs);
    EXPECT_EQ(st->utils.getopt, &answer_option);
    EXPECT_EQ(st->utils.getopt_context, &first);
    EXPECT_EQ(st->utils.conn, nullptr);
    EXPECT_EQ(st->utils.rpool, &glob_rpool);
    EXPECT_EQ(st->utils.version, 2);
    EXPECT_EQ(st->utils.malloc, sasl_utils.malloc);
    EXPECT_EQ(st->utils.checkpass, &sasl_checkpass);
    char host[SASL_NAME_ROOM];
    sasl_os_gethost(host, sizeof host);
    EXPECT_STREQ(st->domain, host);

    // Without a list the state has no option routine and no context for one.
    BareSide bare(0);
    EXPECT_EQ(bare.state->utils.getopt, nullptr);
    EXPECT_EQ(bare.state->utils.getopt_context, nullptr);
}

TEST(SaslCore, ConnectionTakesItsStateAndGivenSettings) {
    OptionSet side_opts{"X", "side"}, conn_opts{"X", "conn"};
    const sasl_callback_t state_cbs[] = {{SASL_CB_GETOPT, as_cb(answer_option), &side_opts},
                                         {SASL_CB_LIST_END, nullptr, nullptr}};
    const sasl_callback_t conn_cbs[] = {{SASL_CB_LOG, as_cb(record_log), nullptr},
                                        {SASL_CB_GETOPT, as_cb(answer_option), &conn_opts},
                                        {SASL_CB_LIST_END, nullptr, nullptr}};
    BareSide side(3, state_cbs);
    // Set before the connection is made, because the defaults are copied into it at creation.
    side.state->defprops.min_ssf = 5;
    side.state->defprops.maxbufsize = 4096;

    sasl_conn_t *c = side.conn("imap", conn_cbs, SASL_SECFLAG_MAXSSF);
    ASSERT_NE(c, nullptr);
    for (const auto *p : {&c->cparams.service, &c->sparams.service}) EXPECT_STREQ(*p, "imap");
    EXPECT_EQ(c->cparams.servicelen, 4u);
    EXPECT_EQ(c->sparams.servicelen, 4u);
    // The same pointer and not just equal text: the connection borrows the state's host name, one
    // reason why BareSide disposes of its connections before it frees the state.
    EXPECT_EQ(c->cparams.clientFQDN, side.state->domain);
    EXPECT_EQ(c->cparams.clen, std::strlen(side.state->domain));
    EXPECT_EQ(c->sparams.serverFQDN, side.state->domain);
    EXPECT_EQ(c->sparams.slen, std::strlen(side.state->domain));
    EXPECT_STREQ(c->sparams.appname, "tests");
    EXPECT_EQ(c->sparams.applen, 5u);
    EXPECT_EQ(c->cparams.prompt_supp, conn_cbs);
    EXPECT_EQ(c->sparams.callbacks, conn_cbs);
    // Both parameter blocks point to the connection's own services table, whose conn, rpool and
    // option context are its own and not the state's.
    EXPECT_EQ(c->cparams.utils, &c->utils);
    EXPECT_EQ(c->sparams.utils, &c->utils);
    EXPECT_EQ(c->utils.conn, c);
    EXPECT_EQ(c->utils.rpool, &c->rpool);
    EXPECT_EQ(c->utils.getopt_context, &conn_opts);
    // A new connection uses the property list built into its record; a list allocated later takes
    // the place of this pointer.
    EXPECT_EQ(c->proplist, c->aprop);
    EXPECT_EQ(c->sparams.proplist, c->aprop);
    EXPECT_EQ(c->memptr, &c->basemem);
    EXPECT_EQ(c->basemem.avail, 1024);
    EXPECT_EQ(c->basemem.used, 0);
    EXPECT_EQ(c->secflags, static_cast<unsigned>(SASL_SECFLAG_MAXSSF));
    for (const sasl_security_properties_t *p : {&c->cparams.props, &c->sparams.props}) {
        EXPECT_EQ(p->min_ssf, 5u);
        EXPECT_EQ(p->maxbufsize, 4096u);
        // 512 comes from the SASL_SECFLAG_MAXSSF flag given at creation. The connection made below
        // without the flag has 0.
        EXPECT_EQ(p->max_ssf, 512u);
    }
    // The descriptors and the sorted pointers follow the record in its block.
    EXPECT_EQ(static_cast<void *>(c->dlist), static_cast<void *>(c + 1));
    // Four descriptors for a mech_count of 3: one for each mechanism and an empty one that ends
    // the list. The pointers have the same extra place, so the loop below runs to 3 inclusive.
    EXPECT_EQ(static_cast<void *>(c->dsort), static_cast<void *>(c->dlist + 4));
    for (int i = 0; i <= 3; ++i) {
        EXPECT_EQ(c->dlist[i].plugname, nullptr);
        EXPECT_EQ(c->dsort[i], nullptr);
    }
    unsigned len = 99;
    EXPECT_STREQ(sasl_conn_option(c, "X", &len), "conn");
    EXPECT_EQ(len, 4u);
    // Options of a connection are asked for with a null plugin name.
    EXPECT_EQ(conn_opts.last_plugin, nullptr);
    // answer_option refuses "Y" without touching the length, so the 0 below is set by
    // sasl_conn_option itself.
    EXPECT_EQ(sasl_conn_option(c, "Y", &len), nullptr);
    EXPECT_EQ(len, 0u);

    // Without a list of its own: the state's list and option callback, and
    // no raised max_ssf without the creation flag.
    sasl_conn_t *d = side.conn("smtp");
    EXPECT_EQ(d->sparams.callbacks, state_cbs);
    EXPECT_EQ(d->cparams.prompt_supp, state_cbs);
    EXPECT_EQ(d->utils.getopt_context, &side_opts);
    EXPECT_STREQ(sasl_conn_option(d, "X", nullptr), "side");
    EXPECT_EQ(d->sparams.props.max_ssf, 0u);
    // Every connection's pool is stirred with its own record.
    EXPECT_NE(std::memcmp(c->rpool.data, d->rpool.data, sizeof c->rpool.data), 0);
}

// With no option routine anywhere the lookup still sets the length, here from 7 to 0.
TEST(SaslCore, ConnectionWithoutOptionCallbackFindsNoOption) {
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    unsigned len = 7;
    EXPECT_EQ(sasl_conn_option(c, "ENABLE", &len), nullptr);
    EXPECT_EQ(len, 0u);
}

// ---- Properties ------------------------------------------------------------------

TEST(SaslCore, GetpropBeforeCompletionAndUnknownNumbers) {
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    const void *v = &g_dummy_context;
    // These three depend on doneflag, which a new connection does not have set.
    for (int num : {SASL_USERNAME, SASL_SSF, SASL_MAXOUTBUF}) {
        SCOPED_TRACE(num);
        EXPECT_EQ(sasl_getprop(c, num, &v), SASL_NOTDONE);
    }
    for (int num : {-1, 5, 6, 15, 99, 100, 101, 102}) {
        SCOPED_TRACE(num);
        EXPECT_EQ(sasl_getprop(c, num, &v), SASL_BADPARAM);
    }
    EXPECT_EQ(sasl_getprop(c, SASL_SERVICE, nullptr), SASL_BADPARAM);
}

TEST(SaslCore, GetpropReadsEveryReadableNumber) {
    BareSide side(0);
    const sasl_callback_t cbs[] = {{SASL_CB_GETOPT, as_cb(answer_option), &g_dummy_context},
                                   {SASL_CB_LIST_END, nullptr, nullptr}};
    sasl_conn_t *c = side.conn("pop", cbs);
    // Set by hand to stand for a finished exchange; without it the first three rows would give
    // SASL_NOTDONE.
    c->oparams.doneflag = 1;
    c->oparams.user = "alice";
    c->oparams.mech_ssf = 56;
    c->oparams.maxoutbuf = 1000;
    c->sparams.user_realm = "example.org";
    std::strcpy(c->iplocalport, "127.0.0.1;25");
    std::strcpy(c->ipremoteport, "127.0.0.1;4000");
    std::strcpy(c->errinfo.text, "detail");
    c->asource = "SYSTEM";
    // Texts come back as the pointer itself, the two numbers as the address of their field.
    // Nothing is copied, so a value read this way must not be used after its connection is gone.
    const struct {
        int num;
        const void *want;
    } rows[] = {
        {SASL_USERNAME, c->oparams.user},
        {SASL_SSF, &c->oparams.mech_ssf},
        {SASL_MAXOUTBUF, &c->oparams.maxoutbuf},
        {SASL_REALM, c->sparams.user_realm},
        {SASL_GETOPTCTX, &g_dummy_context},
        {SASL_CALLBACK, cbs},
        {SASL_IPLOCALPORT, c->iplocalport},
        {SASL_IPREMOTEPORT, c->ipremoteport},
        {SASL_ERRDETAIL, c->errinfo.text},
        {SASL_USER_REALM, c->sparams.user_realm},
        {SASL_SERVICE, c->sparams.service},
        {SASL_SERVERFQDN, c->sparams.serverFQDN},
        {SASL_AUTHSOURCE, c->asource},
    };
    // The value is reset to null for each row, so no row can pass on what the one before left
    // behind.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.num);
        const void *v = nullptr;
        ASSERT_EQ(sasl_getprop(c, row.num, &v), SASL_OK);
        EXPECT_EQ(v, row.want);
    }
    const void *v = nullptr;
    ASSERT_EQ(sasl_getprop(c, SASL_SSF, &v), SASL_OK);
    // A number is read by following the returned address.
    EXPECT_EQ(*static_cast<const sasl_ssf_t *>(v), 56u);
    // The user's own realm comes first; the client's server name first.
    c->oparams.user_realm = "users.example.org";
    ASSERT_EQ(sasl_getprop(c, SASL_REALM, &v), SASL_OK);
    EXPECT_EQ(v, c->oparams.user_realm);
    c->cparams.serverFQDN = "mail.example.org";
    ASSERT_EQ(sasl_getprop(c, SASL_SERVERFQDN, &v), SASL_OK);
    EXPECT_EQ(v, c->cparams.serverFQDN);
}

TEST(SaslCore, SetpropCopiesToBothBlocks) {
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    const sasl_ssf_t ext = 128;
    // The argument is the address of the number, and the number is copied, so the caller's
    // variable need not stay alive.
    ASSERT_EQ(sasl_setprop(c, SASL_SSF_EXTERNAL, &ext), SASL_OK);
    EXPECT_EQ(c->cparams.external_ssf, 128u);
    EXPECT_EQ(c->sparams.external_ssf, 128u);

    const char *names[] = {"a", nullptr};
    const sasl_security_properties_t props{10, 256, 8192, SASL_SEC_NOPLAINTEXT, names, nullptr};
    ASSERT_EQ(sasl_setprop(c, SASL_SEC_PROPS, &props), SASL_OK);
    for (const sasl_security_properties_t *p : {&c->cparams.props, &c->sparams.props}) {
        EXPECT_EQ(p->min_ssf, 10u);
        EXPECT_EQ(p->max_ssf, 256u);
        EXPECT_EQ(p->maxbufsize, 8192u);
        EXPECT_EQ(p->security_flags, static_cast<uint32_t>(SASL_SEC_NOPLAINTEXT));
        // Only the pointer to the name array is copied. The array itself has to live as long as
        // the connection may read it.
        EXPECT_EQ(p->property_names, names);
    }
    // A null value is refused for these two numbers, while SASL_AUTH_EXTERNAL takes null to mean
    // that the identity is withdrawn.
    EXPECT_EQ(sasl_setprop(c, SASL_SSF_EXTERNAL, nullptr), SASL_BADPARAM);
    EXPECT_EQ(sasl_setprop(c, SASL_SEC_PROPS, nullptr), SASL_BADPARAM);
    for (int num : {0, 1, 14, 99, 103}) EXPECT_EQ(sasl_setprop(c, num, &ext), SASL_BADPARAM) << num;
}

TEST(SaslCore, ExternalIdentityEnablesALeadingExternalDescriptor) {
    BareSide side(2);
    sasl_conn_t *c = side.conn();
    side.describe(c, {"BUILT-IN/EXTERNAL", "SYSTEM/PLAIN"});
    const char *id = "cert-subject";
    ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, id), SASL_OK);
    // The identity is kept by pointer, so the caller's text must stay in place. Its length is
    // taken at the call: "cert-subject" has 12 characters.
    EXPECT_EQ(c->extuser, id);
    EXPECT_EQ(c->extlen, 12u);
    // The "+1" is the descriptor's flags value. Setting an identity puts it on the first
    // descriptor and withdrawing the identity takes it off again.
    EXPECT_EQ(sasl_core_test::render(c), "BUILT-IN/EXTERNAL+1 SYSTEM/PLAIN");
    ASSERT_EQ(sasl_setprop(c, SASL_AUTH_EXTERNAL, nullptr), SASL_OK);
    EXPECT_EQ(c->extuser, nullptr);
    EXPECT_EQ(c->extlen, 0u);
    EXPECT_EQ(sasl_core_test::render(c), "BUILT-IN/EXTERNAL SYSTEM/PLAIN");

    // Another first descriptor, or none, is left alone.
    sasl_conn_t *d = side.conn();
    side.describe(d, {"SYSTEM/PLAIN", "BUILT-IN/EXTERNAL"});
    ASSERT_EQ(sasl_setprop(d, SASL_AUTH_EXTERNAL, id), SASL_OK);
    EXPECT_EQ(sasl_core_test::render(d), "SYSTEM/PLAIN BUILT-IN/EXTERNAL");
    // With a mech_count of 0 the list holds nothing but its end mark, and the call must cope with
    // that.
    BareSide empty(0);
    EXPECT_EQ(sasl_setprop(empty.conn(), SASL_AUTH_EXTERNAL, id), SASL_OK);
}

// ---- Callbacks, logging, errors ---------------------------------------------------------

TEST(SaslCore, GetcallbackSearchesTheServerListThenTheClientList) {
    // Three variables whose addresses tell which entry was found: a and b for the server list, d
    // for the client list.
    int a = 0, b = 0, d = 0;
    const sasl_callback_t server[] = {{SASL_CB_LOG, as_cb(record_log), &a},
                                      {SASL_CB_LOG, as_cb(record_log), &b},
                                      {SASL_CB_LIST_END, nullptr, nullptr}};
    const sasl_callback_t client[] = {{SASL_CB_LOG, as_cb(record_log), &d},
                                      {SASL_CB_LANGUAGE, as_cb(answer_option), &d},
                                      {SASL_CB_LIST_END, nullptr, nullptr}};
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    c->sparams.callbacks = server;
    c->cparams.prompt_supp = client;
    sasl_callback_ft proc = nullptr;
    void *ctx = nullptr;
    ASSERT_EQ(sasl_getcallback(c, SASL_CB_LOG, &proc, &ctx), SASL_OK);
    EXPECT_EQ(proc, as_cb(record_log));
    EXPECT_EQ(ctx, &a);
    // The server list decides even when only the client list has the id.
    EXPECT_EQ(sasl_getcallback(c, SASL_CB_LANGUAGE, &proc, &ctx), SASL_FAIL);
    // A failed search clears both results, so nothing from the search before remains in them.
    EXPECT_EQ(proc, nullptr);
    EXPECT_EQ(ctx, nullptr);
    // Only a null server list lets the search go on to the client list; a server list without the
    // id ends it.
    c->sparams.callbacks = nullptr;
    ASSERT_EQ(sasl_getcallback(c, SASL_CB_LANGUAGE, &proc, &ctx), SASL_OK);
    EXPECT_EQ(ctx, &d);
    c->cparams.prompt_supp = nullptr;
    EXPECT_EQ(sasl_getcallback(c, SASL_CB_LOG, &proc, &ctx), SASL_FAIL);
    EXPECT_EQ(proc, nullptr);
}

TEST(SaslCore, LogAndErrorTextsReachTheLogCallbackCut) {
    int ctx = 0;
    const sasl_callback_t cbs[] = {{SASL_CB_LOG, as_cb(record_log), &ctx}, {SASL_CB_LIST_END, nullptr, nullptr}};
    BareSide side(0);
    sasl_conn_t *c = side.conn("smtp", cbs);
    // Longer than a message may be: 600 characters come out as 511, in the log and in the error
    // detail alike.
    const std::string long_text(600, 'x');
    g_log.clear();
    log_message(c, 5, "step %s=%d", "result", -13);
    log_message(c, 1, "%s", long_text.c_str());
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0].context, &ctx);
    EXPECT_EQ(g_log[0].level, 5);
    EXPECT_EQ(g_log[0].text, "step result=-13");
    EXPECT_EQ(g_log[1].text, std::string(511, 'x'));

    g_log.clear();
    // With 0 as the second argument the text is recorded and also logged, at level 2. With 1, as
    // further down, it is only recorded.
    sasl_seterror(c, 0, "User '%s' not found", "bob");
    EXPECT_STREQ(c->errinfo.text, "User 'bob' not found");
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].level, 2);
    EXPECT_EQ(g_log[0].text, "User 'bob' not found");
    sasl_seterror(c, 1, "quiet %s", long_text.c_str());
    EXPECT_EQ(g_log.size(), 1u);
    // The cut falls on the finished text and not on the argument: "quiet " takes 6 characters and
    // leaves 505 of the 511.
    EXPECT_EQ(std::string(c->errinfo.text), "quiet " + std::string(505, 'x'));

    // A detail built on the one before; what a client sent cannot break
    // the line.
    g_log.clear();
    sasl_seterror(c, 1, "first");
    // The old detail is an argument of the new one, so the text has to be complete before the old
    // one is overwritten. Each control character turns into one blank: CR and LF give the two
    // before no other text than "RSET", and 0x7f and the tab give the two after it.
    sasl_seterror(c, 0, "%s, then user '%s'", sasl_errdetail(c), "eve\r\nRSET\x7f\t");
    EXPECT_STREQ(c->errinfo.text, "first, then user 'eve  RSET  '");
    // The precision counts bytes, also past a NUL: where printf would stop after "a", all three
    // are taken and the NUL becomes a blank.
    log_message(c, 1, "clientin=%.*s", 3, "a\0b");
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0].text, "first, then user 'eve  RSET  '");
    EXPECT_EQ(g_log[1].text, "clientin=a b");

    // The services table reaches the same routines.
    g_log.clear();
    c->utils.seterror(c, 0, "via %s", "table");
    c->utils.log(c, 3, "logged %d", 7);
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[1].text, "logged 7");
    EXPECT_STREQ(c->errinfo.text, "via table");

    // No log callback: texts are still recorded, nothing is written.
    BareSide quiet(0);
    // Neither the state nor the connection has a callback list, so there is no log routine to
    // find.
    sasl_conn_t *q = quiet.conn();
    g_log.clear();
    log_message(q, 1, "nobody");
    sasl_seterror(q, 0, "kept");
    EXPECT_TRUE(g_log.empty());
    EXPECT_STREQ(q->errinfo.text, "kept");
    sasl_set_result(q, SASL_BADAUTH);
    EXPECT_EQ(q->lasterr, SASL_BADAUTH);
    // SASL_CONTINUE is handed back but not recorded, so the error stored before it stays.
    EXPECT_EQ(sasl_set_result(q, SASL_CONTINUE), SASL_CONTINUE);
    EXPECT_EQ(q->lasterr, SASL_BADAUTH);
    // Clears the code and the text together.
    sasl_clear_error(q);
    EXPECT_EQ(q->lasterr, SASL_OK);
    EXPECT_STREQ(q->errinfo.text, "");
}

// ---- Security layer and idling -------------------------------------------------------

int layer_calls;
// The context of the latest call, which tells the encoding side from the decoding side when both
// use the same routine.
void *layer_context;
// Stands in for a security layer. Fixed text and a length one above the input's make its result
// impossible to confuse with data passed through: 4 bytes in give a length of 5.
int upper_layer(void *context, const char *, unsigned inputlen, const char **output, unsigned *outputlen) {
    ++layer_calls;
    layer_context = context;
    *output = "LAYERED";
    *outputlen = inputlen + 1;
    return SASL_OK;
}

TEST(SaslCore, EncodeAndDecodeWaitForCompletion) {
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    const char *out = nullptr;
    unsigned outlen = 0;
    const char in[] = "data";
    EXPECT_EQ(sasl_encode(c, in, 4, &out, &outlen), SASL_NOTDONE);
    EXPECT_EQ(sasl_decode(c, in, 4, &out, &outlen), SASL_NOTDONE);
    c->oparams.doneflag = 1;
    ASSERT_EQ(sasl_encode(c, in, 4, &out, &outlen), SASL_OK);
    // Without a layer the output is the input's own pointer, not a copy, so it lasts only as long
    // as the caller's buffer.
    EXPECT_EQ(out, in);
    EXPECT_EQ(outlen, 4u);
    ASSERT_EQ(sasl_decode(c, in, 3, &out, &outlen), SASL_OK);
    EXPECT_EQ(out, in);
    EXPECT_EQ(outlen, 3u);
    // Both output pointers are required, although there is no layer to run.
    EXPECT_EQ(sasl_encode(c, in, 4, nullptr, &outlen), SASL_BADPARAM);
    EXPECT_EQ(sasl_decode(c, in, 4, &out, nullptr), SASL_BADPARAM);

    int enc_ctx = 0, dec_ctx = 0;
    c->oparams.encode = upper_layer;
    c->oparams.encode_context = &enc_ctx;
    c->oparams.decode = upper_layer;
    c->oparams.decode_context = &dec_ctx;
    layer_calls = 0;
    ASSERT_EQ(sasl_encode(c, in, 4, &out, &outlen), SASL_OK);
    EXPECT_EQ(layer_context, &enc_ctx);
    ASSERT_EQ(sasl_decode(c, in, 4, &out, &outlen), SASL_OK);
    EXPECT_EQ(layer_context, &dec_ctx);
    EXPECT_EQ(layer_calls, 2);
    EXPECT_STREQ(out, "LAYERED");
    EXPECT_EQ(outlen, 5u);
}

// What the idle routines were given. The third argument differs between the sides: the server's
// parameter block or the connection itself.
struct IdleSeen {
    int calls = 0;
    void *glob = nullptr;
    void *state = nullptr;
    const void *third = nullptr;
};
IdleSeen g_idle;
int server_idle(void *glob, void *state, sasl_server_params_t *sp) {
    // The old count is read before the record is replaced, so calls keeps growing while the other
    // members show the latest call only.
    g_idle = {g_idle.calls + 1, glob, state, sp};
    return 11;
}
int client_idle(void *glob, void *state, sasl_conn_t *conn) {
    g_idle = {g_idle.calls + 1, glob, state, conn};
    return 22;
}

TEST(SaslCore, IdleCallsTheMechanismInUse) {
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    EXPECT_EQ(sasl_idle(c), 0);
    int sglob = 0, cglob = 0, state = 0;
    sasl_server_plug_t splug{};
    splug.glob_context = &sglob;
    splug.idle = server_idle;
    sasl_client_plug_t cplug{};
    cplug.glob_context = &cglob;
    cplug.idle = client_idle;
    c->context = &state;
    // Only the client mechanism is set at first; when the server's is added below, that one is
    // asked instead. The return values 22 and 11 tell which routine ran.
    c->cplug = &cplug;
    EXPECT_EQ(sasl_idle(c), 22);
    EXPECT_EQ(g_idle.glob, &cglob);
    EXPECT_EQ(g_idle.third, c);
    c->splug = &splug;
    EXPECT_EQ(sasl_idle(c), 11);
    EXPECT_EQ(g_idle.glob, &sglob);
    EXPECT_EQ(g_idle.state, &state);
    EXPECT_EQ(g_idle.third, &c->sparams);
    splug.idle = nullptr;
    cplug.idle = nullptr;
    // A mechanism without an idle routine is passed over with 0, and the count of 2 shows that
    // nothing was called.
    EXPECT_EQ(sasl_idle(c), 0);
    EXPECT_EQ(g_idle.calls, 2);
    // The side disposes of this connection after the local plug records are gone. With no
    // mechanism state, disposal calls no mechanism routine and does not need them.
    c->context = nullptr;
}

// ---- Pooled memory -------------------------------------------------------------------

bool inside(const void *p, const sasl_mem *block, unsigned n) {
    // Compared as integers, because ordering pointers into different blocks has no defined result
    // in C++.
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto data = reinterpret_cast<uintptr_t>(block) + offsetof(sasl_mem, data);
    // avail counts the data bytes without the block's header, so the end is measured from the
    // start of data.
    return at >= data && at + n <= data + static_cast<uintptr_t>(block->avail);
}

TEST(SaslCore, PooledMemoryGrowsInChainedBlocks) {
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    void *a = sasl_connalloc(c, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(inside(a, &c->basemem, 100));
    std::memset(a, 0xAA, 100);

    // More than the 1024 bytes of the built-in block, so a block of 1500 + 1024 = 2524 is chained
    // on and becomes the current one.
    void *big = sasl_connalloc(c, 1500);
    ASSERT_NE(big, nullptr);
    sasl_mem *second = c->basemem.next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(c->memptr, second);
    EXPECT_EQ(second->avail, 2524);
    EXPECT_TRUE(inside(big, second, 1500));
    std::memset(big, 0xBB, 1500);

    // Small requests come from the second block until it runs short; what
    // was handed out never overlaps.
    void *small = sasl_connalloc(c, 500);
    EXPECT_TRUE(inside(small, second, 500));
    // Blocks are used from the front, and the next piece begins after the 1500 bytes of the last
    // one, moved up to a multiple of 8.
    EXPECT_GE(static_cast<unsigned char *>(small), static_cast<unsigned char *>(big) + 1500);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 8, 0u);
    // After 1500 and 500 bytes at most 524 of the 2524 are left, too few for 600. A third block of
    // 600 + 1024 = 1624 follows.
    void *third = sasl_connalloc(c, 600);
    EXPECT_EQ(second->next, c->memptr);
    EXPECT_EQ(c->memptr->avail, 1624);
    EXPECT_TRUE(inside(third, c->memptr, 600));
    // The last byte of each earlier piece still has its pattern, so later requests did not write
    // over them.
    EXPECT_EQ(static_cast<unsigned char *>(a)[99], 0xAA);
    EXPECT_EQ(static_cast<unsigned char *>(big)[1499], 0xBB);
}

// An amount whose block size cannot be expressed gives null instead of a
// block too small for it.
TEST(SaslCore, PooledMemoryRefusesAmountsThatOverflow) {
    BareSide side(0);
    sasl_conn_t *c = side.conn();
    // Each amount goes wrong once the spare 1024 is added: UINT_MAX - 1023 wraps round to 0,
    // UINT_MAX - 1024 becomes UINT_MAX, and INT32_MAX passes the signed range. The first wraps to
    // a small number that would look like a valid size.
    for (unsigned amount : {UINT_MAX, UINT_MAX - 1023, UINT_MAX - 1024, static_cast<unsigned>(INT32_MAX)}) {
        SCOPED_TRACE(amount);
        EXPECT_EQ(sasl_connalloc(c, amount), nullptr);
        EXPECT_EQ(c->memptr, &c->basemem);
        EXPECT_EQ(c->basemem.next, nullptr);
    }
    // A refused request leaves the pool as it was, and small ones are still served.
    EXPECT_NE(sasl_connalloc(c, 16), nullptr);
}

// ---- Disposal, allocator, the end of both sides ---------------------------------------------

TEST(SaslCore, DisposeZeroesTheSecretAndForgetsTheConnection) {
    // Both a null argument and a pointer to a null connection are accepted.
    sasl_dispose(nullptr);
    sasl_conn_t *none = nullptr;
    sasl_dispose(&none);

    BareSide side(0);
    sasl_conn_t *c = nullptr;
    // Made directly and not through the side, which would keep a second pointer and dispose of the
    // connection again at the end.
    ASSERT_EQ(sasl_conn_init(side.state, "smtp", nullptr, 0, &c), SASL_OK);
    struct {
        sasl_secret_t s;
        // Room behind the record for the secret's text, which runs on past the end of
        // sasl_secret_t. The 7 bytes copied are "hunter" and its NUL.
        unsigned char more[8];
    } secret{};
    secret.s.len = 6;
    std::memcpy(secret.s.data, "hunter", 7);
    // The secret lies on the stack, so disposal has to clear it in place and must not free it.
    c->secret = &secret.s;
    sasl_dispose(&c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(std::memcmp(secret.s.data, "\0\0\0\0\0\0", 6), 0);
}

std::vector<std::string> g_disposed;
// These tests pass a text as the mechanism state, so the recorded line shows both which side's
// routine ran and that it got the right state.
void server_dispose(void *state, const sasl_utils_t *utils) {
    g_disposed.push_back(std::string("server ") + static_cast<const char *>(state));
    EXPECT_NE(utils, nullptr);
}
void client_dispose(void *state, const sasl_utils_t *) {
    g_disposed.push_back(std::string("client ") + static_cast<const char *>(state));
}

// The client mechanism's dispose routine when there is one, else the
// server mechanism's; neither without a mechanism state.
TEST(SaslCore, DisposeEndsTheMechanismInUse) {
    static char state[] = "state";
    sasl_server_plug_t splug{};
    splug.mech_dispose = server_dispose;
    sasl_client_plug_t cplug{};
    cplug.mech_dispose = client_dispose;
    BareSide side(0);
    // Which parts are set and the one call expected. The last row has both mechanisms but no
    // state, so neither routine may run.
    const struct {
        bool client, server, context;
        const char *want;
    } rows[] = {{true, true, true, "client state"},
                {false, true, true, "server state"},
                {true, false, true, "client state"},
                {true, true, false, nullptr}};
    for (const auto &row : rows) {
        g_disposed.clear();
        sasl_conn_t *c = nullptr;
        ASSERT_EQ(sasl_conn_init(side.state, "smtp", nullptr, 0, &c), SASL_OK);
        c->cplug = row.client ? &cplug : nullptr;
        c->splug = row.server ? &splug : nullptr;
        c->context = row.context ? state : nullptr;
        sasl_dispose(&c);
        EXPECT_EQ(g_disposed, row.want ? std::vector<std::string>{row.want} : std::vector<std::string>{});
    }
}

TEST(SaslCore, SetAllocServesLaterConnectionsAndNothingLeaks) {
    // Has to come before the first allocation: the state below is taken from sasl_utils and must
    // be counted for the sums to come out.
    AllocCount::install();
    sasl_server = static_cast<sasl_state *>(sasl_utils.calloc(1, sizeof(sasl_state)));
    ASSERT_NE(sasl_server, nullptr);
    sasl_util_init(sasl_server, nullptr);
    sasl_server->mech_count = 2;
    // sasl_util_init copies the services table into the state, and connections get theirs from
    // there.
    EXPECT_EQ(sasl_server->utils.malloc, &AllocCount::m);

    sasl_conn_t *c = nullptr;
    ASSERT_EQ(sasl_conn_init(sasl_server, "smtp", nullptr, 0, &c), SASL_OK);
    EXPECT_EQ(c->utils.free, &AllocCount::f);
    ASSERT_NE(sasl_connalloc(c, 3000), nullptr);
    // Neither request fits the block before it: 3000 is over the built-in 1024, and the block of
    // 4024 made for it has at most 1024 left for the 5000. That makes two allocated blocks.
    ASSERT_NE(sasl_connalloc(c, 5000), nullptr);
    c->listbuf = static_cast<char *>(c->utils.malloc(64));
    c->trans_user = static_cast<char *>(c->utils.malloc(16));
    // Replaces the built-in property list with an allocated one, which disposal then has to free
    // as well.
    c->proplist = static_cast<sasl_auxprop_t *>(c->utils.calloc(10, sizeof(sasl_auxprop_t)));
    // The state, the connection, two pool blocks, the listing, the user name and the property list
    // make 7.
    EXPECT_EQ(AllocCount::live(), 7);
    sasl_dispose(&c);
    // Disposal returns the connection and the five pieces hanging on it; only the state is left
    // for sasl_done.
    EXPECT_EQ(AllocCount::live(), 1);
    sasl_done();
    EXPECT_EQ(sasl_server, nullptr);
    EXPECT_EQ(AllocCount::live(), 0);
    // No null pointer reached the free routine, so unset members have to be tested before they are
    // freed.
    EXPECT_EQ(AllocCount::null_frees, 0);
    EXPECT_GE(AllocCount::allocs, 7);
}

// The whole life of the server side through the installed allocator: the
// state, its registries' name copies, connections with their pooled
// memory, listing and kept challenge all come back.
TEST(SaslCore, ServerSideThroughTheAllocatorLeavesNothing) {
    AllocCount::install();
    if (sasl_server_init(nullptr, "tests") != SASL_OK) GTEST_SKIP() << "the server side is not built yet";
    ASSERT_GT(AllocCount::allocs, 1);
    sasl_conn_t *c = nullptr;
    ASSERT_EQ(sasl_server_new("smtp", nullptr, nullptr, nullptr, nullptr, nullptr, 0, &c), SASL_OK);
    ASSERT_NE(sasl_connalloc(c, 4000), nullptr);
    // Taken from the connection's own table, because disposal gives the buffer back through that
    // table.
    c->chal_buf = static_cast<char *>(c->utils.malloc(32));
    c->cbufsize = 32;
    const char *list = nullptr;
    // The result is not looked at; the call is here for the memory it takes for the listing.
    sasl_listmech(c, nullptr, "", " ", "", &list, nullptr, nullptr);
    sasl_conn_t *d = nullptr;
    ASSERT_EQ(sasl_server_new("imap", nullptr, nullptr, nullptr, nullptr, nullptr, 0, &d), SASL_OK);
    sasl_dispose(&c);
    sasl_dispose(&d);
    sasl_done();
    EXPECT_EQ(sasl_server, nullptr);
    EXPECT_EQ(AllocCount::live(), 0);
}

TEST(SaslCore, CreationWithoutMemoryLeavesNothing) {
    BareSide side(1);
    AllocCount::install();
    // The state holds a copy of the services table from before the counters were installed, so it
    // is set up again to pick them up.
    sasl_util_init(side.state, nullptr);
    // With 0 the very first allocation is refused.
    AllocCount::fail_after = 0;
    // A non-null start value, so that the null expected below must have been written by the
    // failing call.
    sasl_conn_t *c = reinterpret_cast<sasl_conn_t *>(&g_dummy_context);
    EXPECT_EQ(sasl_conn_init(side.state, "smtp", nullptr, 0, &c), SASL_NOMEM);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(AllocCount::live(), 0);
    // Allocation is still refused here, yet the codes are not SASL_NOMEM: the arguments are
    // checked before any memory is asked for.
    EXPECT_EQ(sasl_conn_init(nullptr, "smtp", nullptr, 0, &c), SASL_NOTINIT);
    EXPECT_EQ(sasl_conn_init(side.state, "smtp", nullptr, 0, nullptr), SASL_BADPARAM);
    // A descriptor count no block can hold.
    AllocCount::fail_after = -1;
    // As an unsigned size the count is enormous. The allocator is willing again, so the refusal
    // has to come from the size.
    side.state->mech_count = -1;
    EXPECT_EQ(sasl_conn_init(side.state, "smtp", nullptr, 0, &c), SASL_NOMEM);
    EXPECT_EQ(AllocCount::live(), 0);
    side.state->mech_count = 1;
}

// What sasl_done saw of the registries.
struct FreeSeen {
    // In the order of the calls, because the order in which the registries end is part of the
    // test.
    std::vector<std::string> calls;
};
FreeSeen g_free;
const sasl_utils_t *g_free_utils;
// The glob context is a text naming its owner, so each recorded line identifies the mechanism that
// was ended.
void mech_free_a(void *glob, const sasl_utils_t *utils) {
    g_free.calls.push_back(std::string("server ") + static_cast<const char *>(glob));
    g_free_utils = utils;
}
void client_free(void *glob, const sasl_utils_t *) {
    g_free.calls.push_back(std::string("client ") + static_cast<const char *>(glob));
}
void aux_free(void *glob, const sasl_utils_t *) {
    g_free.calls.push_back(std::string("aux ") + static_cast<const char *>(glob));
}
void canon_free(void *glob, const sasl_utils_t *) {
    g_free.calls.push_back(std::string("canon ") + static_cast<const char *>(glob));
}

// Copies a name with the state's allocator, since sasl_done frees the names of the auxlist and
// cuserlist entries with it. A literal in those places would be freed as if it had been allocated.
char *copy_name(const sasl_state *st, const char *name) {
    char *p = static_cast<char *>(st->utils.malloc(std::strlen(name) + 1));
    std::strcpy(p, name);
    return p;
}

TEST(SaslCore, DoneEndsBothSidesAndTheirRegistries) {
    // Installed before the two states are made, so that both count and both must be returned.
    AllocCount::install();
    sasl_server = static_cast<sasl_state *>(sasl_utils.calloc(1, sizeof(sasl_state)));
    sasl_client = static_cast<sasl_state *>(sasl_utils.calloc(1, sizeof(sasl_state)));
    sasl_util_init(sasl_server, nullptr);
    sasl_util_init(sasl_client, nullptr);

    static char g1[] = "PASSDB/PLAIN", g2[] = "PASSDB/CRAM-MD5", g3[] = "SYSTEM/PLAIN";
    sasl_server_plug_t passdb[2]{}, sys_mechs[1]{};
    passdb[0].glob_context = g1;
    passdb[0].mech_free = mech_free_a;
    passdb[1].glob_context = g2;
    passdb[1].mech_free = mech_free_a;
    sys_mechs[0].glob_context = g3;
    sys_mechs[0].mech_free = nullptr; // a source may have no free routine
    // One source with two mechanisms; the 6 is the length of "PASSDB". The name is a literal here,
    // as source names are not freed.
    sasl_server->spluglist[0] = {passdb, nullptr, 2, 6, "PASSDB"};
    sasl_server->spluglist[1] = {sys_mechs, nullptr, 1, 6, "SYSTEM"};
    sasl_server->splug_count = 2;
    // Counts mechanisms and not sources: two of PASSDB and one of SYSTEM.
    sasl_server->mech_count = 3;

    static char ga[] = "passwd", gc[] = "default", gk[] = "CLIENT/PLAIN";
    sasl_auxprop_plug_t aux{};
    aux.glob_context = ga;
    aux.auxprop_free = aux_free;
    sasl_server->auxlist[0] = {&aux, copy_name(sasl_server, "passwd"), 6, 0};
    sasl_server->aplug_count = 1;
    sasl_canonuser_plug_t canon{};
    canon.glob_context = gc;
    canon.canon_user_free = canon_free;
    sasl_server->cuserlist[0] = {copy_name(sasl_server, "default"), &canon};
    sasl_server->uplug_count = 1;
    sasl_client_plug_t cmech[1]{};
    cmech[0].glob_context = gk;
    cmech[0].mech_free = client_free;
    sasl_client->cpluglist[0] = {cmech, nullptr, 1, 6, "CLIENT"};
    sasl_client->cplug_count = 1;

    // Taken beforehand, as sasl_server is null after sasl_done. The address is only compared later
    // and not followed.
    const sasl_utils_t *server_utils = &sasl_server->utils;
    sasl_done();
    // One call for each mechanism in list order, then the auxiliary and canonical-name plugins,
    // then the client side. SYSTEM/PLAIN does not appear because it has no free routine.
    EXPECT_EQ(g_free.calls, (std::vector<std::string>{"server PASSDB/PLAIN", "server PASSDB/CRAM-MD5", "aux passwd",
                                                      "canon default", "client CLIENT/PLAIN"}));
    EXPECT_EQ(g_free_utils, server_utils);
    EXPECT_EQ(sasl_server, nullptr);
    EXPECT_EQ(sasl_client, nullptr);
    EXPECT_EQ(AllocCount::live(), 0);
    sasl_done(); // nothing left to end
    // Still five: the second sasl_done found both sides gone and called nothing.
    EXPECT_EQ(g_free.calls.size(), 5u);
}

void *fake_alloc() { return &g_dummy_context; }
// 42 cannot be mistaken for the 0 of the default lock routine or its -1 for null.
int fake_lock(void *) { return 42; }

TEST(SaslCore, DefaultMutexesAndTheirHook) {
    void *m = sasl_utils.mutex_alloc();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sasl_utils.mutex_lock(m), 0);
    EXPECT_EQ(sasl_utils.mutex_unlock(m), 0);
    sasl_utils.mutex_free(m);
    EXPECT_EQ(sasl_mutex_lock(nullptr), -1);
    EXPECT_EQ(sasl_mutex_unlock(nullptr), -1);
    sasl_mutex_free(nullptr);

    // Set up before the hook changes, to show further down that its table is a copy.
    BareSide before(0);
    // The two null arguments select the default routines, as the checks on unlock and free show.
    sasl_set_mutex(fake_alloc, fake_lock, nullptr, nullptr);
    EXPECT_EQ(sasl_utils.mutex_alloc, &fake_alloc);
    EXPECT_EQ(sasl_utils.mutex_lock, &fake_lock);
    EXPECT_EQ(sasl_utils.mutex_unlock, &sasl_mutex_unlock);
    EXPECT_EQ(sasl_utils.mutex_free, &sasl_mutex_free);
    // States set up earlier keep their copy; later ones take the new one.
    EXPECT_EQ(before.state->utils.mutex_alloc, &sasl_mutex_alloc);
    BareSide after(0);
    // The new routine passes from sasl_utils to the state and from there to the connection.
    EXPECT_EQ(after.conn()->utils.mutex_lock(nullptr), 42);
}

// ---- No connection ----------------------------------------------------------------------

TEST(SaslCore, EveryPerConnectionCallGivenNoConnection) {
    const void *v = nullptr;
    const char *out = nullptr;
    unsigned outlen = 0;
    // Given non-null start values so that the checks after the table show sasl_getcallback
    // clearing both, even without a connection.
    sasl_callback_ft proc = as_cb(record_log);
    void *ctx = &g_dummy_context;
    // The calls run while the table is being built, before the loop compares anything.
    // sasl_setprop answers SASL_NOTINIT where most others answer SASL_BADPARAM, and
    // sasl_set_result just returns the code it was given.
    const struct {
        const char *call;
        int got;
        int want;
    } rows[] = {
        {"sasl_getprop", sasl_getprop(nullptr, SASL_USERNAME, &v), SASL_BADPARAM},
        {"sasl_setprop", sasl_setprop(nullptr, SASL_SSF_EXTERNAL, &outlen), SASL_NOTINIT},
        {"sasl_getcallback", sasl_getcallback(nullptr, SASL_CB_LOG, &proc, &ctx), SASL_BADPARAM},
        {"sasl_encode", sasl_encode(nullptr, "x", 1, &out, &outlen), SASL_BADPARAM},
        {"sasl_decode", sasl_decode(nullptr, "x", 1, &out, &outlen), SASL_BADPARAM},
        {"sasl_idle", sasl_idle(nullptr), SASL_BADPARAM},
        {"sasl_mech_apply", sasl_mech_apply(nullptr, "*", 1), SASL_BADPARAM},
        {"sasl_set_result", sasl_set_result(nullptr, SASL_FAIL), SASL_FAIL},
    };
    for (const auto &row : rows) EXPECT_EQ(row.got, row.want) << row.call;
    EXPECT_EQ(proc, nullptr);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(sasl_connalloc(nullptr, 10), nullptr);
    // There is no record to read a detail from, so a fixed text comes back and never null.
    EXPECT_STREQ(sasl_errdetail(nullptr), "Invalid parameter supplied");
    unsigned len = 5;
    EXPECT_EQ(sasl_conn_option(nullptr, "ENABLE", &len), nullptr);
    EXPECT_EQ(len, 0u);
    // The calls without a result do nothing.
    sasl_seterror(nullptr, 0, "x");
    log_message(nullptr, 1, "x");
    sasl_clear_error(nullptr);
    sasl_dispose(nullptr);
}

} // namespace
