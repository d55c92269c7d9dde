// smtp_server_private.cc - the private commands of the product's own
// clients and operators: TICK, VERB, XGEN, XSTA and XCIR.
//
// TICK echoes its ticket after a greeting.  VERB ON makes the session
// echo every command line before its reply, VERB OFF ends that; a channel
// with verb_never refuses it, and a session without replies (batch) keeps
// writing none.  XGEN tells how the configuration and the character-set
// database were loaded.  XSTA lists the shared channel counters ("C"),
// the open connections ("A") or both, each section saying when it could
// not be read or locked; it answers only a client that completed AUTH or
// one connected from a loopback address, since it shows every channel's
// traffic and every peer's address.  XCIR lists the circuit-check
// results.  DISABLE_GENERAL, DISABLE_STATUS and DISABLE_CIRCUIT switch
// the diagnostic ones off.
//
// Interface (smtp/smtp_server_internal.h): tick, verbose, test_general,
// test_status, test_circuit.
// Diagnostics: none besides the replies.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/smtp_server_internal.h"
#include "util/caseless.h"
#include "vorl/api/counters.h"
#include "vorl/charset/database.h"
#include "vorl/config/master.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/queue/counters.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::smtp {

namespace {

// Handed to VORLsyncCounters before XSTA lists anything. The result of that call is dropped, so
// the listing goes ahead whatever it returns.
constexpr int kSyncTimeout = 30;
constexpr int8_t kVerbNever = -2;
// Size of a channel name field. Such a field may be filled to the end without a NUL, so its
// readers bound the scan with strnlen.
constexpr size_t kChannelWidth = 32;
constexpr int32_t kResultsReadOnly = 1;

// Sends the last line of an answer and flushes. Like more, it goes through smtp_reply, which
// writes nothing while verbosity is verb_none and throws session_exit when a write fails, so a
// caller must not hold a bare resource across either.
void reply(smtp_server_session *s, std::string_view text) { smtp_reply(s, text, status_flush); }
// Queues one line of a longer answer without asking for a flush; a procedure that uses it has to
// end with reply.
void more(smtp_server_session *s, std::string_view text) { smtp_reply(s, text, no_flush); }

// For an empty or all-blank text find_last_not_of gives npos, and npos + 1 wraps to 0, so the
// whole text is erased.
std::string without_trailing_blanks(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Reduces each run of blanks to one and drops those at both ends: "  on   now " becomes "on now".
// Tabs are kept as they are.
std::string compressed(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += ch;
    }
    return without_trailing_blanks(out);
}

// ---- XSTA ----

std::string right(int32_t value, int width = 10) {
    // The longest int32_t, -2147483648, takes 11 characters, so the default width of 10 fits
    // easily. A width above 15 would be cut by snprintf.
    char text[16];
    snprintf(text, sizeof text, "%*d", width, value);
    return text;
}

std::string channel_text(const char *name, size_t width = kChannelWidth) {
    return without_trailing_blanks(std::string(name, strnlen(name, width)));
}

// The count must not be zero; queue_line checks that before calling. The cast comes before the
// division so that the fraction survives: 7 over 2 is 3.5, not 3.
std::string average(int32_t time, int32_t count) {
    const double value = static_cast<double>(time) / count;
    vstring text{};
    catreal(&text, &value, 6, 3, 6);
    return std::string(text.body, static_cast<size_t>(std::max<int32_t>(text.length, 0)));
}

// One channel's lines; false when a write failed (the exits unwind
// instead, so this is always true here).
bool channel_data_output(smtp_server_session *s, bool first, const char *name, const log_channel_cstats &c,
                         const log_channel_astats &a) {
    // The heading goes out with the first channel only, so a listing without channels has none.
    if (first) {
        more(s, "250-2.3.0 Channel                     Messages  Recipients      Blocks");
        more(s, "250-2.3.0 ------------------------  ----------  ----------  ----------");
    }
    more(s, "250-2.3.0 " + channel_text(name));
    const struct {
        const char *label;
        int32_t messages, recipients, volume;
    } rows[] = {
        {"Received", c.receivedmessages, c.receivedrecipients, c.receivedvolume},
        {"Stored", c.storedmessages, c.storedrecipients, c.storedvolume},
        {"Delivered", c.deliveredmessages, c.deliveredrecipients, c.deliveredvolume},
        {"Submitted", c.submittedmessages, c.submittedrecipients, c.submittedvolume},
        {"Attempted", c.attemptedmessages, c.attemptedrecipients, c.attemptedvolume},
        {"Rejected", c.rejectedmessages, c.rejectedrecipients, c.rejectedvolume},
        {"Failed", c.failedmessages, c.failedrecipients, c.failedvolume},
    };
    for (const auto &r : rows) {
        std::string label = "250-2.3.0     " + std::string(r.label);
        // The reply prefix takes 10 characters, the name column 24 and the gap 2, which makes 36.
        // The 10-wide numbers then stand under their headings; a change to the heading needs the
        // same change here.
        label.resize(36, ' ');
        std::string line = label + right(r.messages) + "  " + right(r.recipients) + "  " + right(r.volume);
        // The string_view makes this a comparison of the characters; comparing the bare pointers
        // would test addresses.
        if (std::string_view(r.label) == "Delivered") line += " (" + std::to_string(c.deliveredfirstmessages) + " first time)";
        more(s, line);
    }
    // The same conditions as in queue_line below, so the separator appears only when at least one
    // queue line follows it.
    if (c.deliveredqueuecount > 0 || c.deliveredfirstqueuecount > 0) more(s, "250-2.3.0 ");
    // Skips a count of zero or less, which also keeps average from dividing by zero. A time of 90
    // and a count of 4 give "90/4 = " and the average, 22.5, as catreal formats it.
    const auto queue_line = [s](const char *label, int32_t time, int32_t count) {
        if (count > 0)
            more(s, std::string(label) + std::to_string(time) + "/" + std::to_string(count) + " = " +
                        average(time, count));
    };
    queue_line("250-2.3.0     Queue time/count          ", c.deliveredqueuetime, c.deliveredqueuecount);
    queue_line("250-2.3.0     Queue first time/count    ", c.deliveredfirstqueuetime, c.deliveredfirstqueuecount);
    more(s, "250-2.3.0 ");
    const struct {
        const char *label;
        int32_t value;
    } assocs[] = {
        {"250-2.3.0     Current In Assocs     ", a.currentinboundassocs},
        {"250-2.3.0     Current Out Assocs    ", a.currentoutboundassocs},
        {"250-2.3.0     Total In Assocs       ", a.accuminboundassocs},
        {"250-2.3.0     Total Out Assocs      ", a.accumoutboundassocs},
        {"250-2.3.0     Rejected In Assocs    ", a.rejectedinboundassocs},
        {"250-2.3.0     Rejected Out Assocs   ", a.rejectedoutboundassocs},
        {"250-2.3.0     Failed In Assocs      ", a.failedinboundassocs},
        {"250-2.3.0     Failed Out Assocs     ", a.failedoutboundassocs},
    };
    // Remembers whether a counter above zero was printed, so that the closing separator is left
    // out when the block is empty.
    bool shown = false;
    for (const auto &r : assocs) {
        if (r.value <= 0) continue;
        more(s, r.label + right(r.value));
        shown = true;
    }
    if (shown) more(s, "250-2.3.0 ");
    return true;
}

bool association_data_output(smtp_server_session *s, bool first, const vstring &association, const char *name,
                             const shortvstring &stamp) {
    if (first) {
        more(s, "250-2.3.0 Channel      Timestamp    Association");
        more(s, "250-2.3.0 ------------ ------------ -------------------------------------------");
    }
    std::string channel(name, strnlen(name, kChannelWidth));
    channel.resize(12, ' ');
    std::string when(stamp.body, static_cast<size_t>(std::clamp<int32_t>(stamp.length, 0, SHORTVSTRING_CAPACITY)));
    // The padding to 17 makes both substr calls below valid, since a start past the end would
    // throw. They drop characters 6 to 10: a stamp of the form "05-MAR-2024 14:07" would be shown
    // as "05-MAR 14:07", 12 characters wide like its heading.
    when.resize(17, ' ');
    std::string text(association.body, static_cast<size_t>(std::clamp<int32_t>(association.length, 0, 252)));
    // Longer association texts are cut to the column's 43 characters; the padding of shorter ones
    // is trimmed again when the line is sent.
    text.resize(43, ' ');
    more(s, without_trailing_blanks("250-2.3.0 " + channel + " " + when.substr(0, 6) + when.substr(11, 6) + " " + text));
    return true;
}

// Walks the channels with state as the cursor, which starts at 0. A nonzero state after the loop
// means failure, so the closing line can report one even after some channels were listed.
void status_channels(smtp_server_session *s) {
    int32_t state = 0;
    char name[kChannelWidth];
    log_channel_cstats c{};
    log_channel_astats a{};
    for (bool first = true; log_channel_data_output(&state, name, &c, &a, 0); first = false)
        if (!channel_data_output(s, first, name, c, a)) break;
    more(s, state != 0 ? "250-2.3.0 No channel info or cannot lock it." : "250-2.3.0 Channel info done.");
    // The hyphen keeps the reply open: this flushes the section, and test_status still has to send
    // the final "250 2.3.0".
    reply(s, "250-2.3.0");
}

// Uses the same cursor scheme as status_channels, but sends nothing when there are no associations
// and no error. Its lines stay unflushed until test_status ends the reply.
void status_associations(smtp_server_session *s) {
    int32_t state = 0;
    vstring association{};
    char name[kChannelWidth];
    shortvstring stamp{}, application{};
    bool any = false;
    while (log_association_data_output(&state, &association, name, &stamp, &application)) {
        if (!association_data_output(s, !any, association, name, stamp)) break;
        any = true;
    }
    if (state != 0) return more(s, "250-2.3.0 No association info or cannot lock it.");
    if (!any) return;
    more(s, "250-2.3.0 ");
    more(s, "250-2.3.0 Association info done.");
}

// A peer on a loopback address (the remote endpoint text, "address:port").
bool loopback_peer(const smtp_server_session *s) {
    // A negative length counts as an empty text, which matches none of the prefixes, so the peer
    // is not taken as local.
    const std::string_view remote(s->ipremoteport.body, static_cast<size_t>(std::max<int32_t>(s->ipremoteport.length, 0)));
    return remote.rfind("127.", 0) == 0 || remote.rfind("::1", 0) == 0 || remote.rfind("[::1]", 0) == 0;
}

}  // namespace

void tick(smtp_server_session *s) {
    const std::string_view line = session_line(s);
    if (s->state < initreset) return reply(s, "503 5.5.0 No HELO/EHLO command has been given.");
    // "TICK " alone is 5 characters, so a ticket needs at least 6. This test must stay ahead of
    // the next one, which reads line[4].
    if (line.size() <= 5) return reply(s, "501 5.5.4 No argument in TICK command.");
    if (line[4] != ' ') return reply(s, "501 5.5.4 No space after TICK in command.");
    reply(s, "250 2.5.0 " + shown_text(without_trailing_blanks(std::string(line.substr(5)))) + " is the ticket.");
}

void verbose(smtp_server_session *s) {
    const std::string_view line = session_line(s);
    // The min keeps substr from throwing on a line shorter than the command word. "VERB   ON "
    // yields "ON".
    const std::string argument = compressed(line.substr(std::min<size_t>(4, line.size())));
    const std::string_view word = std::string_view(argument).substr(argument.empty() || argument[0] != ' ' ? 0 : 1);
    if (word.empty() || line.size() <= 5) return reply(s, "501 5.5.4 No argument given in VERB command.");
    if (s->access_channel->verb == kVerbNever) return reply(s, "503 5.5.1 Verbose mode explicitly disabled");
    // With verb_none the level stays untouched, because raising it would make smtp_reply start
    // writing in a session that is meant to be silent.
    const bool replies = s->verbosity != verb_none;
    if (util::caseless_equal(word, "off")) {
        if (replies) s->verbosity = verb_statuses;
        return reply(s, "250 2.5.0 Verbose mode OFF");
    }
    if (util::caseless_equal(word, "on")) {
        if (replies) s->verbosity = verb_commands;
        return reply(s, "250 2.5.0 Verbose mode ON");
    }
    // The whole argument is compared, so "VERB on now" ends here with "on now".
    reply(s, "502 5.5.4 Unrecognized VERB argument " + shown_text(word));
}

void test_general(smtp_server_session *s) {
    if (smtp_session_context(s)->smtp_disable_general) return reply(s, "550 5.7.0 XGEN command has been disabled.");
    static const char *const kMm[] = {"214-2.3.0 MM configuration not loaded.", "214-2.3.0 MM config read from text files.",
                                      "214-2.3.0 MM config mapped into memory."};
    static const char *const kCh[] = {"214-2.3.0 CH configuration not loaded.", "214-2.3.0 CH config read from text files.",
                                      "214-2.3.0 CH config mapped into memory."};
    // The status indexes tables of three texts; a value outside 0 to 2, such as -1 or 5, selects
    // the "not loaded" text instead of reading past them.
    const auto pick = [](int32_t state) { return state >= 0 && state <= 2 ? state : 0; };
    more(s, kMm[pick(mm_environment.config_status)]);
    more(s, kCh[pick(ch_environment.config_status)]);
    reply(s, "214 2.3.0");
}

void test_status(smtp_server_session *s) {
    // A disabled command and a client without the right get the same text, so the reply does not
    // tell which applies.
    if (smtp_session_context(s)->smtp_disable_status || !(authenticated(s) || loopback_peer(s)))
        return reply(s, "550 5.7.0 XSTA command has been disabled.");
    const std::string_view line = session_line(s);
    // Setting bit 0x20 folds ASCII capitals to lower case: 'A' (0x41) becomes 'a' (0x61). Without
    // an argument the blank matches neither letter, so both sections are listed.
    const char selection = line.size() > 5 ? static_cast<char>(line[5] | 0x20) : ' ';
    (void)VORLsyncCounters(kSyncTimeout);
    if (selection != 'a') status_channels(s);
    if (selection != 'c') status_associations(s);
    reply(s, "250 2.3.0");
}

void test_circuit(smtp_server_session *s) {
    if (smtp_session_context(s)->smtp_disable_circuit) return reply(s, "550 5.7.0 XCIR command has been disabled.");
    // These start as null because the failure path below inspects them to see what the call had
    // set.
    FILE *file = nullptr;
    void *rab = nullptr;
    mo_monitor_result *results = nullptr;
    if (rp_isbad(mo_read_results_file(&file, &rab, kResultsReadOnly, &results))) {
        // fclose must not be given null, while free accepts it.
        if (file != nullptr) fclose(file);
        free(results);
        return reply(s, "550 5.0.0 Cannot read circuit results.");
    }
    // Closes the file and frees the results on every way out, including the session_exit that a
    // failed write throws from inside the loop.
    struct Held {
        FILE *file;
        mo_monitor_result *results;
        ~Held() {
            if (file != nullptr) fclose(file);
            free(results);
        }
    } held{file, results};
    int32_t state = 0;
    bigvstring line{};
    // The display call advances state and leaves it 0 when there is nothing more, in which case
    // its line is not sent. The guard ends the listing after 100000 lines should state never
    // return to 0.
    for (int guard = 0; guard < 100000; ++guard) {
        mo_display_results(results, 0, &state, &line);
        if (state == 0) break;
        more(s, without_trailing_blanks("214-2.3.0 " + std::string(line.body, static_cast<size_t>(line.length))));
    }
    reply(s, "214 2.3.0");
}

}  // namespace vorl::smtp
