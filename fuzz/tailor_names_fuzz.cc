// tailor_names_fuzz.cc - logical names translated through a tailor file
// written from arbitrary bytes, and tailor references expanded through it.
//
// The input is split at its NUL bytes: the first piece is the tailor file
// of a scratch directory, each later one (up to eight) a name.  Before each
// input the options of the previous one are dropped, so the library loads
// the new file on its next translation; a file it cannot parse takes the
// fatal error exit, caught here at a recovery point, and leaves no
// options (the names are then not translated: each translation would load
// the file again and exit).  The same file is also read with read_options
// as the oracle, while the library holds a stand-in list so that the
// oracle's include opens load nothing: the load fails exactly when that
// reading fails, and keeps as many options.
//
// Each name is translated by os_get_tailor (out of place and in place),
// os_get_tailors and resolve, and compared with a model: the whole name, or
// the text before its first colon, looked up in the oracle's list; found,
// the value with the rest after the colon; not found, the name itself with
// that colon made a slash; cut at 252 characters.  (A result beginning with
// "~" takes the home directory, which is only checked for its length.)  The
// names are also expanded as configuration text, one by one and all
// together in the long width, and compared with the model of
// fuzz_tailor_refs.h.  Nothing may crash, overrun, leak or loop.
//
// Include lines of the tailor file could reach any file on the machine:
// one survives only when it names "inc", the scratch directory's small
// include file; any other loses its mark, and every '&' becomes '+'.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_config_text.h"
#include "fuzz_files.h"
#include "fuzz_installation.h"
#include "fuzz_pieces.h"
#include "fuzz_tailor_refs.h"
#include "os/fatal_exit.h"
#include "os/fixed_paths.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/util/config_text.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;

std::string dir;
option *stand_in = nullptr;  // held by the library while the oracle reads

std::string_view text_of(const vstring &s) { return {s.body, static_cast<size_t>(s.length)}; }

// The oracle's lookup of one tailor option.
bool oracle_lookup(option *list, std::string_view name, std::string *value) {
    if (list == nullptr || name.empty()) return false;
    vstring key, v;
    initstring(&key, name.data(), static_cast<int32_t>(std::min<size_t>(name.size(), VSTRING_CAPACITY)));
    option *head = list;
    if (get_option_string(&head, &key, &v) == 0) return false;
    value->assign(v.body, static_cast<size_t>(v.length));
    return true;
}

// What os_get_tailor gives for a name; home when the result begins with
// "~" (the library puts the home directory there).
struct Translation {
    bool found;
    std::string text;
    bool home;
};

Translation model_translate(option *list, std::string_view name) {
    Translation t{false, {}, false};
    const size_t colon = name.find(':');
    std::string value;
    if (colon == std::string_view::npos) {
        t.found = oracle_lookup(list, name, &value);
        t.text = t.found ? value : std::string(name);
    } else {
        t.found = oracle_lookup(list, name.substr(0, colon), &value);
        if (t.found) {
            t.text = value + std::string(name.substr(colon + 1));
        } else {
            t.text = std::string(name);
            t.text[colon] = '/';
        }
    }
    if (t.text.size() > VSTRING_CAPACITY) t.text.resize(VSTRING_CAPACITY);
    t.home = !t.text.empty() && t.text[0] == '~';
    return t;
}

void check_translation(const Translation &want, bool found, const vstring &got) {
    check(found == want.found);
    check(got.length >= 0 && got.length <= VSTRING_CAPACITY && got.body[got.length] == '\0');
    if (!want.home) check(text_of(got) == want.text);
}

void translate(option *list, std::string_view name) {
    vstring in;
    initstring(&in, name.data(), static_cast<int32_t>(name.size()));
    const Translation want = model_translate(list, text_of(in));

    vstring out;
    check_translation(want, os_get_tailor(&in, &out) != FALSE, out);
    vstring same = in;
    check_translation(want, os_get_tailor(&same, &same) != FALSE, same);
    check(text_of(same) == text_of(out));

    const std::string cstr(text_of(in));
    vstring by_text;
    const Translation want_text = model_translate(list, std::string_view(cstr.c_str()));  // up to a NUL
    check_translation(want_text, os_get_tailors(cstr.c_str(), &by_text) != FALSE, by_text);

    vstring resolved;
    resolve(&resolved, &in, TRUE, FALSE);
    check(text_of(resolved) == text_of(out));
    resolve(&resolved, &in, FALSE, FALSE);  // the environment may name it: only bounds
    check(resolved.length >= 0 && resolved.length <= VSTRING_CAPACITY);
}

// The references of text expanded through the oracle's list; *home is set
// when a value found begins with "~".
std::string model_pump(option *list, std::string_view text, size_t capacity, bool *home) {
    return vorl::fuzz::expand_tailor_refs(text, capacity, [&](const std::string &name, std::string *value) {
        const Translation t = model_translate(list, name);
        if (t.home) *home = true;
        *value = t.text;
        return t.found;
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dir = vorl::fuzz::scratch_dir("tailor_names_fuzz");
    const std::string inc = "INCLUDED=" + dir + "\nHOMELY=~/x\n";
    vorl::fuzz::write_file(dir + "inc", inc.data(), inc.size());
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, (dir + "tailor").c_str());
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::syslog_socket, (dir + "log").c_str());
    static char line[] = "FUZZ_STAND_IN=1\n";
    FILE *f = fmemopen(line, sizeof line - 1, "r");
    if (f == nullptr || !read_options(f, &stand_in, 0) || stand_in == nullptr) {
        fprintf(stderr, "tailor_names_fuzz: cannot make the stand-in options\n");
        abort();
    }
    fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *at = data, *end = data + size;
    size_t n;
    const uint8_t *tailor = vorl::fuzz::piece(at, end, &n);
    // A new file each time: truncating the old one in place makes some
    // file systems flush it first, which costs milliseconds.
    unlink((dir + "tailor").c_str());
    vorl::fuzz::write_reader_input(dir, "tailor", tailor, n, false);

    // The oracle's reading first.  Its include lines are opened by name,
    // and an open would load the tailor file (and take the fatal exit when
    // it cannot be parsed) while the library holds no options; so the
    // library holds a stand-in list meanwhile.
    if (os_tailor_options != stand_in) dispose_options(&os_tailor_options);
    os_tailor_options = stand_in;
    option *list = nullptr;
    FILE *f = fopen((dir + "tailor").c_str(), "r");
    if (f == nullptr) return 0;
    const bool readable = read_options(f, &list, 0) != FALSE;
    fclose(f);

    // A fresh load of the new file.
    os_tailor_options = nullptr;
    const int failed = vorl::os::with_recovery_point([] { os_init_startup(); });
    if (failed) check(os_tailor_options == nullptr);
    check(failed == !readable);
    if (!readable) {
        // Every further translation would load the file again and exit.
        dispose_options(&list);
        return 0;
    }
    size_t loaded = 0, read = 0;
    for (const option *o = os_tailor_options; o != nullptr; o = o->link) ++loaded;
    for (const option *o = list; o != nullptr; o = o->link) ++read;
    check(loaded == read);

    std::string all;
    for (int k = 0; k < 8 && at < end; ++k) {
        const uint8_t *p = vorl::fuzz::piece(at, end, &n);
        const std::string_view name(reinterpret_cast<const char *>(p), std::min<size_t>(n, VSTRING_CAPACITY));
        translate(list, name);

        vstring text, out;
        initstring(&text, name.data(), static_cast<int32_t>(name.size()));
        bool home = false;
        const std::string want = model_pump(list, name, VSTRING_CAPACITY, &home);
        pumpvstring(&text, &out);
        if (!home) check(text_of(out) == want);
        pumpvstring(&text, &text);
        check(text_of(text) == text_of(out));
        all.append(reinterpret_cast<const char *>(p), n).append("\n");
    }
    static bigvstring big, big_out;
    biginitstring(&big, all.data(), static_cast<int32_t>(std::min<size_t>(all.size(), BIGVSTRING_CAPACITY)));
    bool home = false;
    const std::string want = model_pump(list, std::string_view(big.body, static_cast<size_t>(big.length)),
                                        BIGVSTRING_CAPACITY, &home);
    pumpbigvstring(&big, &big_out);
    if (!home) check(std::string_view(big_out.body, static_cast<size_t>(big_out.length)) == want);
    dispose_options(&list);
    return 0;
}
