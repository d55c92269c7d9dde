// mm_tests.cc - the filter tests on the message of a submission context:
// address, envelope, header (and its value form), exists, body and
// bodycontains.
//
// Interface (mm_functions.h): mm_fn_address, mm_fn_envelope,
// mm_fn_header, mm_fn_exists, mm_fn_body, mm_fn_bodycontains.  The
// dispatcher has checked the argument count and the contexts and written
// the "Parsing sieve ..." line before a routine runs.
//
// Tags come first, in any order: :localpart, :domain, :all (address and
// envelope), :is, :contains, :matches, and :comparator with a name,
// "i;octet" or "i;ascii-casemap" (folded to lower case except for
// header).  Defaults: all parts, :is (body: :contains), the ASCII
// comparator.  A string argument is one item, its pieces joined (at most
// 8192 characters); a list is one item per element.  The header lines of
// a name come from the current header store; the catch-all types take the
// lines that begin with the blank-compressed name and a colon, and their
// value is what follows the colon.  Return-path also stands for the
// envelope return address.  The body tests search the body chunks for the
// keys as words and give the number of the first key found, or 0.
//
// Diagnostics (into the reason, result 0): the multiple-tag, too-few,
// too-many, bad-comparator and bad-tag texts of each test, "Comparator
// argument must be a string", the field and contents texts, "Field
// argument to envelope must be From or To", "Only :contains match
// supported for body", "Insufficient memory for body contains
// operation", "Insufficient memory for body operation", "Insufficient
// memory for bodycontains operation".  Debug lines at level above 1:
// "Executing sieve <test> test command:", "  test passed" or "  test
// failed", "  not performing test, envelope "<part>" not available",
// "  checking for: <name>", "  adding to list: <key>".
#include <cstring>
#include <string_view>

#include "sieve/mm_functions.h"
#include "sieve/mm_match.h"
#include "sieve/sy_internal.h"
#include "vorl/sieve/body_search.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

// The failure texts of one test that reads tags; null where the test has
// no such failure.
struct TestTexts {
    const char *parts;
    const char *match;
    const char *comparator;
    const char *too_few;
    const char *bad_comparator;
    const char *bad_tag;
    const char *too_many;
    const char *field;
    const char *contents;
    const char *executing;
    int32_t after_tag;   // arguments that must follow each tag
    bool fold_comparator; // the comparator name is folded before it is compared
    int32_t default_match;
};

constexpr TestTexts kAddress = {"Multiple address parts arguments given to address",
                                "Multiple match arguments given to address",
                                "Multiple comparator arguments given to address",
                                "Too few arguments given to address",
                                "Unknown comparator %v given to address",
                                "Unknown tag %v given to address",
                                nullptr,
                                "Field argument to address must be string or list",
                                "Contents argument to address must be string or list",
                                "Executing sieve address test command:",
                                2,
                                true,
                                match_is};
constexpr TestTexts kEnvelope = {"Multiple address parts arguments given to envelope",
                                 "Multiple match arguments given to envelope",
                                 "Multiple comparator arguments given to envelope",
                                 "Too few arguments given to envelope",
                                 "Unknown comparator %v given to envelope",
                                 "Unknown tag %v given to envelope",
                                 nullptr,
                                 "Field argument to envelope must be string or list",
                                 "Contents argument to envelope must be string or list",
                                 "Executing sieve envelope test command:",
                                 2,
                                 true,
                                 match_is};
constexpr TestTexts kHeader = {nullptr,
                               "Multiple match arguments given to header",
                               "Multiple comparator arguments given to header",
                               "Too few arguments given to header",
                               "Unknown comparator %v given to header",
                               "Unknown tag %v given to header",
                               "Too many arguments given to header",
                               "Field argument to header must be string or list",
                               "Contents argument to header must be string or list",
                               "Executing sieve header test command:",
                               2,
                               false,
                               match_is};
constexpr TestTexts kBody = {nullptr,
                             "Multiple match arguments given to body",
                             "Multiple comparator arguments given to body",
                             "Too few arguments given to body",
                             "Unknown comparator %v given to body",
                             "Unknown tag %v given to body",
                             "Too many arguments given to body",
                             nullptr,
                             "Content argument to body must be string or list",
                             "Executing sieve body test command:",
                             1,
                             true,
                             match_contains};

inline int32_t length_of(const bigvstring &s) {
    return s.length < 0 ? 0 : (s.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : s.length);
}
inline std::string_view view(const vstring &s) { return {s.body, static_cast<size_t>(s.length)}; }

bool same_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        const unsigned char x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
        if (convert_to_lowercase[x] != convert_to_lowercase[y]) return false;
    }
    return true;
}

// The items of one evaluated argument: a string as one node holding its
// joined text, a list as its element nodes.
class Items {
  public:
    Items() { sy_set_integer(&value_, 0); }
    ~Items() {
        sy_dispose_value(&value_);
        dispose_bigvstringl_list(&joined_);
    }
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;

    // 1 loaded, 0 the evaluation failed (its text is in the reason), -1
    // the value is neither a string nor a list.
    int32_t load(mm_call &call, int32_t k) {
        if (!call.eval(k, &value_)) return 0;
        if (value_.tvalue == sy_list_type) return 1;
        if (value_.tvalue != sy_string_type) return -1;
        new_bigvstringl_cache(&joined_);
        if (joined_ == nullptr) return -1;
        joined_->link = nullptr;
        joined_->prev = nullptr;
        joined_->index = nullptr;
        joined_->val.length = 0;
        joined_->val.body[0] = '\0';
        for (const bigvstringl *p = value_.un.svalue; p != nullptr; p = p->link) {
            const int32_t have = joined_->val.length;
            int32_t n = length_of(p->val);
            if (n > BIGVSTRING_CAPACITY - have) n = BIGVSTRING_CAPACITY - have;
            if (n <= 0) break;
            std::memcpy(joined_->val.body + have, p->val.body, static_cast<size_t>(n));
            joined_->val.length = have + n;
        }
        joined_->val.body[joined_->val.length] = '\0';
        return 1;
    }
    const bigvstringl *head() const { return joined_ != nullptr ? joined_ : value_.un.lvalue; }
    bool is_list() const { return value_.tvalue == sy_list_type; }

  private:
    sy_value value_;
    bigvstringl *joined_ = nullptr;
};

// Loads argument k into items; a value of the wrong type fails with text.
int32_t load_items(mm_call &call, int32_t k, Items &items, const char *text) {
    const int32_t r = items.load(call, k);
    if (r == 0) return 0;
    if (r < 0) return call.fail(text);
    return 1;
}

// The comparator argument k: 1 or 2 in *comparator, else a failure.
int32_t read_comparator(mm_call &call, const TestTexts &t, int32_t k, int32_t *comparator) {
    sy_value v;
    sy_set_integer(&v, 0);
    if (!call.eval(k, &v)) {
        sy_dispose_value(&v);
        return 0;
    }
    if (v.tvalue != sy_string_type) {
        sy_dispose_value(&v);
        return call.fail("Comparator argument must be a string");
    }
    vstring name;
    name.length = 0;
    name.body[0] = '\0';
    for (const bigvstringl *p = v.un.svalue; p != nullptr; p = p->link) catnchar(&name, p->val.body, length_of(p->val));
    sy_dispose_value(&v);
    if (t.fold_comparator)
        for (int32_t i = 0; i < name.length; ++i)
            name.body[i] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(name.body[i])]);
    if (view(name) == "i;octet") {
        *comparator = sy_octet_comparator;
    } else if (view(name) == "i;ascii-casemap") {
        *comparator = sy_ascii_comparator;
    } else {
        return call.fail_format(t.bad_comparator, &name);
    }
    return 1;
}

// Reads the tags from argument 1 into the state; *next becomes the first
// argument after them.  Unset fields take their defaults.
int32_t read_tags(mm_call &call, const TestTexts &t, LOC_mm_eval_function &s, int32_t *next) {
    int32_t k = 1;
    vstring name;
    while (call.tag(k, &name)) {
        const std::string_view tag = view(name);
        if (t.parts != nullptr && (tag == "localpart" || tag == "domain" || tag == "all")) {
            if (s.parts != 0) return call.fail(t.parts);
            s.parts = tag == "localpart" ? AP_PART_LOCAL
                      : tag == "domain"  ? AP_PART_DOMAIN
                                         : AP_PART_LOCAL | AP_PART_DOMAIN;
        } else if (tag == "contains" || tag == "is" || tag == "matches") {
            if (s.match != match_unspecified) return call.fail(t.match);
            s.match = tag == "contains" ? match_contains : tag == "is" ? match_is : match_matches;
        } else if (tag == "comparator") {
            if (s.comparator != sy_unspecified_comparator) return call.fail(t.comparator);
            // the name, and for the tests with fields one more argument
            if (call.argc < k + (t.after_tag == 1 ? 1 : 2)) return call.fail(t.too_few);
            ++k;
            if (read_comparator(call, t, k, &s.comparator) == 0) return 0;
        } else {
            return call.fail_format(t.bad_tag, &name);
        }
        ++k;
        if (call.argc - k + 1 < t.after_tag) return call.fail(t.too_few);
    }
    if (t.too_many != nullptr && call.argc - k + 1 > t.after_tag) return call.fail(t.too_many);
    if (s.parts == 0) s.parts = AP_PART_LOCAL | AP_PART_DOMAIN;
    if (s.match == match_unspecified) s.match = t.default_match;
    if (s.comparator == sy_unspecified_comparator) s.comparator = sy_ascii_comparator;
    *next = k;
    return 1;
}

// The state of a test on the call's message.
LOC_mm_eval_function new_state(mm_call &call) {
    LOC_mm_eval_function s;
    s.freason = call.reason;
    s.mcontext = call.message();
    return s;
}

// Gives the test's integer value and its closing debug line.
int32_t give(mm_call &call, int32_t value, bool closing_line = true) {
    if (closing_line && call.debug() > 1) debug_write_line("  test %s\n", value != 0 ? "passed" : "failed");
    sy_dispose_value(call.result);
    sy_set_integer(call.result, value);
    return call.done();
}

// A vstring held as a value without a chain.
void as_value(const vstring &s, bigvstring *out) { biginitstring(out, s.body, s.length); }

// Applies compare(value, chain) to the value of every line of the name,
// and for Return-path to the envelope return address after them; true at
// the first success.
template <typename Compare>
bool each_value(LOC_mm_eval_function &s, const bigvstringl *name, Compare compare) {
    mm_header_name n;
    mm_prepare_header_name(&n, name->val.body, length_of(name->val));
    he_line_buffer *const *header = mm_current_header(s.mcontext);
    bigvstring scratch;
    for (const he_line_buffer *line = mm_next_line(n, header, nullptr); line != nullptr;
         line = mm_next_line(n, header, line)) {
        s.line_pointer = line;
        if (compare(mm_line_value(n, line, &scratch), line->lover)) return true;
    }
    s.line_pointer = nullptr;
    if (n.type == he_return_path) {
        as_value(s.mcontext->mm_return_address, &scratch);
        if (compare(&scratch, nullptr)) return true;
    }
    return false;
}

// The address and header tests: names, keys, and compare on every value.
template <typename Compare>
int32_t field_test(mm_call &call, const TestTexts &t, bool check_count, Compare compare) {
    LOC_mm_eval_function s = new_state(call);
    if (check_count && call.argc < 2) return call.fail(t.too_few);
    int32_t k = 0;
    if (read_tags(call, t, s, &k) == 0) return 0;
    Items names, keys;
    if (load_items(call, k, names, t.field) == 0) return 0;
    if (load_items(call, k + 1, keys, t.contents) == 0) return 0;
    if (names.head() == nullptr || keys.head() == nullptr) return give(call, 0, false);
    s.v = keys.head();
    if (call.debug() > 1) debug_write_line("%s\n", t.executing);
    bool found = false;
    for (const bigvstringl *name = names.head(); name != nullptr && !found; name = name->link) {
        if (length_of(name->val) == 0) continue;
        found = each_value(s, name, [&](const bigvstring *value, const bigvstringl *chain) {
            return compare(&s, value, chain) != 0;
        });
    }
    return give(call, found ? 1 : 0);
}

// The header call written with its arguments in parentheses: the values
// of the named fields as a list.
int32_t header_values(mm_call &call) {
    sy_value out;
    out.tvalue = sy_list_type;
    out.un.lvalue = nullptr;
    out.un.llength = 0;
    out.un.lattr = ' ';
    mm_context *c = call.message();
    he_line_buffer *const *header = mm_current_header(c);
    for (int32_t k = 1; k <= call.argc; ++k) {
        Items names;
        if (load_items(call, k, names, "Argument to header must be string or list") == 0) {
            sy_dispose_value(&out);
            return 0;
        }
        for (const bigvstringl *name = names.head(); name != nullptr; name = name->link) {
            if (length_of(name->val) == 0) continue;
            mm_header_name n;
            mm_prepare_header_name(&n, name->val.body, length_of(name->val));
            if (n.type == he_return_path) sy_list_append(&out, view(c->mm_return_address));
            bigvstring scratch;
            for (const he_line_buffer *line = mm_next_line(n, header, nullptr); line != nullptr;
                 line = mm_next_line(n, header, line)) {
                const bigvstring *value = mm_line_value(n, line, &scratch);
                sy_list_append(&out, std::string_view(value->body, static_cast<size_t>(length_of(*value))));
            }
        }
    }
    sy_dispose_value(call.result);
    *call.result = out;
    return call.done();
}

// Runs the body search over the current message temporary's chunks.
int32_t search_body(mm_call &call, search_context *ctx) {
    mm_context *c = call.message();
    mm_search_start_chunk_search(ctx, 1);
    int32_t found = mm_search_chunk_list(ctx, c->mm_tmpchunk_first[c->mm_readwhich == 1 ? 1 : 0], 1);
    mm_search_dispose(ctx);
    return give(call, found > 0 ? found : 0);
}

// Adds every item as a word; false when memory ran short.
bool add_words(mm_call &call, search_context *ctx, const Items &items) {
    for (const bigvstringl *key = items.head(); key != nullptr; key = key->link) {
        const int32_t n = length_of(key->val);
        if (call.debug() > 1) debug_write_line("  adding to list: %.*s\n", n, key->val.body);
        if (mm_search_add_word(ctx, reinterpret_cast<const unsigned char *>(key->val.body), n) != 0) return false;
    }
    return true;
}

}  // namespace

int32_t mm_fn_address(mm_call &call) {
    return field_test(call, kAddress, false, [](LOC_mm_eval_function *s, const bigvstring *v, const bigvstringl *ch) {
        return process_address_(s, v, ch);
    });
}

int32_t mm_fn_header(mm_call &call) {
    if (call.fparams != nullptr && call.fparams->list) return header_values(call);
    return field_test(call, kHeader, true, [](LOC_mm_eval_function *s, const bigvstring *v, const bigvstringl *ch) {
        return process_header(s, v, ch);
    });
}

int32_t mm_fn_envelope(mm_call &call) {
    LOC_mm_eval_function s = new_state(call);
    int32_t k = 0;
    if (read_tags(call, kEnvelope, s, &k) == 0) return 0;
    Items parts, keys;
    if (load_items(call, k, parts, kEnvelope.field) == 0) return 0;
    if (load_items(call, k + 1, keys, kEnvelope.contents) == 0) return 0;
    if (parts.head() == nullptr || keys.head() == nullptr) return give(call, 0, false);
    s.v = keys.head();
    const bool debug = call.debug() > 1;
    if (debug) debug_write_line("%s\n", kEnvelope.executing);
    for (const bigvstringl *part = parts.head(); part != nullptr; part = part->link) {
        const std::string_view name(part->val.body, static_cast<size_t>(length_of(part->val)));
        if (name.empty()) continue;
        const vstring *address = nullptr;
        if (same_folded(name, "from")) {
            address = &s.mcontext->mm_return_address;
        } else if (same_folded(name, "to")) {
            address = call.context->envelope_to;
        } else {
            return call.fail("Field argument to envelope must be From or To");
        }
        if (address == nullptr || address->length <= 0) {
            if (debug)
                debug_write_line("  not performing test, envelope \"%.*s\" not available\n",
                                 static_cast<int>(name.size()), name.data());
            continue;
        }
        bigvstring value;
        as_value(*address, &value);
        if (process_address_(&s, &value, nullptr) != 0) return give(call, 1);
    }
    return give(call, 0);
}

int32_t mm_fn_exists(mm_call &call) {
    Items names;
    if (load_items(call, 1, names, "Field argument to exists must be string or list") == 0) return 0;
    const bool debug = call.debug() > 1;
    if (debug) debug_write_line("Executing sieve exists test command:\n");
    he_line_buffer *const *header = mm_current_header(call.message());
    int32_t value = 1;
    for (const bigvstringl *name = names.head(); name != nullptr && value == 1; name = name->link) {
        const int32_t n = length_of(name->val);
        if (debug) debug_write_line("  checking for: %.*s\n", n, name->val.body);
        mm_header_name h;
        mm_prepare_header_name(&h, name->val.body, n);
        if (mm_next_line(h, header, nullptr) == nullptr) value = 0;
    }
    return give(call, value);
}

int32_t mm_fn_body(mm_call &call) {
    LOC_mm_eval_function s = new_state(call);
    int32_t k = 0;
    if (read_tags(call, kBody, s, &k) == 0) return 0;
    if (s.match != match_contains) return call.fail("Only :contains match supported for body");
    search_context *ctx = nullptr;
    if (mm_search_init(&ctx, s.comparator == sy_octet_comparator ? 0 : 2, nullptr, 0) != 0 || ctx == nullptr)
        return call.fail("Insufficient memory for body contains operation");
    Items keys;
    if (load_items(call, k, keys, kBody.contents) == 0) {
        mm_search_dispose(ctx);
        return 0;
    }
    if (call.debug() > 1) debug_write_line("%s\n", kBody.executing);
    if (!add_words(call, ctx, keys)) {
        mm_search_dispose(ctx);
        return call.fail("Insufficient memory for body operation");
    }
    return search_body(call, ctx);
}

int32_t mm_fn_bodycontains(mm_call &call) {
    search_context *ctx = nullptr;
    if (mm_search_init(&ctx, 2, nullptr, 0) != 0 || ctx == nullptr)
        return call.fail("Insufficient memory for body contains operation");
    for (int32_t k = 1; k <= call.argc; ++k) {
        Items keys;
        if (load_items(call, k, keys, "Argument to bodycontains must be string or list") == 0) {
            mm_search_dispose(ctx);
            return 0;
        }
        if (!add_words(call, ctx, keys)) {
            mm_search_dispose(ctx);
            return call.fail("Insufficient memory for bodycontains operation");
        }
    }
    if (call.debug() > 1) debug_write_line("%s\n", kBody.executing);
    return search_body(call, ctx);
}

}  // namespace vorl::sieve
