// notice_template_fuzz.cc - random notification templates, their text and
// directives, processed by write_notice_template on site-a into a line
// writer that keeps nothing.
//
// site-a is laid out once (its templates in lang/), the library started
// on it, and one context opened with a message whose header holds
// encoded words and language lines; it carries entries of every kind with
// comments, diagnostic codes, remote systems and tagged detail lines.
//
// Input: three control bytes, then the template file.
//  byte 0: the kind slot (modulo 13; the vacation slot, which has no
//    file, takes the failed template's);
//  byte 1: the quote character (bits 1 and 2: the per-cent sign, "#", a
//    NUL byte, the byte 255), RETURN_UNITS 1 (4), a template charset of
//    "utf-8" for slots other than the prefix, whose own header decides
//    (8), the labels and template prefix of a language result with flags
//    H and I (16), suppressfinal on the source channel (32);
//  byte 2: the days queued (low nibble) and the last notice (high nibble).
//
// Properties: nothing crashes or leaks; the template is opened; no line
// handed to the writer is longer than a long string; the last number is
// 0 or one of the three numbers the directives give; lines collected for
// the end of the text part are tag-3 lines only.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "enqueue/notify_internal.h"
#include "fuzz_site_engine.h"
#include "util/charset.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/util/strings.h"

namespace {

std::string root;
mm_context *context = nullptr;

const char *const kFiles[kNotaryKinds] = {
    "return_prefix.txt",   "return_failed.txt",    "return_bounced.txt", "return_timedout.txt",
    "return_delayed.txt",  "return_failed.txt",    "return_deferred.txt", "return_delivered.txt",
    "return_read.txt",     "return_forwarded.txt", "return_monitor.txt", "return_bounced.txt",
    "return_suffix.txt"};

constexpr char kMessage[] =
    "From: sender@site-a.example\r\nTo: user@remote.example\r\n"
    "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?ISO-8859-1?B?Y2Fm6Q==?= plain\r\n"
    "Preferred-Language: de\r\nMessage-ID: <f1@site-a.example>\r\n\r\nbody\r\n";

vstring text_of(const char *s) {
    vstring v{};
    initstrings(&v, s);
    return v;
}

bigvstringl *detail(const char *text, intptr_t tag, bigvstringl *after) {
    bigvstringl *d = nullptr;
    new_bigvstringl_cache(&d);
    if (d == nullptr) return after;
    memset(d, 0, sizeof *d);
    biginitstrings(&d->val, text);
    d->index = reinterpret_cast<void *>(tag);
    if (after != nullptr) {
        after->link = d;
        d->prev = after;
    }
    return d;
}

// One entry of each kind, every text field filled, detail lines of each tag.
bool record_entries() {
    const mm_status_value status = {5, 1, 1};
    const std::string blanks(40, ' ');
    for (int32_t kind = mm_action_failed; kind <= mm_action_security; ++kind) {
        const std::string adr = "kind" + std::to_string(kind) + "@remote.example";
        vstring from{}, orig = text_of("Original@Remote.Example"), a{}, comment = text_of("a reason (with \\ marks)"),
                mta = text_of("dns;mx.remote.example"), diagnostic = text_of("smtp;550 5.1.1 unknown");
        initstring(&a, adr.data(), static_cast<int32_t>(adr.size()));
        bigvstringl *first = detail("tag zero", 0, nullptr);
        bigvstringl *last = detail("tag one", 1, first);
        last = detail("tag two", 2, last);
        last = detail("tag three", 3, last);
        (void)detail("Subject: tag four", 4, last);
        if (mmc_wnadr(context, &from, blanks.data(), &orig, blanks.data(), &a, static_cast<mm_action_types>(kind), 0,
                      &status, &comment, &mta, &diagnostic, first, nullptr, nullptr) != RP_OK)
            return false;
    }
    return true;
}

bool start() {
    static const bool ok = [] {
        if (!vorl::fuzz::start_site_engine("notice_template_fuzz", {}, true, &root)) return false;
        if (!vorl::fuzz::open_site_context(&context, &root)) return false;
        char name[33];
        snprintf(name, sizeof name, "%-32s", "l");
        vstring ret = text_of("sender@site-a.example"), envid{};
        if (mmc_winit(context, name, &ret, &envid) != RP_OK) return false;
        bigvstring b{};
        biginitstrings(&b, kMessage);
        if (mmc_bigwtxt(context, &b, 0) != RP_OK) return false;
        return record_entries();
    }();
    return ok;
}

void check(bool condition, const char *what) {
    if (condition) return;
    fprintf(stderr, "notice_template_fuzz: %s\n", what);
    abort();
}

extern "C" rp_replyval discard_line(void *, const bigvstring *line, da_flags) {
    check(line != nullptr && line->length >= 0 && line->length <= BIGVSTRING_CAPACITY, "a line out of bounds");
    return RP_OK;
}

bool write_template(const char *name, const uint8_t *data, size_t size) {
    FILE *f = fopen((root + "/lang/" + name).c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || !start()) return 0;
    const int32_t slot = data[0] % kNotaryKinds;
    const uint8_t flags = data[1];
    static const int32_t kQuotes[] = {37, '#', 0, 255};
    if (!write_template(kFiles[slot], data + 3, size - 3)) return 0;

    const int32_t saved_quote = mm_master_table->notary_quote, saved_units = mm_master_table->return_units;
    mm_master_table->notary_quote = kQuotes[flags & 3];
    mm_master_table->return_units = (flags & 4) != 0 ? 1 : 0;
    mm_channel *source = context->mm_source_channel;
    const boolean saved_suppress = source != nullptr ? source->suppressfinal : FALSE;
    if (source != nullptr) source->suppressfinal = (flags & 32) != 0;
    context->mm_daysqueued = data[2] & 15;
    context->mm_lastnotice = data[2] >> 4;

    wtend_state state{};
    state.context = context;
    initstrings(&state.boundary_marker_raw, "Boundary_(ID_fuzz)");
    notary_run run{};
    for (uint32_t &set : run.notary_returns) set = 30;
    run.return_this = 2;
    run.recipient_first = context->mm_notary_recipients;
    initstrings(&run.current_return_address, "sender@site-a.example");
    notice_text_state text{};
    if ((flags & 8) != 0) initstrings(&text.template_charset, "utf-8");
    if ((flags & 16) != 0) {
        initstrings(&text.language, "VORL_LANG:|subject|  To: |  Was: ||  Code: |  Via: ");
        vorl::charset_add(&text.language_flags, 'H');
        vorl::charset_add(&text.language_flags, 'I');
    }

    const int32_t use = slot == mm_action_vacation ? int32_t{mm_action_failed} : slot;
    const bool opened = vorl::enqueue::write_notice_template(&state, &run, use, &text, discard_line, nullptr);
    check(opened, "the template was not opened");
    const int32_t n = text.last_number, days = context->mm_daysqueued, last = context->mm_lastnotice;
    check(n == 0 || n == days || n == last || n == last - days, "a last number no directive gives");
    for (const bigvstringl *l = text.collected_first; l != nullptr; l = l->link)
        check(reinterpret_cast<intptr_t>(l->index) == 3, "a collected line of another tag");
    vorl::enqueue::dispose_notice_text(&text);

    mm_master_table->notary_quote = saved_quote;
    mm_master_table->return_units = saved_units;
    if (source != nullptr) source->suppressfinal = saved_suppress;
    return 0;
}
