// mm_wadr_fail.cc - the common failure path of a recipient's mailboxes,
// the lookup budget of a recipient, and the debug prefix of the expansion.
//
// A failure is given as a recipient error code: its text, reply value and
// status go into the call state.  When the context adds envelope
// recipients and the site asks for it (mm_wadr_picky bit 2, a temporary
// failure under bit 4, or a failure that always takes this path) a
// temporary failure defers the mailbox for reprocessing and any other
// becomes a notification entry for the sender; otherwise the error stays
// in the call state for the recipient's reply.
//
// Every alias lookup, inline directory lookup, forward probe and access
// probe of one recipient counts against one budget; once it is spent the
// mailbox at hand fails with "temporary error returned by alias expansion"
// and the expansion stops.
//
// Interface (enqueue/wadr_internal.h): wadr_fail, wadr_spend; (enqueue/
// wadr_machine_internal.h): wadr_budget_spent, alias_level_indent,
// wadr_debug, the text helpers and the test hooks.
// Diagnostics: "  Deferring address %.*s for reprocessing" and "  Recording
// failure notification for %.*s" at the context's debug level above 1.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "enqueue/context_internal.h"
#include "enqueue/wadr_machine_internal.h"
#include "util/caseless.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/notary.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

std::atomic<int64_t> g_budget{0};
std::atomic<int64_t> g_last_lookups{0};

int64_t budget() {
    const int64_t b = g_budget.load();
    return b > 0 ? b : kWadrLookupBudget;
}

}  // namespace

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

bool same_nocase(std::string_view a, std::string_view b) { return vorl::util::caseless_equal(a, b); }

bool contains_nocase(std::string_view text, std::string_view what) {
    if (what.empty()) return false;
    if (what.size() > text.size()) return false;
    for (size_t i = 0; i + what.size() <= text.size(); ++i)
        if (same_nocase(text.substr(i, what.size()), what)) return true;
    return false;
}

void set_text(vstring *v, std::string_view text) {
    initstring(v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &ch : out) ch = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(ch)]);
    return out;
}

void set_rfc822(shortalfa type) {
    memset(type, ' ', sizeof(shortalfa));
    memcpy(type, "rfc822", 6);
}

std::string alias_level_indent(int32_t level) {
    return std::string(static_cast<size_t>(std::clamp<int32_t>(level, 0, 252)) * 2, ' ');
}

void wadr_debug(const mm_context *context, int32_t above, const char *fmt, ...) {
    if (context == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    mm_vdebug(context, above, fmt, ap);
    va_end(ap);
}

void wadr_fail(wadr_state *state, error_types code, wadr_mailbox *m, const mm_wadr_characteristics *current,
               const vstring *address, int32_t return_flag, bigvstringl *detail, bool force) {
    if (state == nullptr || m == nullptr) {
        dispose_bigvstringl_list(&detail);
        return;
    }
    mm_context *c = state->context;
    convert_error(code, &state->error_status_comment, &state->error_value, state);
    state->error_type = code;
    m->processing_state = kWadrHandled;
    const int32_t picky = c != nullptr ? c->mm_wadr_picky : 0;
    const bool temporary = state->error_status_value.class_ == 4;
    if (c == nullptr || c->mm_add_envelope == 0 ||
        !(force || (picky & kPickyNotify) != 0 || (temporary && (picky & kPickyTemporaryBad) != 0))) {
        dispose_bigvstringl_list(&detail);
        return;
    }
    static const vstring empty{};
    const vstring &adr = address != nullptr ? *address : empty;
    if (temporary) {
        dispose_bigvstringl_list(&detail);
        m->processing_state = (picky & kPickyTemporaryBad) != 0 ? kWadrDeferredBad : kWadrDeferredGood;
        const int32_t reprocess = mm_master_table != nullptr ? mm_master_table->reprocess_channel_index : 0;
        m->channel = channel_index_to_ptr(reprocess);
        if (m->channel != nullptr) m->localbehavior = m->channel->localbehavior;
        else m->processing_state = kWadrHandled;  // nowhere to defer it to
        wadr_debug(c, 1, "%s  Deferring address %.*s for reprocessing\n", alias_level_indent(state->alias_level).c_str(),
                   adr.length, adr.body);
        return;
    }
    wadr_debug(c, 1, "%s  Recording failure notification for %.*s\n", alias_level_indent(state->alias_level).c_str(),
               adr.length, adr.body);
    vstring from{};
    shortalfa orig_type;
    memset(orig_type, ' ', sizeof orig_type);
    const vstring *orig = &empty;
    if (current != nullptr) {
        copyvstring(&from, &current->envelope_from);
        memcpy(orig_type, current->orig_adr_type, sizeof orig_type);
        orig = &current->original_address;
    }
    shortalfa type;
    set_rfc822(type);
    state->error_value = mmc_wnadr(c, &from, orig_type, orig, type, &adr, mm_action_failed, return_flag,
                                   &state->error_status_value, &state->error_status_comment, &state->error_blank,
                                   &state->error_blank, detail, nullptr, nullptr);
}

bool wadr_spend(wadr_state *state) {
    if (state == nullptr) return false;
    if (state->lookups >= budget()) {
        state->lookups = budget() + 1;  // marks the budget as spent
        return false;
    }
    ++state->lookups;
    return true;
}

bool wadr_budget_over(const wadr_state *state) { return state != nullptr && state->lookups > budget(); }

void wadr_budget_spent(wadr_machine &w, mailbox_frame &f) {
    wadr_debug(w.context(), 0, "%sLookup budget of this recipient spent; giving up the expansion\n",
               alias_level_indent(w.state()->alias_level).c_str());
    wadr_fail(w.state(), alias_temp, &f.m, &f.current, &f.m.address);
    w.mark_spent();
}

int64_t wadr_last_lookups() { return g_last_lookups.load(); }
void wadr_set_lookup_budget(int64_t b) { g_budget.store(b); }
void wadr_note_lookups(int64_t lookups) { g_last_lookups.store(lookups); }

}  // namespace vorl::enqueue
