// mm_wadr_access.cc - the access mappings of a recipient: what the site's
// ORIG_SEND_ACCESS, SEND_ACCESS, ORIG_MAIL_ACCESS and MAIL_ACCESS tables
// say about one routed mailbox, and what their answers do.
//
// The four tables are probed in that order, each only while the mailbox
// is still to be filed and the table exists.  A probe is
//   access tag
//   [transport information "|" application information "|" submit word "|"]
//                                      (the two MAIL tables only)
//   source channel "|" return address "|"
//   original channel "|" original address   (the two ORIG_ tables), or
//   destination channel "|" address          (the two others)
//   ["|" original type [";"] original address]   (with ACCESS_ORCPT)
// where the return address is the one the sender gave when USE_ORIG_RETURN
// has the table's bit (1, 2, 4, 8 in the order above), else the mapped
// one.  Each probe counts one lookup of the recipient's budget.
//
// An answer is a text of "|"-separated elements and a set of flags.  The
// flags are taken in a fixed order, each taking the elements it needs from
// the front (letters in either case unless said otherwise):
//   V      discard for all destinations (mm_handling bit 1);
//   J, K   one element (also counted when missing): J the return address,
//          K the forced sender;
//   I      two elements, a group and a user (taken only when both are
//          there): a user not in the group makes the answer a refusal (N);
//   <, >   one element to the operator: always for <, for > only when the
//          answer is a refusal;
//   B      the mailbox goes to the bit bucket (channel 1);
//   D      one number: its size in hundredths of a second slept by an SMTP
//          source (os_centi_sleep), when not negative the protocol delay;
//          the most negative number counts as one above it;
//   H, P, Q hold flags 1, 2, and 2 and 4;
//   T      one element as the access tag (empty when missing);
//   A      one element (also counted when empty) added as one header line
//          of the message: CR, LF and NUL in it become blanks, so it never
//          starts a header line of its own;
//   N, F   a refusal: with X (upper case only) one element as the status
//          (5.7.1 when missing or unreadable), then one as the error text;
//          with "$(" the next names a file whose lines become the detail
//          lines of the notification entry;
//   S      (an answer that is no refusal) one element, a filter URL, put in
//          front of the recipient's filter chain.
//
// The detail file of "$(" is named by the answer, which a table may build
// from the sender's text.  It is read with the process's own identity
// (privileges off, never through the privileged opener), only when no path
// component is "..", never through a symbolic link (O_NOFOLLOW), only when
// it is a regular file, and at most kAccessDetailLines lines of it (each cut
// at the capacity of a detail line, and no more bytes read than those lines
// can hold).  A logical name is translated through the tailor file first.
//
// Interface (enqueue/wadr_checks_internal.h): wadr_access_mappings,
// access_detail_lines.  Diagnostics: debug lines at the context's level
// above 0 ("  <table> mapping check: <probe>", "      - ..." for each
// effect, "      - failed." or "      - passed.").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/start_internal.h"
#include "enqueue/wadr_checks_internal.h"
#include "util/charset.h"
#include "vorl/config/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/url.h"
#include "vorl/header/reader.h"
#include "vorl/os/debug.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/number.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr int32_t kHandlingDiscard = 1;
constexpr int32_t kHoldBoth = kHoldDoNotExpand | MM_HOLD_DELIVERY_FLAG;

std::string_view text(const vstring &v) {
    return {v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length > VSTRING_CAPACITY ? VSTRING_CAPACITY : v.length)};
}

void set(vstring *v, std::string_view s) { initstring(v, s.data(), static_cast<int32_t>(s.size())); }

std::string_view channel_name(const mm_channel *ch) {
    if (ch == nullptr) return {};
    size_t n = sizeof ch->chancode;
    while (n > 0 && (ch->chancode[n - 1] == ' ' || ch->chancode[n - 1] == '\0')) --n;
    return {ch->chancode, n};
}

std::string_view trimmed(const char *padded, size_t size) {
    while (size > 0 && (padded[size - 1] == ' ' || padded[size - 1] == '\0')) --size;
    return {padded, size};
}

// ---- the probe ----

struct Table {
    const char *name;
    int32_t mm_master_record::*index;
    bool original;  // probes the original channel and address
    bool mail;      // carries the connection information and submit word
};

constexpr Table kTables[] = {
    {"ORIG_SEND_ACCESS", &mm_master_record::orig_send_access_map_index, true, false},
    {"SEND_ACCESS", &mm_master_record::send_access_map_index, false, false},
    {"ORIG_MAIL_ACCESS", &mm_master_record::orig_mail_access_map_index, true, true},
    {"MAIL_ACCESS", &mm_master_record::mail_access_map_index, false, true},
};

std::string_view submit_word(int32_t type) {
    switch (type) {
    case mm_submit_send: return "SEND|";
    case mm_submit_saml: return "SAML|";
    case mm_submit_soml: return "SOML|";
    default: return "MAIL|";
    }
}

std::string probe_of(const wadr_state *state, const wadr_mailbox *m, const mm_wadr_characteristics *current,
                     int32_t k) {
    const mm_context *c = state->context;
    const Table &t = kTables[k];
    std::string p;
    p.reserve(2 * VSTRING_CAPACITY);  // one allocation for the usual probe
    p.append(text(c->mm_access_tag));
    if (t.mail) {
        p.append(text(c->mm_log_misc.transportinfo)).append("|");
        p.append(text(c->mm_log_misc.applicationinfo)).append("|");
        p.append(submit_word(c->mm_submit_type));
    }
    p.append(channel_name(c->mm_source_channel)).append("|");
    const bool given = (mm_master_table->use_orig_return & (1 << k)) != 0;
    p.append(text(given ? c->mm_return_address : c->mm_mapped_return_address)).append("|");
    if (t.original) p.append(channel_name(state->orig_channel)).append("|").append(text(state->orig_address));
    else p.append(channel_name(m->channel)).append("|").append(text(m->address));
    if (mm_master_table->access_orcpt != 0) {
        const std::string_view type = trimmed(current->orig_adr_type, sizeof current->orig_adr_type);
        p.append("|").append(type);
        if (!type.empty()) p.append(";");
        p.append(text(current->original_address));
    }
    return p;
}

// ---- the detail file of a refusal ----

bool climbs(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// A chain of detail lines (tag 0), built at its end.
class DetailChain {
  public:
    ~DetailChain() { dispose_bigvstringl_list(&head_); }
    // False without memory.
    bool add(std::string_view line) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) return false;
        node->link = nullptr;
        node->prev = last_;
        node->index = nullptr;
        biginitstring(&node->val, line.data(), static_cast<int32_t>(line.size()));
        (last_ != nullptr ? last_->link : head_) = node;
        last_ = node;
        return true;
    }
    bigvstringl *release() {
        bigvstringl *h = head_;
        head_ = last_ = nullptr;
        return h;
    }

  private:
    bigvstringl *head_ = nullptr, *last_ = nullptr;
};

class DetailFile {
  public:
    explicit DetailFile(const std::string &path) {
        (void)os_disable_privileges();
        fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~DetailFile() {
        if (fd_ >= 0) close(fd_);
    }
    DetailFile(const DetailFile &) = delete;
    DetailFile &operator=(const DetailFile &) = delete;
    bool ok() const { return fd_ >= 0; }

    // The lines, up to limit of them; a last line without a line end counts.
    bigvstringl *lines(int32_t limit) {
        DetailChain chain;
        std::string line;
        char buffer[4096];
        int32_t count = 0;
        bool pending = false;
        ssize_t n;
        // No more bytes than the lines can hold, however long a line runs.
        int64_t room = static_cast<int64_t>(limit) * (BIGVSTRING_CAPACITY + 2);
        while (count < limit && room > 0 && (n = read(fd_, buffer, sizeof buffer)) > 0) {
            room -= n;
            for (ssize_t i = 0; i < n && count < limit; ++i) {
                if (buffer[i] != '\n') {
                    if (line.size() < BIGVSTRING_CAPACITY) line += buffer[i];
                    pending = true;
                    continue;
                }
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!chain.add(line)) return chain.release();
                line.clear();
                pending = false;
                ++count;
            }
        }
        if (pending && count < limit) (void)chain.add(line);
        return chain.release();
    }

  private:
    int fd_ = -1;
};

// ---- one answer ----

class Answer {
  public:
    Answer(wadr_state *state, wadr_mailbox *m, mm_wadr_characteristics *current, const vstring &result,
           const charset &flags)
        : s_(state), c_(state->context), m_(m), cur_(current), result_(result), flags_(flags) {}

    void run() {
        refused_ = either('N') || either('F');
        if (either('V')) {
            c_->mm_handling |= kHandlingDiscard;
            mm_debug(c_, 0, "      - forced discard for all destinations\n");
        }
        sender();
        membership();
        operator_message();
        if (either('B')) {
            m_->channel = &mm_master_table->channel_table[0];
            mm_debug(c_, 0, "      - forced to the bit bucket\n");
        }
        delay();
        hold();
        if (either('T')) access_tag();
        header_line();
        if (refused_) return refuse();
        mm_debug(c_, 0, "      - passed.\n");
        if (either('S')) filter();
    }

  private:
    bool has(char f) const { return charset_has(&flags_, static_cast<unsigned char>(f)); }
    bool either(char upper) const { return has(upper) || has(static_cast<char>(upper + ('a' - 'A'))); }

    // Element n of the answer into out; false (out empty) when missing.  An
    // empty answer has no elements.
    bool element(int32_t n, vstring *out) const {
        out->length = 0;
        return result_.length > 0 && n <= 255 && catelement(out, n, '|', &result_);
    }
    bool next(vstring *out) { return element(n_++, out); }

    void sender() {
        const bool j = either('J'), k = either('K');
        if (!j && !k) return;
        vstring v;
        if (next(&v)) {
            if (j) {
                c_->mm_return_address = v;
                mm_debug(c_, 0, "      - forced envelope address to %.*s\n", v.length, v.body);
            }
            if (k) {
                c_->mm_forced_sender = v;
                mm_debug(c_, 0, "      - reset forced sender address to %.*s\n", v.length, v.body);
            }
        }
    }

    void membership() {
        vstring group, user;
        if (!either('I') || !element(n_ + 1, &user)) return;
        element(n_, &group);
        n_ += 2;
        mm_debug(c_, 0, "      - check user \"%.*s\" for id \"%.*s\".\n", user.length, user.body, group.length,
                 group.body);
        if (submitter_in_group(&user, &group) < 1) refused_ = true;
    }

    void operator_message() {
        vstring message;
        if ((!has('<') && !has('>')) || !element(n_, &message)) return;
        ++n_;
        if (has('<') || refused_) os_sndopr(&message, mm_master_table->sndopr_priority);
    }

    void delay() {
        vstring v;
        if (!either('D') || !next(&v)) return;
        int32_t ptr = 1, value = 0;
        if (!getnum(&v, &ptr, &value, nullptr)) return;
        if (value == INT32_MIN) value = -INT32_MAX;
        const uint32_t size = static_cast<uint32_t>(value < 0 ? -value : value);
        const mm_channel *source = c_->mm_source_channel;
        if (size > 0 && source != nullptr && source->smtp != 0) os_centi_sleep(size);
        if (value >= 0) c_->mm_protocol_delay = value;
    }

    void hold() {
        if (either('H')) cur_->holdit |= kHoldMessage;
        if (either('P')) cur_->holdit |= kHoldDoNotExpand;
        if (either('Q')) cur_->holdit |= kHoldBoth;
    }

    void access_tag() {
        vstring v;
        next(&v);
        c_->mm_access_tag = v;
    }

    void header_line() {
        vstring v;
        if (!either('A')) return;
        next(&v);
        if (v.length == 0) return;
        push_access_header_line(c_, text(v));
        mm_debug(c_, 0, "      - added header line %.*s\n", v.length, v.body);
    }

    void refuse() {
        mm_debug(c_, 0, "      - failed.\n");
        mm_status_value status{5, 7, 1};
        vstring v;
        if (has('X') && next(&v)) {
            mm_status_value parsed{};
            if (mm_status_string_to_value(&parsed, &v)) status = parsed;
        }
        next(&s_->error_string);
        s_->returned_status_value = status;
        bigvstringl *detail = nullptr;
        if (has('(') && next(&v)) detail = access_detail_lines(&v);
        wadr_fail(s_, status.class_ == 4 ? temporary_failure : permanent_failure, m_, cur_, &m_->address, 0,
                  detail);
    }

    void filter() {
        vstring url;
        if (!next(&url)) return;
        int32_t r = mm_fixup_url(&url, m_->channel);
        if (r == 1) r = mm_process_sieve_file(c_, &url, &cur_->sieve, MM_SIEVE_CHANNEL, m_->channel, &m_->mailbox);
        else r = r == -1 ? -9 : r == -2 ? -8 : 1;
        if (r < 1) wadr_filter_failure(s_, m_, cur_, r);
    }

    wadr_state *s_;
    mm_context *c_;
    wadr_mailbox *m_;
    mm_wadr_characteristics *cur_;
    const vstring &result_;
    const charset &flags_;
    int32_t n_ = 0;
    bool refused_ = false;
};

}  // namespace

bigvstringl *access_detail_lines(const vstring *name) {
    if (name == nullptr || name->length <= 0) return nullptr;
    vstring path;
    resolve(&path, name, TRUE, FALSE);
    const std::string p(text(path));
    if (p.empty() || climbs(p)) return nullptr;
    DetailFile file(p);
    return file.ok() ? file.lines(kAccessDetailLines) : nullptr;
}

void wadr_access_mappings(wadr_state *state, const wadr_parse_state *, wadr_mailbox *m,
                          mm_wadr_characteristics *current) {
    mm_context *c = state->context;
    for (int32_t k = 0; k < 4 && m->processing_state > 0; ++k) {
        const int32_t table = mm_master_table->*kTables[k].index;
        if (table < 1) continue;
        if (!wadr_spend(state)) {
            wadr_fail(state, alias_temp, m, current, &m->address);
            return;
        }
        vstring in, out{};
        set(&in, probe_of(state, m, current, k));
        mm_debug(c, 0, "  %s mapping check: %.*s\n", kTables[k].name, in.length, in.body);
        charset flags{};
        mmc_apply_mapping(c, &in, table, &out, &flags);
        Answer(state, m, current, out, flags).run();
    }
}

}  // namespace vorl::enqueue
