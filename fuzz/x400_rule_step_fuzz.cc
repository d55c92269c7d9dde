// x400_rule_step_fuzz.cc - arbitrary text as the one template of a
// TO-X.400 rule database, applied to an arbitrary local part.
//
// The input is the template, a line feed and the local part.  The rule is
// stored under the domain "d" and the step runs on host 'x.y.z'; mappings
// echo their input (so address text comes back as call output) and site
// routines are never loaded (the only one, "upper", is here).  Every node
// the step adds must keep its name within 40 and its value within 252
// characters.

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "x400/x400_822_state.h"

using namespace vorl_x400_rules;

namespace {

boolean echo(const vstring *, const vstring *input, vstring *output, const charset *) {
    *output = *input;
    return TRUE;
}

boolean upper(const char *arg, const int32_t *len, char *result, int32_t *result_length) {
    for (int32_t j = 0; j < *len; ++j) result[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[j])));
    *result_length = *len;
    return TRUE;
}

boolean find_upper(const vstring *, const vstring *symbol, void **address, int32_t *status) {
    const bool found = symbol->length == 5 && std::memcmp(symbol->body, "upper", 5) == 0;
    *address = found ? reinterpret_cast<void *>(&upper) : nullptr;
    *status = found ? 1 : 4;
    return found;
}

bool start() {
    std::string root = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/rule_step_fuzz.XXXXXX");
    if (mkdtemp(root.data()) == nullptr) return false;
    const std::string tailor = root + "/tailor";
    if (!vorl::test::write_tailor_file(tailor, {{"VORL_TO_X400_DATABASE", root + "/x400_to"}})) return false;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
    return true;
}

void set(vstring &v, const uint8_t *data, size_t n) {
    v.length = static_cast<int32_t>(n > VSTRING_CAPACITY ? VSTRING_CAPACITY : n);
    std::memcpy(v.body, data, static_cast<size_t>(v.length));
    v.body[v.length] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!start()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *lf = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
    const size_t tlen = lf == nullptr ? size : static_cast<size_t>(lf - data);
    vstring tmpl, mbox, key, host, empty{};
    set(tmpl, data, tlen);
    set(mbox, lf == nullptr ? data : lf + 1, lf == nullptr ? 0 : size - tlen - 1);
    set(key, reinterpret_cast<const uint8_t *>("d"), 1);
    set(host, reinterpret_cast<const uint8_t *>("x.y.z"), 5);
    if (os_make_database_entry(to_x400_database, &key, &tmpl, TRUE, 1, FALSE, 0) != 1) abort();
    ORattrvalue *list = nullptr;
    uint32_t flags = 0;
    x400_822_state st;
    st.avpl = &list;
    st.flags = &flags;
    st.mapping = echo;
    st.find_routine = find_upper;
    rewrite_domain(st, host, key, empty, mbox, hostwilddomain);
    for (ORattrvalue *n : {list, st.default_avpl})
        for (; n != nullptr; n = n->link)
            if (n->attrnam.length < 0 || n->attrnam.length > 40 || n->attrval.length < 0 || n->attrval.length > 252)
                abort();
    x400_disp_avpl(&list);
    x400_disp_avpl(&st.default_avpl);
    return 0;
}
