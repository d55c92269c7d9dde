// mm_conversion_match.cc - finding the conversion entry of a MIME part.
//
// The system table (and, when asked, the personal table first) is walked
// in order; the first entry whose tests all pass wins: IN-TYPE (required),
// IN-SUBTYPE, the parameter and disposition-parameter tests, the
// descriptive fields, the channels, TAG, the part and attachment numbers,
// then the purpose checks (service, relabel, command).  Entry texts are the
// wildcard patterns ("$" quotes, letters folded); the part's values are the
// targets.  A match gives the entry's number, negated when it deletes the
// part; personal entries are offset by 10,000,000.
//
// Interface (vorl/config/conversion_match.h): mm_find_conversion,
// mm_find_display_service; internally conversion_entry and pool_list_text
// (config/conversion_internal.h), shared with the applying code.
//
// Diagnostics (debug output, mm_environment.debug 2 and above): one line
// per entry examined ("Checking CONVERSION entry #%d"), the pattern and
// value of each test before it is made, one line per failed test, and
// "  Entry matched." for the winner.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "config/conversion_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::config {

// Entry numbers start at 1, so 3 is conversion[2] and 10,000,003 is personal_conversion[2]. Zero
// and negative references give null, so the negated number mm_find_conversion returns for a
// deleting entry must have its sign turned before it is looked up here.
const mm_conversion_type *conversion_entry(int32_t reference) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || reference <= 0) return nullptr;
    const bool personal = reference > MM_PERSONAL_CONVERSION_BASE;
    const int32_t k = personal ? reference - MM_PERSONAL_CONVERSION_BASE : reference;
    const mm_conversion_type *table = personal ? m->personal_conversion : m->conversion;
    const int32_t use = personal ? m->personal_conversion_use : m->conversion_use;
    return table == nullptr || k > use ? nullptr : &table[k - 1];
}

// Copies the n-th text (from 0) of a list into *text. Only the first text's index is kept, so the
// texts before it are read one by one to learn their lengths. When n is out of range the result is
// 0 and *text is empty, never left as it was.
int32_t pool_list_text(const mm_conversion_multiples &list, int32_t n, vstring *text) {
    text->length = 0;
    if (n < 0 || n >= list.count) return 0;
    int32_t index = list.first;
    for (int32_t i = 0; i <= n; ++i) {
        mm_get_pool_string(text, index);
        // The texts lie back to back, each behind one length byte: after a 4-byte text at 101 the
        // next starts at 106.
        if (i < n) index += text->length + 1;
    }
    return 1;
}

}  // namespace vorl::config

namespace {


// Callers ask this before they build a line, so that the arguments are not worked out when nothing
// is logged.
bool debugging() { return mm_environment.debug >= 2; }

// The search inputs, shared by every entry.
struct Part {
    // These pointers and the other text pointers below come through or_empty, so the tests follow
    // them without a null check.
    const vstring *type, *subtype, *disposition;
    // Unlike the texts, either list may be null; parameter_tests then treats every name as absent.
    option *parameters, *dparameters;
    const bigvstring *subject, *description, *language, *a1_format, *a1_function, *a1_type;
    vstring src, dst;
    // May be null. Element 0 is the attachment number, element 1 the count of part number levels,
    // and the levels follow from element 2.
    const int32_t *message_number;
    const vstring *service, *tag;
    int32_t actions;
};

// Part keeps pointers to these two, so they have static storage and not that of a temporary.
const vstring empty_vstring{};
const bigvstring empty_bigvstring{};

// Replaces a null or negative-length text by the empty one. The length test matters because view()
// casts the length to size_t, where -1 would become a huge size.
template <typename T>
const T *or_empty(const T *s, const T &empty) {
    return s == nullptr || s->length < 0 ? &empty : s;
}

// An entry's text read in place from its pool (the rules of
// mm_get_pool_string: 0 or less, or an entry past the bytes in use, is
// the empty text).
std::string_view entry_text(int32_t pool_index) {
    // The result points into the pool and is not terminated by a NUL, so it must be used with its
    // size and only while the pool stays in place.
    const mm_master_record *m = mm_master_table;
    if (pool_index <= 0 || m == nullptr) return {};
    const bool personal = pool_index > MM_PERSONAL_CONVERSION_BASE;
    const unsigned char *bytes = personal ? m->personal_string_pool : m->string_pool;
    const int32_t use = personal ? m->personal_string_pool_use : m->string_pool_use;
    const int32_t index = personal ? pool_index - MM_PERSONAL_CONVERSION_BASE : pool_index;
    if (bytes == nullptr || index > use) return {};
    // The index counts from 1 and names the length byte. With index 5, bytes[4] holds the length,
    // say 3, and the text is bytes[5] to bytes[7]; it counts as in use when 5 + 3 is not above
    // use.
    const int32_t length = bytes[index - 1];
    // The sum is made in 64 bits so that an index near the int32_t limit cannot overflow.
    if (int64_t(index) + length > use) return {};
    return std::string_view(reinterpret_cast<const char *>(bytes) + index, size_t(length));
}

bool nonempty(int32_t index) { return !entry_text(index).empty(); }

// Works for both string kinds. The length must not be negative, which or_empty, channel_name and
// the number texts see to.
template <typename S>
std::string_view view(const S *s) {
    return std::string_view(s->body, size_t(s->length));
}

// A pattern of literals and "*", matched without regard to case the way
// the wildcard matcher folds (the classic backtrack-to-last-star scan,
// exact for such patterns).  A "$" or "%" met on the way hands the
// pattern to the matcher (plain_unknown); a mismatch before any "*" is
// final whatever follows, since the literals before it must stand there.
enum PlainResult { plain_false, plain_true, plain_unknown };

// The characters whose meaning is left to the wildcard matcher; plain_glob handles "*" itself.
bool special(char c) { return c == '$' || c == '%'; }

// The casts keep bytes above 127 from becoming negative table indexes where char is signed.
bool same_folded(char a, char b) {
    return a == b || convert_to_lowercase[static_cast<unsigned char>(a)] ==
                         convert_to_lowercase[static_cast<unsigned char>(b)];
}

// The pattern from p on cannot match: false, unless the matcher must say.
PlainResult rest_fails(std::string_view pat, size_t p) {
    // The scan starts at p because the characters before it have been examined already. For target
    // "ac", pattern "a*bc" ends here as plain_false, while "a*b%" goes to the matcher.
    for (; p < pat.size(); ++p)
        if (special(pat[p])) return plain_unknown;
    return plain_false;
}

// Example: "a*bc" against "abbc". After "a", the star is noted with mark 1; "b" fits, "c" fails on
// the second "b", so the scan returns to the character after the star with mark 2, and "bc" then
// fits to the end.
PlainResult plain_glob(std::string_view pat, std::string_view tar) {
    size_t p = 0, t = 0;
    for (; p < pat.size() && pat[p] != '*'; ++p, ++t) {  // the literals before the first "*"
        // This test comes before the end-of-target test, since a special character need not stand
        // for one literal character of the target.
        if (special(pat[p])) return plain_unknown;
        if (t == tar.size()) return rest_fails(pat, p);
        if (!same_folded(pat[p], tar[t])) return plain_false;
    }
    // Without a "*" the whole target must be used up: "text" does not match "texts", and an empty
    // pattern matches only an empty value.
    if (p == pat.size()) return t == tar.size() ? plain_true : plain_false;
    // p still stands on the "*"; the loop below steps over it, or, when the target is used up
    // already, the skipping of stars after the loop does.
    size_t star = p, mark = t;
    while (t < tar.size()) {
        const char c = p < pat.size() ? pat[p] : '\0';
        if (p < pat.size() && special(c)) return plain_unknown;
        if (p < pat.size() && c == '*') {
            // A later star replaces the earlier one as the place to return to; what was matched
            // before it need not be tried again.
            star = p++;
            mark = t;
        } else if (p < pat.size() && same_folded(c, tar[t])) {
            ++p;
            ++t;
        } else {
            // Lets the last star take one more character and tries the rest of the pattern again.
            // This also serves when the pattern has run out before the target. mark grows each
            // time, so the loop ends, and as mark is at most t here, t cannot pass the end of the
            // target.
            p = star + 1;
            t = ++mark;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // Stars left over match nothing and were skipped, so "ab*" matches "ab". Any other remainder
    // has no target left to match.
    return p == pat.size() ? plain_true : rest_fails(pat, p);
}

// Pattern against a part's value: the plain fast path, else the matcher
// ("$" quotes, letters folded).
bool matches(std::string_view pattern, const vstring *target) {
    // Most of the work is avoided when the pattern is plain: only plain_unknown makes the copy
    // that the matcher needs as a vstring. Pool texts have a one-byte length, so a pattern is at
    // most 255 bytes long.
    const PlainResult r = plain_glob(pattern, view(target));
    if (r != plain_unknown) return r == plain_true;
    vstring p;
    initstring(&p, pattern.data(), static_cast<int32_t>(pattern.size()));
    return match_wild(&p, target, TRUE, FALSE, '$', nullptr) != FALSE;
}
// The same steps for the long header texts, which need bigmatch_wild; both overloads must keep the
// same matcher options, or a pattern would mean different things in different fields.
bool matches(std::string_view pattern, const bigvstring *target) {
    const PlainResult r = plain_glob(pattern, view(target));
    if (r != plain_unknown) return r == plain_true;
    vstring p;
    initstring(&p, pattern.data(), static_cast<int32_t>(pattern.size()));
    return bigmatch_wild(&p, target, TRUE, FALSE, '$', nullptr) != FALSE;
}

// "%.*s" arguments of a counted text.
#define SHOWN(s) static_cast<int>((s).length), (s).body
// Both macros give two arguments, precision and pointer, and name their operand twice, so it
// should be a plain object without side effects.
#define VIEW(s) static_cast<int>((s).size()), (s).data()

// Test a pattern text when non-empty: log, match, log the mismatch.
template <typename T>
bool optional_test(int32_t index, const T *value, const char *label, const char *what, const char *indent) {
    // An empty pattern passes whatever the value is. A non-empty one is also tried on a field the
    // part lacks, which reads as empty text: "*" passes there and "text" fails.
    const std::string_view pattern = entry_text(index);
    if (pattern.empty()) return true;
    if (debugging()) debug_write_line("  %s pattern: %.*s, actual %s: %.*s\n", label, VIEW(pattern), what, SHOWN(*value));
    if (matches(pattern, value)) return true;
    if (debugging()) debug_write_line("%s%s mismatch, skipping entry.\n", indent, label);
    return false;
}

// The parameter tests of one kind (Content-Type or Content-Disposition).
struct ParameterTexts {
    // These are formats, so their conversions must fit the calls in parameter_tests: no_such takes
    // one counted text and value_line three. The compiler's format warnings are switched off there
    // and will not catch a mistake.
    const char *checking, *no_such, *no_value, *value_line, *mismatch;
    // True when the checking format takes the name after the number; it selects the call with the
    // matching arguments.
    bool name_in_checking;
};
const ParameterTexts type_parameter_texts{"  Checking IN-PARAMETER-NAME #%d %.*s\n",
                                          "    No such parameter %.*s, skipping entry.\n",
                                          "    No value specified, skipping entry.\n",
                                          "    Name: %.*s, pattern: %.*s, actual value: %.*s\n",
                                          "    Parameter value mismatch, skipping entry.\n", true};
const ParameterTexts disposition_parameter_texts{"  Checking IN-DPARAMETER-NAME #%d\n",
                                                 "    No such dparameter %.*s, skipping entry.\n",
                                                 "    No dvalue specified, skipping entry.\n",
                                                 "    Dvalue: %.*s, pattern: %.*s, actual value: %.*s\n",
                                                 "    Dparameter value mismatch, skipping entry.\n", false};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// The n-th text of a list in place; false when the list is shorter.
bool list_text(const mm_conversion_multiples &list, int32_t n, std::string_view *text) {
    *text = {};
    // *text has been emptied by now, so a caller may ignore the result where a missing text and an
    // empty one mean the same.
    if (n < 0 || n >= list.count) return false;
    int32_t index = list.first;
    for (int32_t i = 0; i <= n; ++i) {
        *text = entry_text(index);
        index += static_cast<int32_t>(text->size()) + 1;
    }
    return true;
}

// The three lists run in parallel: text n of values and defaults belongs to name n. Every name
// must pass, and no names at all is a pass. With name "charset", value "us-ascii" and default
// "us-ascii", a part without a charset passes; without the default it fails.
bool parameter_tests(const mm_conversion_multiples &names, const mm_conversion_multiples &values,
                     const mm_conversion_multiples &defaults, option *parameters, const ParameterTexts &t) {
    for (int32_t n = 0; n < names.count; ++n) {
        std::string_view name_text, fallback, pattern;
        list_text(names, n, &name_text);
        // The result is not needed: a list of defaults that is too short leaves fallback empty,
        // which counts as no default.
        list_text(defaults, n, &fallback);
        if (debugging()) {
            if (t.name_in_checking) debug_write_line(t.checking, n, VIEW(name_text));
            else debug_write_line(t.checking, n);
        }
        vstring name, value;
        initstring(&name, name_text.data(), static_cast<int32_t>(name_text.size()));
        // Each name gets a fresh copy of the list head, since get_option_string receives its
        // address; the next name is thus looked up from the start whatever happens to the copy.
        option *list = parameters;
        // The order counts: the lookup is made only for a name that is not empty, fits an option
        // string and has a list to be sought in. Otherwise value is not yet set, and the default
        // below must fill it.
        const bool found = name.length > 0 && name.length <= OPTIONVSTRING_CAPACITY && list != nullptr &&
                           get_option_string(&list, &name, &value);
        if (!found) {
            if (fallback.empty()) {
                if (debugging()) debug_write_line(t.no_such, SHOWN(name));
                return false;
            }
            initstring(&value, fallback.data(), static_cast<int32_t>(fallback.size()));
        }
        // A missing pattern fails the entry, but one that is present and empty is still tested and
        // matches only an empty value. This differs from optional_test, where an empty pattern
        // passes.
        if (!list_text(values, n, &pattern)) {
            if (debugging()) debug_write_line("%s", t.no_value);
            return false;
        }
        if (debugging()) debug_write_line(t.value_line, SHOWN(name), VIEW(pattern), SHOWN(value));
        if (!matches(pattern, &value)) {
            if (debugging()) debug_write_line("%s", t.mismatch);
            return false;
        }
    }
    return true;
}
#pragma GCC diagnostic pop

// A channel name: up to its first blank or NUL, at most 32 characters.
vstring channel_name(const char *chan) {
    // Accepts blank-padded names as well as NUL-terminated ones: "local   " gives "local". The
    // limit of 32 ends the scan of a full field that has neither. Null gives an empty name, which
    // is then matched like any other text.
    vstring v{};
    if (chan == nullptr) return v;
    int32_t n = 0;
    while (n < 32 && chan[n] != '\0' && chan[n] != ' ') ++n;
    initstring(&v, chan, n);
    return v;
}

// A list of patterns separated by ","; true when one matches value.
bool any_pattern(int32_t index, const vstring &value, const char *label, const char *what) {
    // "1,2.*" is tried as "1" and then "2.*", so the value "2.3" matches on the second. Blanks
    // around a comma stay part of the pattern. An empty text would be tried as one empty pattern,
    // so callers test nonempty first.
    std::string_view rest = entry_text(index);
    while (true) {
        const size_t comma = rest.find(',');
        // Without a further comma, comma is npos and substr takes all that is left, so the last
        // pattern is tested before the loop ends.
        const std::string_view pattern = rest.substr(0, comma);
        if (debugging()) debug_write_line("  %s pattern: %.*s, actual %s: %.*s\n", label, VIEW(pattern), what, SHOWN(value));
        if (matches(pattern, &value)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (debugging()) debug_write_line("    %s mismatch, skipping entry.\n", label);
    return false;
}

vstring decimal(int32_t n) {
    vstring v;
    // snprintf returns the length written, at most 11 characters for an int32_t (-2147483648).
    v.length = std::snprintf(v.body, sizeof v.body, "%d", n);
    return v;
}

// Joins the levels with dots: {3, 2, 1, 4} is attachment 3 with two levels and gives "1.4". Null
// or a count of 0 gives an empty text.
vstring part_number_text(const int32_t *message_number) {
    vstring v{};
    if (message_number == nullptr) return v;
    // The levels start at element 2, so a count of MM_MESSAGE_NUMBER_SIZE - 2 ends at element
    // MM_MESSAGE_NUMBER_SIZE - 1; a larger or negative count is brought into that range.
    const int32_t depth = std::clamp(message_number[1], 0, MM_MESSAGE_NUMBER_SIZE - 2);
    for (int32_t i = 0; i < depth; ++i) {
        if (i > 0) catchar(&v, '.');
        const vstring d = decimal(message_number[2 + i]);
        catvstring(&v, &d);
    }
    return v;
}

// Logs and returns false in one statement. The text is passed as an argument and not as the
// format, so a "%" in it is harmless.
bool fail(const char *line) {
    if (debugging()) debug_write_line("%s\n", line);
    return false;
}

// A deleting entry cannot serve a part, so it is refused first. After that the SERVICE pattern,
// then the way of calling the service, decide.
bool service_test(const mm_conversion_type &e, const Part &p) {
    if (e.delete_part > 0) return fail("  DELETE specified; skipping entry.");
    const std::string_view service = entry_text(e.service);
    if (!service.empty()) {
        if (debugging())
            debug_write_line("  Service pattern: %.*s, actual service option:  %.*s\n", VIEW(service), SHOWN(*p.service));
        if (!matches(service, p.service)) return fail("    SERVICE option mismatch; skipping entry.");
    } else if (p.service->length > 0) {
        // A service asked for by name must not fall to an entry without a SERVICE pattern; such an
        // entry serves only requests that name none.
        return fail("  SERVICE named and no SERVICE option specified; skipping entry.");
    }
    // Equal answers mean both or neither are given. Exactly one must be, and
    // mm_find_display_service relies on this to tell the two kinds apart.
    if (nonempty(e.service_call) == nonempty(e.service_command))
        return fail("    Neither SERVICE-CALL nor SERVICE-COMMAND or both specified; skipping entry.");
    return true;
}

bool channel_tests(const mm_conversion_type &e, const Part &p) {
    const std::string_view in = entry_text(e.in_channel);
    if (!in.empty()) {
        if (debugging()) debug_write_line("  In channel pattern: %.*s, actual in channel:  %.*s\n", VIEW(in), SHOWN(p.src));
        if (!matches(in, &p.src)) return fail("    IN-CHAN mismatch, skipping entry.");
    }
    const std::string_view out = entry_text(e.out_channel);
    if (!out.empty()) {
        // The entry is refused rather than its pattern ignored, so an entry limited to certain out
        // channels does not match where no out channel applies.
        if ((p.actions & MM_CONVERSION_NO_OUT_CHANNEL) != 0) return fail("  OUT-CHAN not allowed; skipping entry.");
        if (debugging()) debug_write_line("  Out channel pattern: %.*s, actual out channel:  %.*s\n", VIEW(out), SHOWN(p.dst));
        if (!matches(out, &p.dst)) return fail("    OUT-CHAN mismatch; skipping entry.");
    }
    return true;
}

bool label_tests(const mm_conversion_type &e, const Part &p) {
    const std::string_view type = entry_text(e.in_type);
    if (type.empty()) return fail("  No IN-TYPE specified; skipping entry.");
    if (debugging()) debug_write_line("  IN-TYPE pattern: %.*s, actual type: %.*s\n", VIEW(type), SHOWN(*p.type));
    if (!matches(type, p.type)) return fail("  IN-TYPE mismatch, skipping entry.");
    // The chain stops at the first failing test, so its order also settles which mismatch is
    // logged.
    return optional_test(e.in_subtype, p.subtype, "IN-SUBTYPE", "subtype", "  ") &&
           parameter_tests(e.in_parameter_name, e.in_parameter_value, e.in_parameter_default, p.parameters,
                           type_parameter_texts) &&
           parameter_tests(e.in_dparameter_name, e.in_dparameter_value, e.in_dparameter_default, p.dparameters,
                           disposition_parameter_texts) &&
           optional_test(e.in_subject, p.subject, "IN-SUBJECT", "subject", "    ") &&
           optional_test(e.in_description, p.description, "IN-DESCRIPTION", "description", "    ") &&
           optional_test(e.in_language, p.language, "IN-LANGUAGE", "language", "    ") &&
           optional_test(e.in_disposition, p.disposition, "IN-DISPOSITION", "disposition", "    ") &&
           optional_test(e.in_a1_format, p.a1_format, "IN-A1-FORMAT", "a1-format", "    ") &&
           optional_test(e.in_a1_function, p.a1_function, "IN-A1-FUNCTION", "a1-function", "    ") &&
           optional_test(e.in_a1_type, p.a1_type, "IN-A1-TYPE", "a1-type", "    ");
}

bool position_tests(const mm_conversion_type &e, const Part &p) {
    if (!optional_test(e.tag, p.tag, "TAG", "tag", "    ")) return false;
    // The nonempty test keeps an entry without a PART-NUMBER from being compared with an empty
    // pattern, which would refuse every numbered part.
    if (nonempty(e.part_number) &&
        !any_pattern(e.part_number, part_number_text(p.message_number), "PART-NUMBER", "part number"))
        return false;
    // Without a message number the attachment number counts as 0, so a pattern "0" or "*" matches;
    // the part number text is empty in that case.
    return !nonempty(e.attachment_number) ||
           any_pattern(e.attachment_number, decimal(p.message_number == nullptr ? 0 : p.message_number[0]),
                       "ATTACHMENT-NUMBER", "attachment number");
}

// Each action bit adds its own condition, and all that are set must hold; with none set the entry
// passes.
bool purpose_tests(const mm_conversion_type &e, const Part &p) {
    if ((p.actions & MM_CONVERSION_SERVICE) != 0 && !service_test(e, p)) return false;
    if ((p.actions & MM_CONVERSION_RELABEL) != 0 && (e.delete_part > 0 || e.relabel <= 0))
        return fail("  DELETE or no RELABEL specified; skipping entry.");
    // Here a deleting entry is welcome even without a command, unlike in the two checks above.
    // When SERVICE or RELABEL is asked for together with COMMAND, a deleting entry has failed
    // already.
    if ((p.actions & MM_CONVERSION_COMMAND) != 0 && e.delete_part <= 0 && !nonempty(e.command))
        return fail("  No COMMAND or DELETE option specified; skipping entry.");
    return true;
}

// k counts from 1, so that 0 is free to mean no match and the sign can carry the deletion: a
// deleting third entry gives -3. A null table is searched as an empty one.
int32_t search_table(const mm_conversion_type *table, int32_t use, const Part &p) {
    for (int32_t k = 1; table != nullptr && k <= use; ++k) {
        const mm_conversion_type &e = table[k - 1];
        if (debugging()) debug_write_line("Checking CONVERSION entry #%d\n", k);
        if (label_tests(e, p) && channel_tests(e, p) && position_tests(e, p) && purpose_tests(e, p)) {
            if (debugging()) debug_write_line("  Entry matched.\n");
            return e.delete_part > 0 ? -k : k;
        }
    }
    return 0;
}

}  // namespace

int32_t mm_find_conversion(const vstring *outfile_type, const vstring *outfile_subtype,
                           const vstring *outfile_disposition, option *outfile_parameters, option *outfile_dparameters,
                           const bigvstring *outfile_subject, const bigvstring *outfile_description,
                           const bigvstring *outfile_language, const bigvstring *outfile_a1_format,
                           const bigvstring *outfile_a1_function, const bigvstring *outfile_a1_type,
                           const char *src_channel, const char *dst_channel, const int32_t *message_number,
                           const vstring *service_option, const vstring *conversion_tag, int32_t actions) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr) return 0;
    // The values are given by position and must follow the order of Part's fields. Many neighbours
    // have the same type, so two of them swapped would still compile and be tested against the
    // wrong patterns.
    const Part p{or_empty(outfile_type, empty_vstring),
                 or_empty(outfile_subtype, empty_vstring),
                 or_empty(outfile_disposition, empty_vstring),
                 outfile_parameters,
                 outfile_dparameters,
                 or_empty(outfile_subject, empty_bigvstring),
                 or_empty(outfile_description, empty_bigvstring),
                 or_empty(outfile_language, empty_bigvstring),
                 or_empty(outfile_a1_format, empty_bigvstring),
                 or_empty(outfile_a1_function, empty_bigvstring),
                 or_empty(outfile_a1_type, empty_bigvstring),
                 channel_name(src_channel),
                 channel_name(dst_channel),
                 message_number,
                 or_empty(service_option, empty_vstring),
                 or_empty(conversion_tag, empty_vstring),
                 actions};
    if ((actions & MM_CONVERSION_PERSONAL) != 0) {
        const int32_t r = search_table(m->personal_conversion, m->personal_conversion_use, p);
        // The offset goes away from zero so that the sign survives: 2 becomes 10,000,002 and -2
        // becomes -10,000,002. Any personal match ends the search, a deleting one too.
        if (r != 0) return r > 0 ? r + MM_PERSONAL_CONVERSION_BASE : r - MM_PERSONAL_CONVERSION_BASE;
    }
    return search_table(m->conversion, m->conversion_use, p);
}

// Returns 1 when service_output holds a SERVICE-CALL text, 2 when it holds a SERVICE-COMMAND text
// and 0 with an empty output when no entry fits. service_output may be null if only the kind is
// wanted.
int32_t mm_find_display_service(const vstring *outfile_type, const vstring *outfile_subtype,
                                const vstring *outfile_disposition, option *outfile_parameters,
                                option *outfile_dparameters, const bigvstring *outfile_subject,
                                const bigvstring *outfile_description, const bigvstring *outfile_language,
                                const bigvstring *outfile_a1_format, const bigvstring *outfile_a1_function,
                                const bigvstring *outfile_a1_type, const int32_t *message_number,
                                const vstring *service_option, vstring *service_output,
                                const vstring *conversion_tag) {
    static const char display[32] = "display";
    // Without a local channel the source name is empty, so entries with an IN-CHAN pattern match
    // only if it accepts empty text.
    const char *local = mm_local_channel == nullptr ? nullptr : mm_local_channel->chancode;
    const int32_t r = mm_find_conversion(outfile_type, outfile_subtype, outfile_disposition, outfile_parameters,
                                         outfile_dparameters, outfile_subject, outfile_description, outfile_language,
                                         outfile_a1_format, outfile_a1_function, outfile_a1_type, local, display,
                                         message_number, service_option, conversion_tag,
                                         MM_CONVERSION_PERSONAL | MM_CONVERSION_SERVICE);
    // Clearing waits until the search is over, so a caller may pass the same string as
    // service_option and service_output. It comes before the early return, so no old text is left
    // behind.
    if (service_output != nullptr) service_output->length = 0;
    // The service action refuses deleting entries, so r is not negative here, and a null entry
    // means that nothing matched.
    const mm_conversion_type *e = vorl::config::conversion_entry(r);
    if (e == nullptr) return 0;
    std::string_view text = entry_text(e->service_call);
    int32_t result = 1;
    if (text.empty()) {
        text = entry_text(e->service_command);
        // service_test lets through only entries with exactly one of the two texts, so a matched
        // entry gives 2 here, not 0.
        result = text.empty() ? 0 : 2;
    }
    if (service_output != nullptr) initstring(service_output, text.data(), static_cast<int32_t>(text.size()));
    return result;
}
