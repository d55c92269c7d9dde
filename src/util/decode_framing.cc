// decode_framing.cc - framing lines of the encoded formats and the file
// names they carry.
//
// Interface: starts_with_nocase, set_decoded_filename
// (util/decode_internal.h).  A file name read from a uuencode begin line
// or a btoa header is outside input: it is stored only as a bare name, so
// that no caller can be led to write outside the directory it chose
// ("../../etc/x" becomes "x", "C:\dir\y" becomes "y", ".." becomes empty),
// and without control characters (a NUL or line break would let the name
// say one thing and open another).
//
// Diagnostics: none.

#include <algorithm>
#include <cstring>

#include "util/decode_internal.h"
#include "vorl/util/strings.h"

namespace vorl::encdec {

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (convert_to_lowercase[static_cast<unsigned char>(line[i])] !=
            convert_to_lowercase[static_cast<unsigned char>(prefix[i])])
            return false;
    return true;
}

void set_decoded_filename(vstring *dest, std::string_view raw) {
    size_t end = 0;
    while (end < raw.size() && static_cast<unsigned char>(raw[end]) >= 32 && raw[end] != 127) ++end;
    while (end > 0 && raw[end - 1] == ' ') --end;
    std::string_view name = raw.substr(0, end);
    if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name == "." || name == "..") name = {};
    size_t n = std::min<size_t>(name.size(), VSTRING_CAPACITY);
    if (n > 0) std::memcpy(dest->body, name.data(), n);
    dest->length = static_cast<int32_t>(n);
    dest->body[n] = '\0';
}

}  // namespace vorl::encdec
