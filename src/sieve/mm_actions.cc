// mm_actions.cc - the filter actions: each records itself in the results
// record of the filter being evaluated, where the enqueue engine reads it
// after the evaluation; and the clearing and freeing of results records.
//
// Interface (mm_functions.h): mm_fn_keep, mm_fn_discard, mm_fn_fileinto,
// mm_fn_redirect, mm_fn_reject, mm_fn_vacation, mm_fn_monitor, mm_fn_hold,
// mm_fn_bitbucket, reached through mm_eval_function once the argument
// count and the contexts are checked; mm_clear_eval_results and
// mm_dispose_eval_results.  Results records are taken with calloc and
// given back with free.
//
// Handling bits: discard 0x1, reject 0x2, vacation 0x4, keep 0x8, fileinto
// 0x10, redirect 0x20, monitor 0x100, hold 0x200, bitbucket 0x800.  A
// reject excludes keep, fileinto, redirect, vacation and another reject in
// either order, and allows discard, monitor, hold and bitbucket; a second
// vacation is refused; everything else may repeat.  The lists (fileinto
// folders, redirect addresses, monitor targets, vacation addresses) run
// newest first.  Counts are raised before the argument is evaluated, so a
// failing argument still counts.  A folder, an address or a monitor target
// names where the message goes and is never cut: one longer than a node
// holds (252 characters) fails the call.  The rejection text and the
// vacation subject are cut at 252.  fileinto, redirect, reject and monitor
// give their (first) argument's string as value, vacation an empty
// string; keep, discard, hold and bitbucket leave the slot as it came.
//
// Diagnostics (into the reason, result 0): "Keep cannot be combined with
// reject", "Fileinto cannot be combined with reject", "Fileinto not
// allowed in this type of filter", "Too many fileintos specified",
// "Argument to fileinto must be a string", "Argument to fileinto is too
// long", "Redirect cannot be combined with reject", "Too many redirects
// specified", "Argument to redirect must be a string", "Argument to
// redirect is too long", "Reject cannot be combined with anything but
// discard", "Argument to reject must be a string", "Argument to monitor
// must be a string", "Argument to monitor is too long", "Vacation cannot be
// combined with reject", "Cannot have more than one vacation at a time",
// "Multiple :days arguments given to vacation", ":days argument to
// vacation must be an integer", "Multiple :subject arguments given to
// vacation", ":subject argument to vacation must be a string", "Multiple
// :addresses arguments given to vacation", ":addresses argument to
// vacation must be a string or list", ":addresses argument to vacation is
// too long", "Unknown tag %v given to vacation", "Too few arguments given
// to vacation", "Text argument to vacation must be a string", "Internal
// expression error: out of memory"; an argument's own failure text.
#include <cstdlib>
#include <string>
#include <string_view>

#include "sieve/mm_functions.h"
#include "sieve/sy_internal.h"
#include "vorl/config/master.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

// What the option file gives when no configuration is loaded.
constexpr int32_t kDefaultMaxRedirects = 32;
constexpr int32_t kDefaultMaxFileintos = 10;
constexpr int32_t kDefaultDays = 7;
constexpr int32_t kMaxDays = 30;
// Piece attributes of a vacation text: plain text, or a whole MIME entity.
constexpr char kTextAttr = 3;
constexpr char kMimeAttr = 4;
// The handling bits a reject tolerates beside it.
constexpr int32_t kRejectCompanions =
    MM_HANDLING_DISCARD | MM_HANDLING_MONITOR | MM_HANDLING_HOLD | MM_HANDLING_BITBUCKET;

int32_t max_redirects() {
    return mm_master_table != nullptr ? mm_master_table->max_redirectops : kDefaultMaxRedirects;
}
int32_t max_fileintos() {
    return mm_master_table != nullptr ? mm_master_table->max_fileintoops : kDefaultMaxFileintos;
}

// The text of one piece or list element.
std::string_view piece(const bigvstringl *p) {
    return {p->val.body, static_cast<size_t>(p->val.length > 0 ? p->val.length : 0)};
}

// The pieces of a chain joined into out, cut at 252.
void join_cut(const bigvstringl *p, vstring *out) {
    out->length = 0;
    for (; p != nullptr && out->length < VSTRING_CAPACITY; p = p->link)
        if (p->val.length > 0) catnchar(out, p->val.body, p->val.length);
    out->body[out->length] = '\0';
}

// A new node holding text in front of *list; false when the heap gives none.
bool push_front(vstringl **list, const vstring &text) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return false;
    node->link = *list;
    node->prev = nullptr;
    node->index = nullptr;
    copyvstring(&node->val, &text);
    *list = node;
    return true;
}

// Ends a call that had evaluated into its value: the value is released.
int32_t fail_released(mm_call &call, const char *text) {
    sy_dispose_value(call.result);
    sy_set_integer(call.result, 0);
    return call.fail(text);
}

int32_t out_of_memory(mm_call &call) { return fail_released(call, "Internal expression error: out of memory"); }

// Evaluates argument 1 into the call's value, which must be a string that
// names a destination (not longer than a node holds); its text goes in
// front of *list.
int32_t record_destination(mm_call &call, vstringl **list, const char *not_string, const char *too_long) {
    if (!call.eval(1, call.result)) return 0;
    if (call.result->tvalue != sy_string_type) return fail_released(call, not_string);
    if (sy_chain_length(call.result->un.svalue) > VSTRING_CAPACITY) return fail_released(call, too_long);
    vstring text;
    join_cut(call.result->un.svalue, &text);
    if (!push_front(list, text)) return out_of_memory(call);
    return 1;
}

// ---- vacation ----

// A vacation in the making: where it stands among the call's arguments.
struct Vacation {
    mm_call &call;
    mm_vacation &notice;
    int32_t k = 1; // the argument being read

    // Moves past a tag or a tag's value; the next argument must exist.
    bool advance() {
        ++k;
        if (k <= call.argc) return true;
        call.fail("Too few arguments given to vacation");
        return false;
    }
    // Evaluates argument k into v (released by the caller).
    bool value(sy_value *v) { return call.eval(k, v); }

    bool days() {
        if (notice.days != kDefaultDays) return call.fail("Multiple :days arguments given to vacation") != 0;
        if (!advance()) return false;
        sy_value v;
        sy_set_integer(&v, 0);
        if (!value(&v)) return false;
        if (v.tvalue != sy_integer_type) {
            sy_dispose_value(&v);
            return call.fail(":days argument to vacation must be an integer") != 0;
        }
        int32_t n = v.un.nvalue;
        notice.days = n <= 0 ? 1 : n > kMaxDays ? kMaxDays : n;
        return true;
    }

    bool subject() {
        if (notice.stext.length > 0) return call.fail("Multiple :subject arguments given to vacation") != 0;
        if (!advance()) return false;
        sy_value v;
        sy_set_integer(&v, 0);
        if (!value(&v)) return false;
        bool ok = v.tvalue == sy_string_type;
        if (ok) join_cut(v.un.svalue, &notice.stext);
        sy_dispose_value(&v);
        return ok || call.fail(":subject argument to vacation must be a string") != 0;
    }

    // One address of :addresses in front of the list; an address is never cut.
    bool address(std::string_view text) {
        if (text.size() > VSTRING_CAPACITY) return call.fail(":addresses argument to vacation is too long") != 0;
        vstring node_text;
        initstring(&node_text, text.data(), static_cast<int32_t>(text.size()));
        if (!push_front(&notice.addresses, node_text))
            return call.fail("Internal expression error: out of memory") != 0;
        return true;
    }

    bool addresses() {
        if (notice.addresses != nullptr) return call.fail("Multiple :addresses arguments given to vacation") != 0;
        if (!advance()) return false;
        sy_value v;
        sy_set_integer(&v, 0);
        if (!value(&v)) return false;
        bool ok = true;
        if (v.tvalue == sy_string_type) {
            std::string joined;
            for (const bigvstringl *p = v.un.svalue; p != nullptr; p = p->link) joined.append(piece(p));
            ok = address(joined);
        } else if (v.tvalue == sy_list_type) {
            for (const bigvstringl *e = v.un.lvalue; e != nullptr && ok; e = e->link) ok = address(piece(e));
        } else {
            ok = call.fail(":addresses argument to vacation must be a string or list") != 0;
        }
        sy_dispose_value(&v);
        return ok;
    }

    // The tags from the first argument on; false when one fails.
    bool tags() {
        vstring name;
        while (k <= call.argc && call.tag(k, &name)) {
            std::string_view tag(name.body, static_cast<size_t>(name.length));
            bool ok;
            if (tag == "days") ok = days();
            else if (tag == "mime") ok = (notice.mime = TRUE, true);
            else if (tag == "subject") ok = subject();
            else if (tag == "addresses") ok = addresses();
            else return call.fail_format("Unknown tag %v given to vacation", &name) != 0;
            if (!ok || !advance()) return false;
        }
        return true;
    }

    // The notice text: argument k, a string whose pieces move into atext.
    int32_t text() {
        if (!call.eval(k, call.result)) return 0;
        if (call.result->tvalue != sy_string_type)
            return fail_released(call, "Text argument to vacation must be a string");
        char attr = notice.mime ? kMimeAttr : kTextAttr;
        for (bigvstringl *p = call.result->un.svalue; p != nullptr; p = p->link) sy_set_node_attr(p, attr);
        notice.atext = call.result->un.svalue;
        call.result->un.svalue = nullptr;
        sy_set_string(call.result, "");
        return 1;
    }
};

}  // namespace

int32_t mm_fn_discard(mm_call &call) {
    call.results()->handling |= MM_HANDLING_DISCARD;
    return call.done();
}

int32_t mm_fn_bitbucket(mm_call &call) {
    call.results()->handling |= MM_HANDLING_BITBUCKET;
    return call.done();
}

int32_t mm_fn_hold(mm_call &call) {
    call.results()->handling |= MM_HANDLING_HOLD;
    return call.done();
}

int32_t mm_fn_keep(mm_call &call) {
    mm_expression_eval_results *r = call.results();
    if ((r->handling & MM_HANDLING_REJECT) != 0) return call.fail("Keep cannot be combined with reject");
    r->handling |= MM_HANDLING_KEEP;
    return call.done();
}

int32_t mm_fn_fileinto(mm_call &call) {
    mm_expression_eval_results *r = call.results();
    if ((r->handling & MM_HANDLING_REJECT) != 0) return call.fail("Fileinto cannot be combined with reject");
    if (!call.context->econtext->fileintook) return call.fail("Fileinto not allowed in this type of filter");
    if (r->fileintocount > max_fileintos()) return call.fail("Too many fileintos specified");
    ++r->fileintocount;
    if (record_destination(call, &r->fileintolist, "Argument to fileinto must be a string",
                           "Argument to fileinto is too long") == 0)
        return 0;
    r->handling |= MM_HANDLING_FILEINTO;
    return call.done();
}

int32_t mm_fn_redirect(mm_call &call) {
    mm_expression_eval_results *r = call.results();
    if ((r->handling & MM_HANDLING_REJECT) != 0) return call.fail("Redirect cannot be combined with reject");
    if (r->redirectcount > max_redirects()) return call.fail("Too many redirects specified");
    ++r->redirectcount;
    if (record_destination(call, &r->redirectlist, "Argument to redirect must be a string",
                           "Argument to redirect is too long") == 0)
        return 0;
    r->handling |= MM_HANDLING_REDIRECT;
    return call.done();
}

int32_t mm_fn_monitor(mm_call &call) {
    mm_expression_eval_results *r = call.results();
    ++r->monitorcount;
    // A second argument is accepted and never evaluated.
    if (record_destination(call, &r->monitorlist, "Argument to monitor must be a string",
                           "Argument to monitor is too long") == 0)
        return 0;
    r->handling |= MM_HANDLING_MONITOR;
    return call.done();
}

int32_t mm_fn_reject(mm_call &call) {
    mm_expression_eval_results *r = call.results();
    if ((r->handling & ~kRejectCompanions) != 0)
        return call.fail("Reject cannot be combined with anything but discard");
    if (!call.eval(1, call.result)) return 0;
    if (call.result->tvalue != sy_string_type) return fail_released(call, "Argument to reject must be a string");
    join_cut(call.result->un.svalue, &r->reject);
    r->handling |= MM_HANDLING_REJECT;
    return call.done();
}

int32_t mm_fn_vacation(mm_call &call) {
    mm_expression_eval_results *r = call.results();
    if ((r->handling & MM_HANDLING_REJECT) != 0) return call.fail("Vacation cannot be combined with reject");
    if ((r->handling & MM_HANDLING_VACATION) != 0) return call.fail("Cannot have more than one vacation at a time");
    mm_vacation &notice = r->vacation;
    notice.stext.length = 0;
    notice.stext.body[0] = '\0';
    notice.days = kDefaultDays;
    // The mime flag belongs to this notice too: a :mime of an earlier
    // evaluation must not mark this text as a MIME entity.
    notice.mime = FALSE;
    dispose_bigvstringl_list(&notice.atext);
    dispose_vstringl_list(&notice.addresses);
    Vacation v{call, notice};
    if (!v.tags()) return 0;
    if (v.text() == 0) return 0;
    r->handling |= MM_HANDLING_VACATION;
    return call.done();
}

void mm_clear_eval_results(mm_expression_eval_results *results) {
    if (results == nullptr) return;
    results->handling = 0;
    results->redirectcount = 0;
    results->fileintocount = 0;
    results->monitorcount = 0;
    dispose_vstringl_list(&results->redirectlist);
    dispose_vstringl_list(&results->fileintolist);
    dispose_vstringl_list(&results->monitorlist);
    dispose_bigvstringl_list(&results->vacation.atext);
    dispose_vstringl_list(&results->vacation.addresses);
}

void mm_dispose_eval_results(mm_expression_eval_results **results) {
    if (results == nullptr || *results == nullptr) return;
    mm_clear_eval_results(*results);
    std::free(*results);
    *results = nullptr;
}

}  // namespace vorl::sieve
