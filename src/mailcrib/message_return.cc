// message_return.cc - returning a stored message to its sender.
//
// A return reads the recipient's reference byte under a shared lock on
// that byte; a byte already cleared means the recipient's reference is
// gone and nothing is sent.  Otherwise the items and the recipient
// records up to the slot are read (each held against the file's size),
// the reason is the caller's or the message's age, and one failure
// notification is submitted through the enqueue engine with the message
// text read back by MAILCRIB_rtxt (line ends and dot-stuffing undone).
//
// Interface (vorl/mailcrib/message_file.h): MAILCRIB_message_return_file,
// MAILCRIB_message_bounce, MAILCRIB_rtxt, MAILCRIB_return_reason.
// Diagnostics: none; the submission's own reply says why it failed.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mailcrib/message_file_internal.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/os/time.h"
#include "vorl/util/reply.h"

namespace vorl::mailcrib {
// Null means no hook. When set, return_open_file calls it with 1 just before the submission and
// with 2 once the submission has succeeded, so a failed submission is seen as a 1 with no 2 after
// it.
void (*return_step_hook)(int step) = nullptr;
}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

namespace {

// A text of the caller as a vstring, cut to its capacity.
vstring to_vstring(const char *text, int32_t length) {
    // Value-initialising gives a null or empty text a length of 0 and a terminated body. The
    // terminator goes at body[length], which for a cut text is the byte just past the capacity.
    vstring out{};
    if (text == nullptr || length <= 0) return out;
    out.length = length < VSTRING_CAPACITY ? length : VSTRING_CAPACITY;
    memcpy(out.body, text, static_cast<size_t>(out.length));
    out.body[out.length] = '\0';
    return out;
}

// The reader handed to the enqueue engine while the text is copied.
struct rtxt_param {
    void *state;
    MAILCRIB_rtxt_proc_t proc;
};

// Turns the reader's convention (0 for a line, nonzero at the end) into the engine's replies. The
// context must be the rtxt_param that submit passes to mmc_wall.
rp_replyval copy_line(void *context, bigvstring *line, da_flags *flags) {
    auto *param = static_cast<rtxt_param *>(context);
    *flags = 0;
    return param->proc(param->state, line, flags) != 0 ? RP_EOF : RP_OK;
}

// The stored channel name as the engine's 32-character blank-padded name.
void channel_name(const char *channel, char (&name)[32]) {
    // All 32 characters are blanks first, so a short name needs no padding step and a null channel
    // gives a blank name. There is no terminator: "local" becomes five letters and 27 blanks, and
    // a longer name is cut at 32.
    memset(name, ' ', sizeof name);
    for (size_t i = 0; channel != nullptr && i < sizeof name && channel[i] != '\0'; ++i) name[i] = channel[i];
}

// Adds one failed recipient with status 5.0.0, the general permanent failure. The sender is copied
// because mmc_wnadr takes that argument through a non-const pointer, while the other texts go in
// as const.
bool record_entry(mm_context *m, const vstring &from, const vstring &orig_to, const vstring &to,
                  const vstring &reason) {
    static const mm_status_value failed{5, 0, 0};
    vstring envelope_from = from;
    const vstring none{};
    return rp_isgood(mmc_wnadr(m, &envelope_from, " ", &orig_to, " ", &to, mm_action_failed, 2, &failed, &reason,
                               &none, &none, nullptr, nullptr, nullptr));
}

// The order is fixed: the recipient list is closed, the text is pulled through copy_line, the text
// is closed, and then the reply is read. The first bad step stops the chain and returns false,
// leaving the context for MAILCRIB_message_bounce to kill. The rtxt_param lives on this stack
// frame, which outlasts the mmc_wall call that uses it.
bool submit(mm_context *m, MAILCRIB_rtxt_proc_t proc, void *state) {
    rtxt_param param{state, proc};
    if (rp_isbad(mmc_waend(m)) || rp_isbad(mmc_wall(m, &param, copy_line)) || rp_isbad(mmc_wtend(m))) return false;
    rp_bufstruct reply{};
    mmc_rrply(m, &reply);
    return rp_isgood(reply.rp_val);
}

}  // namespace

// Can be called once per recipient to build a single notification. The first call, with a null
// context, opens the submission; calls with last equal to 0 add a recipient and leave it open; the
// call with last nonzero sends the text and closes it. Any failure ends the submission and nulls
// the context, so the recipients gathered so far are dropped and the next call starts a new one.
int32_t MAILCRIB_message_bounce(mm_context **nq_context, int32_t last, const char *channel, const char *env_from,
                                int32_t env_from_len, const char *env_id, int32_t env_id_len,
                                const char *orig_env_to, int32_t orig_env_to_len, const char *env_to,
                                int32_t env_to_len, const char *, int32_t, const char *reason, int32_t reason_len,
                                MAILCRIB_rtxt_proc_t rtxt_proc, void *state) {
    if (nq_context == nullptr) return 1;
    const vstring from = to_vstring(env_from, env_from_len);
    bool good = true;
    // The channel and envelope id are used just here, so their values on later calls have no
    // effect.
    if (*nq_context == nullptr) {
        if (rp_isbad(mmc_sbinit(nq_context)) || *nq_context == nullptr) {
            *nq_context = nullptr;
            return 1;
        }
        char name[32];
        channel_name(channel, name);
        vstring envelope_id = to_vstring(env_id, env_id_len);
        // A failure is kept in good rather than returned, because the context now exists and has
        // to pass through the kill and end steps below.
        good = rp_isgood(mmc_winit(*nq_context, name, &from, &envelope_id));
    }
    vstring why = to_vstring(reason, reason_len);
    // Line ends and NULs become blanks so that the reason stays one line of text in the
    // recipient's entry.
    for (int32_t i = 0; i < why.length; ++i)
        if (why.body[i] == '\r' || why.body[i] == '\n' || why.body[i] == '\0') why.body[i] = ' ';
    good = good && record_entry(*nq_context, from, to_vstring(orig_env_to, orig_env_to_len),
                                to_vstring(env_to, env_to_len), why);
    if (good && last == 0) return 0;
    // The reader is needed on the last call alone; a null one there fails the whole submission.
    good = good && rtxt_proc != nullptr && submit(*nq_context, rtxt_proc, state);
    // The kill has to come before mmc_sbend, which ends the context it works on.
    if (!good) mmc_wkill(*nq_context);
    mmc_sbend(nq_context);
    *nq_context = nullptr;
    return good ? 0 : 1;
}

// Returns 0 with one line, its line feed included, or 1 at the end of the text. The buffer and
// position live in the state, so a line may span several reads. "..hello" followed by CR LF comes
// back as ".hello" and a line feed.
int32_t MAILCRIB_rtxt(void *vstate, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<rtxt_state *>(vstate);
    line->length = 0;
    line->body[0] = '\0';
    if (flags != nullptr) *flags = 0;
    int32_t seen = 0;  // characters of the line, carriage returns aside
    // Once stat is 1, later calls return 1 without touching the descriptor.
    while (s->stat == 0) {
        if (s->bufpos >= s->buflen) {
            ssize_t got = read(s->fd, s->buffer, sizeof s->buffer);
            // An interrupted read is tried again; otherwise it would be taken for the end of the
            // text.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            s->bufpos = 0;
            s->buflen = static_cast<int32_t>(got);
        }
        const char c = s->buffer[s->bufpos++];
        if (c == '\0') break;
        if (c == '\r') continue;
        // The second character is dropped when the first two are both dots. The count goes up even
        // for the dropped dot, so a third dot is kept: "..." becomes "..".
        if (++seen == 2 && c == '.' && line->body[0] == '.') continue;
        // Characters beyond the capacity are discarded, but reading goes on to the line feed so
        // that the next call starts on a fresh line.
        if (line->length < BIGVSTRING_CAPACITY) line->body[line->length++] = c;
        line->body[line->length] = '\0';
        if (c == '\n') return 0;
    }
    s->stat = 1;
    return 1;
}

// Picks the largest unit the age reaches and rounds to the nearest whole one. 5400 seconds gives
// (5400 + 1800) / 3600 = 2, "2 hours"; 86399 seconds stays in hours and gives "24 hours". An age
// of zero or below matches no unit and reads "0 days". The reason buffer must hold
// MAILCRIB_REASON_MAX + 1 bytes.
int32_t MAILCRIB_return_reason(uint32_t creation_date, int64_t now, char *reason) {
    static const struct {
        int64_t seconds;
        const char *unit;
    } units[] = {{86400, " day"}, {3600, " hour"}, {60, " minute"}, {1, " second"}};
    const int64_t age = now - static_cast<int64_t>(creation_date);
    int64_t n = 0;
    const char *unit = " day";
    for (const auto &u : units) {
        if (age >= u.seconds) {
            n = (age + u.seconds / 2) / u.seconds;
            unit = u.unit;
            break;
        }
    }
    int length = snprintf(reason, MAILCRIB_REASON_MAX + 1,
                          "Unable to deliver: recipient has not downloaded this message after %lld%s%s",
                          static_cast<long long>(n), unit, n == 1 ? "" : "s");
    // snprintf returns the length the full text would have had, so a cut text needs the clamp.
    return length > MAILCRIB_REASON_MAX ? MAILCRIB_REASON_MAX : length;
}

namespace {

// The slot's recipient and original recipient from the records.
bool recipient_of(int fd, uint64_t size, const MAILCRIB_message_preamble &p, uint32_t slot, vstring *to,
                  vstring *orig_to) {
    // Records have no index, so the earlier ones are walked to find the slot. An item takes its
    // length plus 2 bytes: a 15-byte recipient at 400 puts the original recipient at 417. The
    // position is 64 bits wide so that it can be tested before it is narrowed.
    uint64_t pos = p.first_to_pos;
    for (uint32_t s = 0; s <= slot; ++s) {
        char text[256];
        uint32_t length = 0;
        if (pos == 0 || pos > 0xFFFFFFFFu || !file_item_at(fd, size, static_cast<uint32_t>(pos), text, &length))
            return false;
        if (s == slot) *to = to_vstring(text, static_cast<int32_t>(length));
        pos += 2 + length;
        if (pos > 0xFFFFFFFFu || !file_item_at(fd, size, static_cast<uint32_t>(pos), text, &length)) return false;
        if (s == slot) *orig_to = to_vstring(text, static_cast<int32_t>(length));
        pos += 2 + length;
        // Files of a nonzero version carry a third item in each record, which is stepped over
        // here.
        if (p.msg_version != 0) {
            if (pos > 0xFFFFFFFFu || !file_item_at(fd, size, static_cast<uint32_t>(pos), text, &length)) return false;
            pos += 2 + length;
        }
    }
    return true;
}

// Whether the slot's reference byte is still live, read under a shared
// lock on that byte: 0 with *live, or the lock's status.
int32_t slot_live(int fd, uint32_t slot, bool *live) {
    lock_block lock;
    MAILCRIB_init_lock(&lock, nullptr, 0);
    lock.fd = fd;
    // One byte per slot, so locking a single byte leaves the other recipients' bytes free.
    const uint32_t pos = MAILCRIB_MSG_REFBYTES_POS + slot;
    int32_t st = MAILCRIB_lock(&lock, MAILCRIB_LOCK_SHARED, pos, 1, 1);
    if (st != MAILCRIB_OK) return st;
    unsigned char byte = 0;
    const bool read = read_at(fd, pos, &byte, 1);
    MAILCRIB_unlock(&lock, pos, 1, 1);
    *live = (byte & 1) != 0;
    return read ? MAILCRIB_OK : MAILCRIB_ERR_BADMSGFILE;
}

struct Item {
    char text[256];
    uint32_t length = 0;
};

// Everything is read and checked before a submission is opened, so a damaged file ends with a
// status and no mail begun.
int32_t return_open_file(int fd, int32_t slot, const char *reason, int32_t reason_len, int32_t *gone) {
    MAILCRIB_message_preamble p;
    uint64_t size = 0;
    int32_t st = read_preamble(fd, &p, &size);
    if (st != MAILCRIB_OK) return st;
    // The sign is tested before the cast, and the sum is 64 bits wide so that a large slot cannot
    // wrap back inside the file.
    if (slot < 0 || static_cast<uint32_t>(slot) >= p.recipient_count ||
        MAILCRIB_MSG_REFBYTES_POS + static_cast<uint64_t>(slot) >= size)
        return MAILCRIB_ERR_BADMSGFILE;
    bool live = false;
    if ((st = slot_live(fd, static_cast<uint32_t>(slot), &live)) != MAILCRIB_OK) return st;
    if (!live) {
        *gone = 1;
        return MAILCRIB_OK;
    }
    Item env_id, msg_id, env_from;
    vstring to{}, orig_to{};
    // The seek is last in the chain because MAILCRIB_rtxt reads from the descriptor's current
    // position.
    if (!file_item_at(fd, size, p.env_id_pos, env_id.text, &env_id.length) ||
        !file_item_at(fd, size, p.msg_id_pos, msg_id.text, &msg_id.length) ||
        !file_item_at(fd, size, p.env_from_pos, env_from.text, &env_from.length) ||
        !recipient_of(fd, size, p, static_cast<uint32_t>(slot), &to, &orig_to) ||
        lseek(fd, p.msg_data_pos, SEEK_SET) < 0)
        return MAILCRIB_ERR_BADMSGFILE;
    char why[MAILCRIB_REASON_MAX + 1];
    int32_t why_len;
    if (reason == nullptr || reason_len <= 0) {
        why_len = MAILCRIB_return_reason(p.creation_date, static_cast<int64_t>(time(nullptr)), why);
    } else {
        why_len = reason_len < MAILCRIB_REASON_MAX ? reason_len : MAILCRIB_REASON_MAX;
        memcpy(why, reason, static_cast<size_t>(why_len));
    }
    // The extra zero byte terminates a channel name that fills its whole field.
    char channel[MAILCRIB_MSG_CHANNEL_SIZE + 1] = {};
    memcpy(channel, p.channel, MAILCRIB_MSG_CHANNEL_SIZE);
    // Zeroed positions make the first MAILCRIB_rtxt call fill the buffer.
    rtxt_state reader{};
    reader.fd = fd;
    mm_context *m = nullptr;
    if (return_step_hook != nullptr) return_step_hook(1);
    if (MAILCRIB_message_bounce(&m, 1, channel, env_from.text, static_cast<int32_t>(env_from.length), env_id.text,
                                static_cast<int32_t>(env_id.length), orig_to.body, orig_to.length, to.body,
                                to.length, msg_id.text, static_cast<int32_t>(msg_id.length), why, why_len,
                                MAILCRIB_rtxt, &reader) != 0)
        return MAILCRIB_ERR_CMDERRORS;
    if (return_step_hook != nullptr) return_step_hook(2);
    return MAILCRIB_OK;
}

}  // namespace

// The reference byte is read but not changed, so a second call on a slot that is still live sends
// a second notification.
int32_t MAILCRIB_message_return_file(const char *fspec, int32_t slot, const char *reason, int32_t reason_len,
                                     int32_t *gone) {
    int32_t dummy;
    if (gone == nullptr) gone = &dummy;
    *gone = 0;
    if (fspec == nullptr) return MAILCRIB_ERR_BADARG;
    int fd = -1;
    // The scan stops one past the limit, so an overlong path is passed on with a length that shows
    // it.
    int32_t st = MAILCRIB_open_file_read(&fd, fspec, static_cast<int32_t>(strnlen(fspec, MAILCRIB_PATH_MAX + 1)));
    if (st != MAILCRIB_OK) {
        struct stat missing {};
        // A message file that no longer exists counts as gone, with an OK status, while other open
        // failures keep their own status.
        if (stat(fspec, &missing) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            *gone = 1;
            return MAILCRIB_OK;
        }
        return st;
    }
    st = return_open_file(fd, slot, reason, reason_len, gone);
    MAILCRIB_close_file(fd, nullptr);
    return st;
}
