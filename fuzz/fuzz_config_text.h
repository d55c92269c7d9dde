// fuzz_config_text.h - fuzz input made safe for the configuration readers:
// no tailor references, and include lines only to files of the scratch
// tree.
#ifndef VORL_FUZZ_FUZZ_CONFIG_TEXT_H
#define VORL_FUZZ_FUZZ_CONFIG_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_installation.h"

namespace vorl::fuzz {

// The name an include line gives, without trailing blanks, tabs and CR.
inline std::string_view include_name(std::string_view rest) {
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.remove_suffix(1);
    return rest;
}

// Every "&" becomes "+" (no tailor reference is expanded); a line whose
// first character is "<" or "@" includes the file target(name) gives for
// its name, or, when that is empty, loses its include mark.
template <class Target>
std::string harmless_config_text(const uint8_t *data, size_t size, Target target) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    std::string out;
    for (size_t start = 0; start < in.size();) {
        size_t end = in.find('\n', start);
        if (end == std::string::npos) end = in.size();
        std::string line = in.substr(start, end - start);
        for (char &c : line)
            if (c == '&') c = '+';
        if (!line.empty() && (line[0] == '<' || line[0] == '@')) {
            const std::string path = target(include_name(std::string_view(line).substr(1)));
            if (!path.empty())
                line = std::string(1, line[0]) + path;
            else
                line[0] = ' ';
        }
        out += line;
        if (end < in.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

// Writes the input, made harmless, as dir + file: an include of "inc"
// reads dir + "inc", one of "self" (when self_include) the file itself,
// any other include loses its mark.
inline void write_reader_input(const std::string &dir, const std::string &file, const uint8_t *data, size_t size,
                               bool self_include = true) {
    const std::string text = harmless_config_text(data, size, [&](std::string_view name) {
        if (name == "inc") return dir + "inc";
        if (self_include && name == "self") return dir + file;
        return std::string();
    });
    write_file(dir + file, text.data(), text.size());
}

}  // namespace vorl::fuzz

#endif
