// filter_run_kit.h - running filter text through the quick filter
// interface on a message, and reading what it recorded, for the tests of
// the mail functions.
#ifndef VORL_TESTS_SIEVE_FILTER_RUN_KIT_H
#define VORL_TESTS_SIEVE_FILTER_RUN_KIT_H

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/strings.h"

namespace vorl::test {

// What one compile-and-run gave: ok, the failure text (compile failures
// without their position), and the value of the code as text.
struct FilterOutcome {
    bool ok;
    std::string reason;
    std::string value;
    int32_t type = -1;  // the value's sy_value_types; -1 when it failed
    int32_t count = -1; // a list value's element count
};

inline std::ostream &operator<<(std::ostream &o, const FilterOutcome &r) {
    return o << (r.ok ? "ok \"" + r.value + "\"" : "failed: " + r.reason);
}

// A quick evaluation context on a message (or none).
class QuickFilter {
  public:
    explicit QuickFilter(mm_context *message = nullptr) : c_(mm_init_eval_context(64, 3, nullptr, message)) {}
    ~QuickFilter() { mm_dispose_eval_context(&c_); }
    QuickFilter(const QuickFilter &) = delete;
    QuickFilter &operator=(const QuickFilter &) = delete;

    mm_eval_context *context() { return c_; }
    mm_expression_eval_results &results() { return *c_->econtext->mm_exp_eval_res; }

    // Compiles text (split into pieces of 8192) and runs it.
    FilterOutcome run(const std::string &text) { return run_in(&c_, text); }

    // The same with the caller's context pointer (created when null).
    static FilterOutcome run_in(mm_eval_context **context, const std::string &text) {
        bigvstringl *chain = nullptr, **place = &chain;
        size_t at = 0;
        do {
            size_t n = std::min<size_t>(BIGVSTRING_CAPACITY, text.size() - at);
            new_bigvstringl_cache(place);
            (*place)->link = nullptr;
            (*place)->index = nullptr;
            biginitstring(&(*place)->val, text.data() + at, static_cast<int32_t>(n));
            place = &(*place)->link;
            at += n;
        } while (at < text.size());
        sy_expression *exp = nullptr;
        vstringl *list = nullptr;
        vstring why = vs("");
        bool compiled = mm_parse_quick(context, chain, &exp, &list, &why);
        dispose_bigvstringl_list(&chain);
        FilterOutcome out{false, "", ""};
        if (!compiled) {
            std::string r = str(why);
            out.reason = r.substr(0, r.find(" ["));
        } else {
            sy_value v;
            vorl::sieve::sy_set_integer(&v, 0);
            why = vs("");
            out.ok = mm_eval_quick(*context, exp, &v, &why);
            if (out.ok) {
                out.value = vorl::sieve::sy_value_text(v);
                out.type = v.tvalue;
                out.count = v.tvalue == sy_list_type ? v.un.llength : -1;
            } else {
                out.reason = str(why);
            }
            sy_dispose_value(&v);
        }
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
        return out;
    }

  private:
    mm_eval_context *c_;
};

// The texts of a list of nodes, head first.
inline std::vector<std::string> texts(const vstringl *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->link) out.push_back(str(list->val));
    return out;
}

// The text of a chain of pieces.
inline std::string chain_text(const bigvstringl *p) {
    std::string out;
    for (; p != nullptr; p = p->link) out += str(p->val);
    return out;
}

// Runs body with the debug output going to a file of its own; what was
// written there.
template <class F>
std::string debug_output_of(F body) {
    static FILE *stream = nullptr;
    stream = std::tmpfile();
    os_environment.output_proc = [] { return stream; };
    body();
    os_environment.output_proc = nullptr;
    std::string text;
    std::rewind(stream);
    for (int ch; (ch = std::fgetc(stream)) != EOF;) text += static_cast<char>(ch);
    std::fclose(stream);
    return text;
}

// The lines of a text, each without the time stamp ("... hh:mm:ss.cc: ")
// that debug lines begin with.
inline std::vector<std::string> unstamped_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        size_t stamp = line.find(": ");
        if (stamp != std::string::npos && stamp >= 11 && line[stamp - 3] == '.') line = line.substr(stamp + 2);
        out.push_back(line);
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return out;
}

// Lays site-a out, adds option lines to its option file, and starts the
// configuration on it.
inline ::testing::AssertionResult start_site_a_with(Installation &inst, const std::string &option_lines) {
    unsetenv("VORL_CONFIG_DATA");
    inst.lay_site_a();
    std::string options = read_file(inst.table() + "/option.dat");
    if (options.empty()) return ::testing::AssertionFailure() << "site-a has no option file";
    std::ofstream(inst.table() + "/option.dat") << options << option_lines;
    return start_configuration();
}

}  // namespace vorl::test

#endif
