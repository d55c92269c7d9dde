// smtp_client_bounce_fuzz.cc - the SMTP client's whole-message replies
// (greeting, HELO, RSET, MAIL FROM) on random reply streams, on site-a.
//
// site-a (tests/support/site_a.h) is laid out once, without its system
// filter, and the library started on it; the session is tcp_local's.
// Each input places a message file for three recipients in tcp_local's
// queue, opens it as the client does (the first recipient read), and
// hands one caller's reader a reply stream through a scripted read
// callback (fuzz_reply_script.h), a LF ending each line.
//
// Input: a control byte (the caller in its low two bits; 4 a read failure
// is tolerated; 8 MX hosts remain (greeting) or SOML (MAIL FROM); 16 the
// session logs banners; 32 the channel's ehlo is 2, else 1; 64 and 128
// one or two replies owed for pipelined commands), a byte whose low three
// bits make the packet size 1, 2, 4, ... 128 bytes and whose high bits
// set a read failure at the offset of the next byte (times 4), then the
// stream.
//
// Properties: nothing crashes; the outcome is the one the caller's flags
// give for the first reply of the stream as an independent reading finds
// it (its lines up to LF, carriage returns and NULs dropped, 252
// characters kept, the first line whose fourth character is a blank
// ending it, more than 1000 lines or a read failure before its end
// making it missing): 1 for 2xx/3xx, 0 or -1 where the flags allow, else
// the documented exit and detailed reply; a reply that returns leaves the
// line layer exactly behind its last line; a returned message leaves a
// report and no message file, a requeued one its file; the remote MTA
// text stays within 168 characters plus its addition and without control
// characters; no temporary is left in the queue.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_reply_script.h"
#include "fuzz_site_engine.h"
#include "smtp/smtp_client_session.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/client.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using vorl::fuzz::check;
using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;

constexpr char kRemote[] = "dns;mx.remote.example";
constexpr size_t kMaxLines = 1000;
constexpr size_t kLineBound = 252;

std::string root;
smtp_context *session = nullptr;
mm_channel *tcp_local = nullptr;
int serial = 0;

bool start() {
    static const bool ok = [] {
        if (!vorl::fuzz::start_site_engine("smtp_client_bounce_fuzz", {}, true, &root)) return false;
        os_environment.queue_cache_mode = 1;
        tcp_local = mm_lookup_channel("tcp_local");
        if (tcp_local == nullptr || qu_init() != RP_OK) return false;
        smtpc_init(&session, "tcp_local");
        if (session == nullptr) return false;
        session->smtp_channel = tcp_local;
        atexit([] {
            smtpc_end(&session);
            std::error_code ignored;
            fs::remove_all(root, ignored);
        });
        return true;
    }();
    return ok;
}

// A message file in tcp_local's queue.
std::string place() {
    const std::string dir = root + "/queue/tcp_local";
    fs::create_directories(dir);
    char name[32];
    snprintf(name, sizeof name, "/ZZ%014d.00", ++serial);
    static const std::string boundary = "\x01\x01" "Boundary_(ID_AbCdEfGhIjKlMnOpQrStUv)";
    std::ofstream(dir + name, std::ios::binary)
        << "t;1798000000\r\nu;jdoe\r\nc;l\r\nm;sender@site-a.example\r\n"
        << "one@remote.example\r\ntwo@remote.example\r\nthree@remote.example\r\n"
        << boundary << "\r\nSubject: fuzz\r\n\r\nbody\r\n" << boundary << "\r\n";
    return dir + name;
}

// The first reply of the stream as the independent reading finds it.
struct expected_reply {
    bool complete = false;  // ends within the stream and the line bound
    size_t end = 0;         // the offset behind its last line
    std::string last;       // its last line, padded to four characters
    bool empty = false;     // the last line had no character
};

expected_reply first_reply(const std::string &stream) {
    expected_reply e;
    size_t at = 0;
    for (size_t lines = 1; lines <= kMaxLines; ++lines) {
        const size_t lf = stream.find('\n', at);
        if (lf == std::string::npos) return e;
        std::string line;
        for (size_t i = at; i < lf; ++i)
            if (stream[i] != '\r' && stream[i] != '\0' && line.size() < kLineBound) line += stream[i];
        at = lf + 1;
        e.empty = line.empty();
        while (line.size() < 4) line += ' ';
        if (line[3] == ' ') {
            e.complete = true;
            e.end = at;
            e.last = line;
            return e;
        }
    }
    return e;
}

size_t report_count() {
    size_t n = 0;
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/queue", e); !e && it != fs::end(it); it.increment(e)) {
        if (!it->is_regular_file()) continue;
        check(it->path().extension() != ".tmp");
        if (it->path().string().find("/tcp_local/") == std::string::npos) ++n;
    }
    return n;
}

size_t message_files() {
    size_t n = 0;
    std::error_code e;
    for (auto it = fs::directory_iterator(root + "/queue/tcp_local", e); !e && it != fs::end(it); it.increment(e))
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

void clear_queue() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/queue", e); !e && it != fs::end(it); it.increment(e))
        if (it->is_regular_file()) fs::remove(it->path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536 || !start()) return 0;
    const uint8_t control = data[0], packet = data[1];
    const int caller = control & 3;
    const bool tolerate = (control & 4) != 0, variant = (control & 8) != 0;
    const int owed = (control >> 6) & 3;

    vorl::fuzz::reply_script script;
    script.stream.assign(reinterpret_cast<const char *>(data) + 2, size - 2);
    script.packet = size_t{1} << (packet & 7);
    size_t failure = std::string::npos;
    if ((packet >> 3) != 0 && size > 2) {
        failure = std::min<size_t>(static_cast<size_t>(data[2]) * 4, script.stream.size());
        script.failures.push_back({failure, (packet & 8) != 0 ? RP_TIME : RP_NET});
    }

    auto call = std::make_unique<smtp_client_call>();
    mm_context *submission = session->smtp_mmc_context;  // the session keeps its submission context
    vorl::fuzz::start_scripted_call(&session, call.get(), &script);
    session->smtp_mmc_context = submission;
    session->smtp_lf_enough = TRUE;
    session->smtp_cr_enough = FALSE;
    session->smtp_log_banner = (control & 16) != 0 ? TRUE : FALSE;
    session->smtp_mm_running = FALSE;
    session->smtp_vorl_found = FALSE;
    tcp_local->ehlo = (control & 32) != 0 ? 2 : 1;
    qu_context *q = session->smtp_quc_context;
    vstring file{};
    const std::string path = place();
    initstring(&file, path.data(), static_cast<int32_t>(path.size()));
    check(quc_rinit(q, &file, &call->from_address, &call->envelope_id) == RP_OK);
    initstrings(&q->qu_remote_mta, kRemote);
    check(rp_isgood(quc_radr(q, &call->orig_to_address, &call->to_address)));
    call->more_addresses = TRUE;
    call->try_ehlo = YNM_MAYBE;
    call->extra_replies = owed;
    if (caller == 0 && variant) {
        new_vstringl_cache(&call->mxlist);
        call->mxlist->link = call->mxlist->prev = nullptr;
        initstrings(&call->mxlist->val, "mx2.remote.example");
    }

    const expected_reply e = first_reply(script.stream);
    const bool missing = !e.complete || failure < e.end;
    mmc_wrply(session->smtp_mmc_context, RP_OK, "", 0, 0, 0);
    const vstring own = [] {
        vstring v{};
        initstrings(&v, "mta.site-a.example");
        return v;
    }();
    int result = 2;
    client_exit::kind_type exit_kind = client_exit::local;
    bool exited = false;
    try {
        switch (caller) {
            case 0:
                result = vorl::smtp::client_read_greeting(call.get());
                break;
            case 1:
                result = vorl::smtp::client_send_helo(call.get(), &own, tolerate);
                break;
            case 2:
                result = vorl::smtp::client_check_rset(call.get(), tolerate);
                break;
            default:
                result = vorl::smtp::client_check_mail_from(call.get(), tolerate, variant);
        }
    } catch (const client_exit &x) {
        exited = true;
        exit_kind = x.kind;
    }
    check(exited || (result >= -1 && result <= 1));
    check(!exited || exit_kind != client_exit::local);
    const rp_replyval value = session->smtp_mmc_context->mm_local_reply.rp_val;
    const std::string_view remote(q->qu_remote_mta.body, static_cast<size_t>(q->qu_remote_mta.length));
    check(remote.substr(0, sizeof kRemote - 1) == kRemote);
    if (remote.size() > sizeof kRemote - 1) {
        check((control & 16) != 0 && caller == 0 && remote.size() <= 167);
        for (char ch : remote) check(static_cast<unsigned char>(ch) >= ' ' && ch != 0x7f);
    }

    // What the flags make of the first reply.
    const bool greeting_mx = caller == 0 && variant;
    const bool tolerated = greeting_mx || (caller != 0 && tolerate);
    if (missing) {
        if (tolerated) {
            check(!exited && result == 0);
        } else {
            check(exited && exit_kind == client_exit::smtp && rp_isbad(value));
        }
    } else if (e.empty) {
        check(exited && exit_kind == client_exit::smtp && value == 201);
    } else {
        const char digit = e.last[0];
        const bool positive = digit == '2' || digit == '3';
        const bool bounce = digit == '5' && caller != 2;
        if (positive) {
            check(!exited && result == 1);
        } else if (bounce && caller == 3 && variant) {
            check(!exited && result == -1);  // SOML refused: sent again as MAIL
        } else if (bounce) {
            check(exited);
            if (owed == 0) {
                check(report_count() >= 1 && message_files() == 0);
                if (caller == 0) {
                    check(exit_kind == client_exit::smtp && value == 216);
                } else {
                    check(exit_kind == client_exit::settled && call->no_more_messages);
                }
            }
        } else if (greeting_mx) {
            check(!exited && result == -1);
        } else {
            check(exited && message_files() == 1);
            if (caller == 3) {
                check(exit_kind == client_exit::settled && call->errorcode == 136 && call->no_more_messages);
            } else {
                check(exit_kind == client_exit::smtp && value == 136);
            }
        }
    }
    // A reply that was handed back leaves the line layer behind its last
    // line, nothing of the next one taken.
    if (!exited && !missing && call->batch_mode == 0) {
        const size_t waiting = static_cast<size_t>(call->read_buffer.length - (call->read_index - 1));
        check(script.at >= waiting && script.at - waiting == e.end);
    }

    (void)quc_rkill(q, 0);
    vorl::smtp::dispose_recipient_lists(call.get());
    dispose_vstringl_list(&call->mxlist);
    if (session->smtp_mm_running) {
        (void)mmc_wkill(session->smtp_mmc_context);
        session->smtp_mm_running = FALSE;
    }
    clear_queue();
    return 0;
}
