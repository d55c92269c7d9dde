// line_script.h - a session for the SMTP line layer's tests: a context
// made by hand with the line layer's defaults, the caller's input and
// write buffers, and read and write callbacks that play a script and
// record what they were handed.
#ifndef VORL_TESTS_SMTP_LINE_SCRIPT_H
#define VORL_TESTS_SMTP_LINE_SCRIPT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "smtp/dump_mark.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/strings.h"

namespace vorl::test {

struct LineScript {
    struct Read {
        rp_replyval status;
        std::string bytes;
    };
    struct Write {
        std::string bytes;
        bool flush;
    };
    std::deque<Read> reads;
    rp_replyval spent = RP_EOF;  // what a read answers once the script is spent
    int read_calls = 0;
    std::vector<read_type> kinds;  // told to each read call
    std::vector<bool> hidden;      // the dump mark during each call, reads and writes
    std::vector<Write> writes;
    std::deque<rp_replyval> write_status;  // per write call; 9 once spent

    static rp_replyval read(void *handle, char *buffer, int32_t *length, int32_t, read_type what) {
        auto *s = static_cast<LineScript *>(handle);
        ++s->read_calls;
        s->kinds.push_back(what);
        s->hidden.push_back(vorl::smtp::dump_hidden);
        if (s->reads.empty()) return s->spent;
        Read r = std::move(s->reads.front());
        s->reads.pop_front();
        EXPECT_LE(r.bytes.size(), static_cast<size_t>(*length)) << "a scripted packet passes the capacity";
        const size_t n = std::min(r.bytes.size(), static_cast<size_t>(*length));
        memcpy(buffer, r.bytes.data(), n);
        *length = static_cast<int32_t>(n);
        return r.status;
    }
    static rp_replyval write(void *handle, const char *data, int32_t length, boolean flush, int32_t) {
        auto *s = static_cast<LineScript *>(handle);
        s->hidden.push_back(vorl::smtp::dump_hidden);
        s->writes.push_back({std::string(data, static_cast<size_t>(length)), flush != FALSE});
        if (s->write_status.empty()) return RP_OK;
        const rp_replyval v = s->write_status.front();
        s->write_status.pop_front();
        return v;
    }
};

// One session: packet mode (10,240-byte packets) or record mode, the
// default line-end switches.
class LineSession {
  public:
    explicit LineSession(bool packet = true) {
        c = static_cast<smtp_context *>(calloc(1, sizeof(smtp_context)));
        c->smtp_lf_enough = c->smtp_cr_enough = TRUE;
        c->smtp_packet_size_limit = HUGEVSTRING_CAPACITY;
        c->smtp_max_local_packet_size = packet ? HUGEVSTRING_CAPACITY : 0;
        c->smtp_scontext = &script;
        c->smtp_sd = -1;
        mmc_sbinit(&c->smtp_mmc_context);
        c->smtp_mmc_context->mm_delivery_flags = 4;
    }
    ~LineSession() {
        mmc_sbend(&c->smtp_mmc_context);
        free(c);
    }
    LineSession(const LineSession &) = delete;
    LineSession &operator=(const LineSession &) = delete;

    void feed(const std::string &bytes, rp_replyval status = RP_OK) { script.reads.push_back({status, bytes}); }
    void feed_all(const std::vector<std::string> &packets) {
        for (const auto &p : packets) feed(p);
    }

    // One big_smtp_read of the kind: the line (or "<end>"), its flag and status.
    struct Got {
        rp_replyval status;
        std::string line;
        int flag;
        bool end() const { return line == "<end>"; }
    };
    Got big(read_type what, boolean debug = FALSE, int32_t timeout = 5) {
        da_flags flags = 7;
        const rp_replyval v = big_smtp_read(c, result.get(), debug, 0, &flags, in.get(), &index, timeout, what,
                                            out.get(), LineScript::read, LineScript::write);
        std::string line = result->length < 0 ? std::string("<end>")
                                              : std::string(result->body, static_cast<size_t>(result->length));
        return {v, line, flags};
    }
    Got reply(int32_t timeout = 5) {
        vstring r{};
        const rp_replyval v = smtp_read(c, &r, in.get(), &index, timeout, status_data, out.get(), LineScript::read,
                                        LineScript::write);
        return {v, std::string(r.body, static_cast<size_t>(r.length)), 0};
    }
    // Every line of the kind until a read fails.
    std::vector<std::string> lines(read_type what) {
        std::vector<std::string> all;
        for (int guard = 0; guard < 100000; ++guard) {
            Got g = what == status_data ? reply() : big(what);
            if (rp_isbad(g.status)) break;
            all.push_back(g.line);
        }
        return all;
    }
    rp_replyval write(const std::string &line, smtp_flush_type flush, boolean *done = nullptr) {
        boolean d = FALSE;
        vstring v{};
        initstring(&v, line.data(), static_cast<int32_t>(line.size()));
        return smtp_write(c, &v, flush, FALSE, out.get(), 5, LineScript::write, done != nullptr ? done : &d);
    }
    std::string reply_text() const {
        const rp_bufstruct &r = c->smtp_mmc_context->mm_local_reply;
        return std::string(r.rp_line.body, static_cast<size_t>(r.rp_line.length));
    }

    smtp_context *c;
    LineScript script;
    std::unique_ptr<hugevstring> in = std::make_unique<hugevstring>();
    std::unique_ptr<hugevstring> out = std::make_unique<hugevstring>();
    std::unique_ptr<bigvstring> result = std::make_unique<bigvstring>();
    int32_t index = 1;
};

}  // namespace vorl::test

#endif
