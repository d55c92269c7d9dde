// mm_from_access.cc - what the from_access mapping's answer does to the
// message being started.
//
// The answer is a text of elements separated by "|" and the set of flags
// its template set.  The flags are taken in a fixed order, and each takes
// the elements it needs from the front, so a template lines its elements
// up in that order:
//   J, K   one element: J the return address, K the forced sender (one
//          element serves both; the counter moves on also when missing);
//   V      discard for all destinations;
//   I      two elements, user and group: a user not in the group makes
//          the answer a refusal (N); moves on only when both are there;
//   <, >   one element to the operator: always for <, for > only when the
//          answer is a refusal;
//   B      every recipient to the discard channel;
//   D      one number: its size in hundredths of a second slept by an
//          SMTP source (os_centi_sleep, which a test can plug), and when
//          not negative the protocol delay;
//   A      one element added as a header line of the message;
//   H, P, Q hold flags (Q also delivery flag 8);
//   T      one element as the access tag (empty when missing);
//   N, F   a refusal: with X (upper case only) one element as the status,
//          then one as the reply text.
// Flags are read in either case except X.  An element is a slice of the
// answer: nothing is read past its end or past the answer's.
//
// The A element comes from a mapping whose probe carries the return
// address as the sender gave it, so it may hold text the sender chose.
// It is added as exactly one header line: CR, LF and NUL in it become
// blanks, so it can never start a header line of its own.
//
// Interface (vorl/enqueue/start.h): mmc_from_access_result.
// Diagnostics: debug lines at the context's level above 0 ("      - ..."
// for each effect, "      - failed." or "      - passed.").
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "enqueue/context_internal.h"
#include "enqueue/start_internal.h"
#include "util/charset.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/start.h"
#include "vorl/header/reader.h"
#include "vorl/os/debug.h"
#include "vorl/os/lookaside.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

void push_access_header_line(mm_context *c, std::string_view text) {
    std::string line(text);
    for (char &ch : line)
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    line += '\n';
    const int32_t w = c->mm_writewhich == 1 ? 1 : 0;
    if (c->mm_in_place[w] == 0) c->mm_in_place[w] = 1;
    he_push_header(&c->mm_push_state, c->mm_message_header[w], line.data(), static_cast<int>(line.size()));
}

}  // namespace vorl::enqueue

namespace {

using vorl::enqueue::mm_debug;

constexpr int32_t kHandlingDiscard = 1;
constexpr int32_t kHoldFlag = 1;
constexpr int32_t kHoldPending = 2;
constexpr int32_t kDeliveryHold = 8;
constexpr char kDefaultRefusal[] = "Initial access check failure";

// The elements of an answer, each a slice of it; an empty answer has none.
class Elements {
  public:
    explicit Elements(std::string_view text) {
        if (text.empty()) return;
        size_t start = 0;
        for (;;) {
            const size_t bar = text.find('|', start);
            parts_.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
            if (bar == std::string_view::npos) break;
            start = bar + 1;
        }
    }
    bool present(size_t n) const { return n < parts_.size(); }
    std::string_view at(size_t n) const { return present(n) ? parts_[n] : std::string_view(); }

  private:
    std::vector<std::string_view> parts_;
};

// The walk over one answer.
class Walk {
  public:
    Walk(mm_context *c, std::string_view text, const charset *flags) : c_(c), e_(text), flags_(flags) {}

    rp_replyval run() {
        refused_ = either('N') || either('F');
        sender();
        if (either('V')) {
            c_->mm_handling |= kHandlingDiscard;
            mm_debug(c_, 0, "      - forced discard for all destinations\n");
        }
        membership();
        operator_message();
        if (either('B')) c_->mm_force_bitbucket = TRUE;
        delay();
        header_line();
        hold();
        if (either('T')) access_tag();
        if (refused_) return refuse();
        mm_debug(c_, 0, "      - passed.\n");
        return RP_OK;
    }

  private:
    bool has(char f) const { return vorl::charset_has(flags_, static_cast<unsigned char>(f)); }
    bool either(char upper) const { return has(upper) || has(static_cast<char>(upper + ('a' - 'A'))); }

    static void set(vstring *v, std::string_view s) {
        initstring(v, s.data(), static_cast<int32_t>(s.size()));
    }

    void sender() {
        const bool j = either('J'), k = either('K');
        if (!j && !k) return;
        if (e_.present(n_)) {
            const std::string_view v = e_.at(n_);
            if (j) {
                set(&c_->mm_return_address, v);
                mm_debug(c_, 0, "      - forced envelope address to %.*s\n", static_cast<int>(v.size()), v.data());
            }
            if (k) {
                set(&c_->mm_forced_sender, v);
                mm_debug(c_, 0, "      - reset forced sender address to %.*s\n", static_cast<int>(v.size()),
                         v.data());
            }
        }
        ++n_;
    }

    void membership() {
        if (!either('I') || !e_.present(n_ + 1)) return;
        vstring user, group;
        set(&user, e_.at(n_));
        set(&group, e_.at(n_ + 1));
        mm_debug(c_, 0, "      - check user \"%.*s\" for id \"%.*s\".\n", user.length, user.body, group.length,
                 group.body);
        if (vorl::enqueue::submitter_in_group(&user, &group) < 1) refused_ = true;
        n_ += 2;
    }

    void operator_message() {
        if ((!has('<') && !has('>')) || !e_.present(n_)) return;
        if (has('<') || (has('>') && refused_)) {
            vstring message;
            set(&message, e_.at(n_));
            os_sndopr(&message, mm_master_table != nullptr ? mm_master_table->sndopr_priority : 0);
        }
        ++n_;
    }

    // A decimal number with an optional sign, or false.
    static bool number(std::string_view s, int64_t *value) {
        size_t i = 0;
        bool negative = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
        if (i == s.size()) return false;
        int64_t v = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
            if (v > INT32_MAX) return false;
        }
        *value = negative ? -v : v;
        return true;
    }

    void delay() {
        if (!either('D') || !e_.present(n_)) return;
        int64_t v = 0;
        if (number(e_.at(n_), &v)) {
            const int64_t size = v < 0 ? -v : v;
            const mm_channel *source = c_->mm_source_channel;
            if (size > 0 && source != nullptr && source->smtp != 0) os_centi_sleep(static_cast<unsigned int>(size));
            if (v >= 0) c_->mm_protocol_delay = static_cast<int32_t>(v);
        }
        ++n_;
    }

    void header_line() {
        if (!either('A') || !e_.present(n_)) return;
        const std::string_view v = e_.at(n_++);
        if (v.empty()) return;
        vorl::enqueue::push_access_header_line(c_, v);
    }

    void hold() {
        if (either('H')) c_->mm_holdit |= kHoldFlag;
        if (either('P')) c_->mm_holdit |= kHoldPending;
        if (either('Q')) {
            c_->mm_holdit |= kHoldPending;
            c_->mm_delivery_flags |= kDeliveryHold;
        }
    }

    void access_tag() {
        if (e_.present(n_)) set(&c_->mm_access_tag, e_.at(n_++));
        else c_->mm_access_tag.length = 0;
    }

    rp_replyval refuse() {
        mm_debug(c_, 0, "      - failed.\n");
        mm_status_value status{5, 7, 1};
        if (has('X')) {
            vstring text;
            set(&text, e_.at(n_));
            if (e_.present(n_)) ++n_;
            mm_status_value parsed{};
            if (mm_status_string_to_value(&parsed, &text)) status = parsed;
        }
        const rp_replyval value = status.class_ == 4 ? RP_AGN : RP_NAUTH;
        const int32_t os_val1 = (status.class_ % 1000) * 1000000 + (status.subject % 1000) * 1000 + status.detail % 1000;
        if (e_.present(n_)) {
            const std::string_view t = e_.at(n_++);
            mmc_wrply(c_, value, t.data(), static_cast<int32_t>(t.size()), os_val1, 0);
        } else {
            mmc_wrply(c_, value, kDefaultRefusal, static_cast<int32_t>(sizeof kDefaultRefusal - 1), os_val1, 0);
        }
        return RP_AOK;
    }

    mm_context *c_;
    Elements e_;
    const charset *flags_;
    size_t n_ = 0;
    bool refused_ = false;
};

}  // namespace

extern "C" rp_replyval mmc_from_access_result(struct mm_context *context, const vstring *result,
                                              const charset *flags) {
    if (context == nullptr) return RP_NO;
    std::string_view text;
    if (result != nullptr && result->length > 0)
        text = std::string_view(result->body, static_cast<size_t>(std::min(result->length, VSTRING_CAPACITY)));
    return Walk(context, text, flags).run();
}
