// options_fuzz.cc - option files as the reader meets them.
//
// Arbitrary bytes are read as an option file (include lines not followed),
// looked up, written back and read again; nothing may crash, overrun, leak
// or loop.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vorl/util/options.h"
#include "vorl/util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr) return 0;
    option *opts = nullptr;
    const int32_t flags = 4 | (size > 1 && (data[0] & 1) ? 2 : 0);
    read_options(in, &opts, flags);
    fclose(in);
    hash_options(opts);

    vstring name, value;
    initstrings(&name, "HOST");
    option *head = opts;
    get_option_string(&head, &name, &value);
    int32_t number;
    get_option_int(&head, &name, &number);
    get_option_chars(&head, &name, &value);

    char *text = nullptr;
    size_t text_size = 0;
    FILE *out = open_memstream(&text, &text_size);
    if (out != nullptr) {
        write_options(out, opts);
        fclose(out);
        FILE *again = fmemopen(text, text_size ? text_size : 1, "r");
        option *back = nullptr;
        if (again != nullptr) {
            read_options(again, &back, 4);
            fclose(again);
        }
        dispose_options(&back);
        free(text);
    }
    dispose_options(&opts);
    return 0;
}
