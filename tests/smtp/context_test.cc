// context_test.cc - SMTP session contexts on site-a: the defaults a new
// context starts from, the channel's port, a second init that changes
// nothing, copies without connection state and with contexts of their
// own, the end that frees the host status cache, and the default-context
// forms.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "smtp/line_script.h"
#include "support/leak_check.h"
#include "support/testkit.h"
#include "util/charset.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/strings.h"

namespace {

// Copies exactly length bytes, so the result doesn't depend on a terminator in body. The length
// must not be negative, because the cast would turn it into a huge size.
std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

// Each test gets a started site-a and a null ctx_ to pass to smtpc_init. The tests overwrite the
// global smtp_environment freely, so the fixture keeps a copy and puts it back afterwards.
class SmtpContext : public ::testing::Test {
  protected:
    // The environment is saved before the assertion, because TearDown runs even when SetUp fails
    // and would otherwise restore an unset record.
    void SetUp() override {
        saved_ = smtp_environment;
        ASSERT_TRUE(inst_.start_site_a());
    }
    // A test may leave ctx_ null or live, since smtpc_end accepts both. Only the default contexts
    // need ending by the test itself.
    void TearDown() override {
        smtpc_end(&ctx_);
        smtp_environment = saved_;
    }

    vorl::test::Installation inst_;
    smtp_environment_record saved_;
    smtp_context *ctx_ = nullptr;
};

TEST_F(SmtpContext, ANewContextStartsFromTheDefaults) {
    // These globals must be set before smtpc_init, which takes them into the new context. The
    // checks below look for the same 4096, '-', 80 and system name.
    smtp_environment.max_packet_size = 4096;
    smtp_environment.cont_out_char = '-';
    smtp_environment.cont_position = 80;
    initstring(&smtp_environment.routing_system, "relay.site-a.example", 20);
    smtpc_init(&ctx_, "tcp_local");
    ASSERT_NE(ctx_, nullptr);
    // Expected values in option index order, so the position decides which option each one belongs
    // to. 2147483647 is the largest int32_t. If SMTP_INTEGER_OPTIONS grew, the missing trailing
    // entries here would be zero.
    const int32_t ints[SMTP_INTEGER_OPTIONS] = {10, 10, 10, 10, 5, 10, 10, 10, 10, 10, 10, 10, 2,
                                                2147483647, 2147483647, 2147483647, 1, 0, 2147483647, 1, 1,
                                                2147483647};
    for (int i = 0; i < SMTP_INTEGER_OPTIONS; ++i)
        EXPECT_EQ(ctx_->smtp_integer_option_value_table[i], ints[i]) << smtp_integer_option_name_table[i];
    EXPECT_DOUBLE_EQ(ctx_->smtp_real_option_value_table[0], 0.083333);
    EXPECT_DOUBLE_EQ(ctx_->smtp_real_option_value_table[1], 0.001666);
    EXPECT_DOUBLE_EQ(ctx_->smtp_real_option_value_table[2], 0.003333);
    EXPECT_EQ(ctx_->smtp_check_source, 1);
    EXPECT_EQ(ctx_->smtp_max_client_threads, 10);
    EXPECT_EQ(ctx_->smtp_max_server_threads, 40);
    EXPECT_EQ(ctx_->smtp_max_mx_records, 2147483647);
    EXPECT_EQ(ctx_->smtp_max_j, 10);
    EXPECT_TRUE(ctx_->smtp_lf_enough && ctx_->smtp_cr_enough && ctx_->smtp_log_banner);
    EXPECT_FALSE(ctx_->smtp_waste_lf || ctx_->smtp_hide_verify || ctx_->smtp_disable_circuit);
    EXPECT_EQ(ctx_->smtp_log_connection, mm_master_table->log_connection);
    // Both sides are reduced to true or false before comparing, so any nonzero flag will do. Mask
    // 9 is bits 1 and 8: a log_connection of 8 or 3 turns the flag on, while 2 or 4 leaves it off.
    EXPECT_EQ(ctx_->smtp_log_transportinfo != 0, (mm_master_table->log_connection & 9) != 0);
    // The smaller size wins: 4096 from the environment is below the 10240 limit checked on the
    // next line.
    EXPECT_EQ(ctx_->smtp_max_local_packet_size, 4096) << "the transport's packets are smaller";
    EXPECT_EQ(ctx_->smtp_packet_size_limit, 10240);
    EXPECT_EQ(ctx_->smtp_tls_context, -1);
    EXPECT_EQ(ctx_->smtp_sd, -1);
    // An unconnected context holds -1 cast to a pointer here, not null, so a test for null would
    // not detect it.
    EXPECT_EQ(ctx_->smtp_scontext, reinterpret_cast<void *>(-1));
    EXPECT_EQ(ctx_->smtp_port, 25);
    EXPECT_EQ(ctx_->smtp_cont_out_char, '-');
    EXPECT_EQ(ctx_->smtp_cont_position, 80);
    EXPECT_TRUE(vorl::charset_has(&ctx_->smtp_cont_in_charset, '-'));
    EXPECT_FALSE(vorl::charset_has(&ctx_->smtp_cont_in_charset, '+'));
    EXPECT_EQ(text(ctx_->smtp_routing_system), "relay.site-a.example");
    EXPECT_EQ(ctx_->smtp_ehlo_options, nullptr);
    EXPECT_EQ(ctx_->smtp_open_cache, nullptr);
    EXPECT_EQ(ctx_->smtp_sasl_server_context, nullptr);
    ASSERT_NE(ctx_->smtp_mmc_context, nullptr);
    ASSERT_NE(ctx_->smtp_quc_context, nullptr);
    // Compares just the nine characters of "tcp_local", because the channel field may continue
    // with padding after the name.
    EXPECT_EQ(std::string(ctx_->smtp_quc_context->qu_cache_channel, 9), "tcp_local");

    // Record mode when the transport has no packets; no continuation set
    // without a continuation character.
    smtpc_end(&ctx_);
    // The old context had to be ended first: smtpc_init leaves an existing one alone and would not
    // pick up these new values.
    smtp_environment.max_packet_size = 0;
    smtp_environment.cont_out_char = '\0';
    smtpc_init(&ctx_, "tcp_local");
    EXPECT_EQ(ctx_->smtp_max_local_packet_size, 0);
    EXPECT_EQ(ctx_->smtp_cont_in_charset.count, 0);
}

TEST_F(SmtpContext, TheChannelsPortIsTakenWhenItIsANumber) {
    mm_channel *relay = mm_lookup_channel("tcp_relay");
    ASSERT_NE(relay, nullptr);
    // A plain number is taken as decimal, and a number before % is the base of what follows: 16%1F
    // is 1*16 + 15 = 31. A leading space, a trailing letter or a blank field gives the default 25.
    const struct {
        const char *field;
        int32_t port;
    } rows[] = {{"2525", 2525}, {"16%1F", 31}, {" 2525", 25}, {"25x", 25}, {"", 25}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.field);
        // The field is blank-padded without a terminator, so it is cleared before each row.
        // Otherwise "25x" written over " 2525" would leave "25x25".
        memset(relay->port, ' ', sizeof relay->port);
        memcpy(relay->port, row.field, strlen(row.field));
        smtpc_init(&ctx_, "tcp_relay");
        ASSERT_NE(ctx_, nullptr);
        EXPECT_EQ(ctx_->smtp_port, row.port);
        // Ending the context in each pass is what lets the next row's smtpc_init build a new one
        // and read the port again.
        smtpc_end(&ctx_);
        EXPECT_EQ(ctx_, nullptr);
    }
    // The default-context form does not consult the channel.
    memcpy(relay->port, "2525", 4);
    // The last row left the field blank, so it now reads as a valid 2525, and a result of 25 can
    // only mean that the field was ignored.
    smtp_init("tcp_relay");
    ASSERT_NE(smtp_context_default, nullptr);
    EXPECT_EQ(smtp_context_default->smtp_port, 25);
    smtp_end();
}

TEST_F(SmtpContext, ASecondInitChangesNothing) {
    smtpc_init(&ctx_, "tcp_local");
    ASSERT_NE(ctx_, nullptr);
    smtp_context *const first = ctx_;
    mm_context *const submission = ctx_->smtp_mmc_context;
    // 3 is not the default of any integer option, so finding it after the second init shows that
    // the table was not filled again.
    ctx_->smtp_integer_option_value_table[SMTP_COMMAND_RECEIVE_TIME] = 3;
    initstring(&ctx_->smtp_banner_addition, "kept", 4);
    smtpc_init(&ctx_, "tcp_intranet");
    EXPECT_EQ(ctx_, first);
    EXPECT_EQ(ctx_->smtp_mmc_context, submission);
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[SMTP_COMMAND_RECEIVE_TIME], 3);
    EXPECT_EQ(text(ctx_->smtp_banner_addition), "kept");
    // Both kinds of null are tried: the address of a null pointer, and no address at all.
    smtp_context *none = nullptr;
    smtpc_end(&none);  // a null context is no error
    smtpc_end(nullptr);
}

TEST_F(SmtpContext, ACopyHasNoConnectionAndContextsOfItsOwn) {
    smtpc_init(&ctx_, "tcp_local");
    ASSERT_NE(ctx_, nullptr);
    smtp_context &s = *ctx_;
    // Every field that a copy should reset is first moved away from its fresh value; otherwise the
    // checks would pass even if the copy carried it over.
    initstring(&s.smtp_open_connection, "mx.example", 10);
    initstring(&s.smtp_actual_connection, "192.0.2.1", 9);
    initstring(&s.smtp_banner_addition, "shared", 6);
    s.smtp_open_successes = 4;
    s.smtp_auth_done = s.smtp_sasl_server_done = s.smtp_sasl_client_done = TRUE;
    s.smtp_tls_done = 1;
    s.smtp_sd = 7;
    s.smtp_scontext = reinterpret_cast<void *>(7);
    // 0 differs from the initial -1, so seeing 0 in the copy proves that this value is carried
    // over, unlike the socket and scontext.
    s.smtp_tls_context = 0;
    s.smtp_waste_lf = TRUE;
    s.smtp_write_buffer.length = 12;
    s.smtp_integer_option_value_table[SMTP_LONG_LINE_MODE] = 3;
    smtp_context *copy = nullptr;
    smtpc_copy(&copy, &ctx_);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, ctx_);
    EXPECT_EQ(copy->smtp_open_connection.length, 0);
    EXPECT_EQ(copy->smtp_actual_connection.length, 0);
    EXPECT_EQ(copy->smtp_open_successes, 0);
    EXPECT_FALSE(copy->smtp_auth_done || copy->smtp_sasl_server_done || copy->smtp_sasl_client_done);
    EXPECT_EQ(copy->smtp_tls_done, 0);
    EXPECT_EQ(copy->smtp_sd, -1);
    EXPECT_EQ(copy->smtp_scontext, reinterpret_cast<void *>(-1));
    EXPECT_FALSE(copy->smtp_waste_lf) << "the source connection's pending line end stays behind";
    EXPECT_EQ(copy->smtp_write_buffer.length, 0) << "and so does its unsent output";
    // Shared values.
    EXPECT_EQ(copy->smtp_tls_context, 0);
    EXPECT_EQ(text(copy->smtp_banner_addition), "shared");
    EXPECT_EQ(copy->smtp_integer_option_value_table[SMTP_LONG_LINE_MODE], 3);
    EXPECT_EQ(copy->smtp_channel, s.smtp_channel);
    // Contexts of its own, for the same channel.
    ASSERT_NE(copy->smtp_mmc_context, nullptr);
    ASSERT_NE(copy->smtp_quc_context, nullptr);
    EXPECT_NE(copy->smtp_mmc_context, s.smtp_mmc_context);
    EXPECT_NE(copy->smtp_quc_context, s.smtp_quc_context);
    EXPECT_EQ(std::string(copy->smtp_quc_context->qu_cache_channel, 32),
              std::string(s.smtp_quc_context->qu_cache_channel, 32));
    // The copy is ended while the source still lives. If the two shared their submission or queue
    // contexts, this would free them under the source, and TearDown would end them a second time.
    smtpc_end(&copy);
    EXPECT_EQ(copy, nullptr);
    EXPECT_NE(ctx_->smtp_mmc_context, nullptr) << "the source keeps its own";
}

// Eight threads each copy one prepared context again and again and run
// a message's data and a reply through their copy at the same time; each
// copy reads only its own stream and no state leaks between them.
TEST_F(SmtpContext, CopiesOfOnePreparedContextServeEightThreads) {
    smtpc_init(&ctx_, "tcp_local");
    ASSERT_NE(ctx_, nullptr);
    // The prepared context is changed only before the threads start. From then on they use it just
    // as the source of smtpc_copy.
    ctx_->smtp_max_local_packet_size = 10240;
    ctx_->smtp_integer_option_value_table[SMTP_DATA_RECEIVE_TIME] = 7;
    // The threads only count, and the totals are checked after the joins. A thread that gives up
    // early also leaves done below 8.
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                smtp_context *mine = nullptr;
                smtpc_copy(&mine, &ctx_);
                if (mine == nullptr || mine->smtp_mmc_context == nullptr) {
                    ++failures;
                    return;
                }
                vorl::test::LineScript script;
                // The script stands in for the connection. It lives on this round's stack, so the
                // copy has to be ended before the round closes.
                mine->smtp_scontext = &script;
                const std::string tag = std::to_string(t) + "." + std::to_string(round);
                // One read delivers all three lines. For thread 3, round 17 they come out as "text
                // 3.17", then ".dot 3.17" with the stuffed dot removed, then the lone dot that
                // ends the data.
                script.reads.push_back({RP_OK, "text " + tag + "\r\n..dot " + tag + "\r\n.\r\n"});
                hugevstring in{}, out{};
                // in and index persist across the three calls, so each call continues in the
                // buffered text where the previous one stopped. The index starts at 1.
                int32_t index = 1;
                bigvstring line{};
                da_flags flags = 0;
                std::vector<std::string> got;
                for (int n = 0; n < 3; ++n) {
                    const rp_replyval v = big_smtp_read(mine, &line, FALSE, 0, &flags, &in, &index,
                                                        mine->smtp_integer_option_value_table[SMTP_DATA_RECEIVE_TIME],
                                                        dotstuffed_data, &out, vorl::test::LineScript::read,
                                                        vorl::test::LineScript::write);
                    if (rp_isbad(v)) break;
                    // The end of the data is reported as a negative length, which must be tested
                    // before the cast to size_t.
                    got.push_back(line.length < 0 ? "<end>" : std::string(line.body, static_cast<size_t>(line.length)));
                }
                vstring reply;
                initstrings(&reply, ("250 2.0.0 " + tag).c_str());
                boolean written = FALSE;
                (void)smtp_write(mine, &reply, status_flush, FALSE, &out, 1, vorl::test::LineScript::write, &written);
                const std::vector<std::string> want = {"text " + tag, ".dot " + tag, "<end>"};
                // The reply must go out as a single write with CR LF appended. A read that failed
                // leaves got short, so it is caught here too.
                if (got != want || script.writes.size() != 1 || script.writes[0].bytes != "250 2.0.0 " + tag + "\r\n")
                    ++failures;
                smtpc_end(&mine);
            }
            ++done;
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ctx_->smtp_write_buffer.length, 0) << "the prepared context is untouched";
}

// A host status cache with a failure text chain in each of its 100
// entries is freed by the end, chains and all.
TEST_F(SmtpContext, TheEndFreesTheHostStatusCache) {
    // Bytes currently allocated from the heap, as reported by glibc.
    auto heap_in_use = [] { return mallinfo2().uordblks; };
    auto fill = [](smtp_context *c) {
        // calloc makes every chain head null, so the first node pushed onto an entry ends its
        // list.
        auto *cache = static_cast<smtp_open_cache_type *>(calloc(1, sizeof(smtp_open_cache_type)));
        ASSERT_NE(cache, nullptr);
        os_create_mutex(&cache->smtp_open_mutex);
        // The reference to the pointer lets the pushes below update the table itself. Two nodes in
        // each of 100 entries make 200 per cache.
        for (bigvstringl *&chain : cache->smtp_open_why_table) {
            for (int n = 0; n < 2; ++n) {
                bigvstringl *node = nullptr;
                new_bigvstringl_cache(&node);
                ASSERT_NE(node, nullptr);
                node->link = chain;
                node->val.length = 0;
                chain = node;
            }
        }
        // From here the context owns the cache, and smtpc_end has to release the mutex, the chains
        // and the table.
        c->smtp_open_cache = cache;
    };
    // Warm the free lists and allocator first, then measure rounds.
    for (int round = 0; round < 3; ++round) {
        smtpc_init(&ctx_, "tcp_local");
        fill(ctx_);
        smtpc_end(&ctx_);
    }
    const size_t before = heap_in_use();
    for (int round = 0; round < 50; ++round) {
        smtpc_init(&ctx_, "tcp_local");
        fill(ctx_);
        smtpc_end(&ctx_);
        ASSERT_EQ(ctx_, nullptr);
    }
    // The 64 KB allowance absorbs allocator noise. Fifty rounds make 10000 nodes, so leaked chains
    // would have to fit in under 7 bytes a node to pass, less than one 64-bit link pointer.
    EXPECT_LE(heap_in_use(), before + 64 * 1024) << "50 caches of 200 chain nodes are gone";
#ifdef VORL_TEST_LEAK_CHECK
    // Reports leaks without ending the process and returns nonzero if it finds some.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(SmtpContext, TheDefaultFormsUseTheLibrarysDefaultContexts) {
    // The default context is global to the process, so this holds only if earlier tests ended
    // theirs with smtp_end.
    ASSERT_EQ(smtp_context_default, nullptr);
    smtp_init("tcp_local");
    ASSERT_NE(smtp_context_default, nullptr);
    smtp_context *const made = smtp_context_default;
    EXPECT_NE(mm_context_default, nullptr);
    // The default context points at the library's own default contexts, which is why smtp_end must
    // leave all three globals null.
    EXPECT_EQ(smtp_context_default->smtp_mmc_context, mm_context_default);
    EXPECT_EQ(smtp_context_default->smtp_quc_context, qu_context_default);
    EXPECT_EQ(std::string(qu_context_default->qu_cache_channel, 9), "tcp_local");
    smtp_init("tcp_intranet");  // exists already: nothing happens
    EXPECT_EQ(smtp_context_default, made);
    smtp_end();
    EXPECT_EQ(smtp_context_default, nullptr);
    EXPECT_EQ(mm_context_default, nullptr);
    EXPECT_EQ(qu_context_default, nullptr);
}

}  // namespace
