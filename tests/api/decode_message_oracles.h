// decode_message_oracles.h - what the decoding call handed out, compared
// with Python's email package (tests/api/decode_message_parts.py) and with
// GMime (tests/peers/gmime_parts.c), for the decoding call's tests.
//
// against_python compares, part by part, level, index, whether the part
// holds parts, its header lines (header_form: names without regard to
// case, values with runs of white space made one blank, in any order,
// since a handle holds them by type) and a leaf's decoded bytes: a binary
// leaf's blocks exactly, a text leaf's lines (and a binary leaf without a
// transfer encoding) with a final line feed.  against_gmime compares the
// tree and the text of a text leaf without a transfer encoding or
// quoted-printable: GMime hashes other encodings undecoded.  Both treat
// multipart/signed and multipart/encrypted as the leaves they are to the
// walk, leaving the readers' parts below them out.  Each returns the
// first difference, or an empty text.
#ifndef VORL_TESTS_API_DECODE_MESSAGE_ORACLES_H
#define VORL_TESTS_API_DECODE_MESSAGE_ORACLES_H

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/decode_message_kit.h"
#include "support/testkit.h"

// The corpora and the GMime reader where tests/peers puts them in the
// build tree.
#define VORL_MIME_CORPORA VORL_BINARY_DIR "/mime-corpora"
#define VORL_MIME_GENERATED VORL_BINARY_DIR "/mime-generated"
#define VORL_GMIME_PARTS VORL_BINARY_DIR "/tests/peers/gmime_parts"
#include "peers/mime_oracles.h"

namespace vorl::test::decode {

namespace mo = vorl::test::mime;

inline std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "name: value" with the name in lower case and the value's white space
// made single blanks.
inline std::string header_form(const std::string &line) {
    const size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
    std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
    auto squeeze = [](const std::string &s) {
        std::string out;
        for (char c : s) {
            const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
            if (blank) {
                if (!out.empty() && out.back() != ' ') out += ' ';
            } else {
                out += c;
            }
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    };
    return lower(squeeze(name)) + ": " + squeeze(value);
}

// One part as Python's email package gives it.
struct Theirs {
    int level = 0, index = 0;
    bool container = false;
    std::string type;
    std::multiset<std::string> header;
    std::string raw, text;  // digests of the decoded payload
};

inline std::map<std::string, std::vector<Theirs>> python_parts(const std::vector<std::string> &paths) {
    std::string command =
        std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR + "/tests/api/decode_message_parts.py";
    for (const auto &p : paths) command += " '" + p + "'";
    std::istringstream out(vorl::test::run_command(command + " 2>&1"));
    std::map<std::string, std::vector<Theirs>> all;
    std::vector<Theirs> *cur = nullptr;
    for (std::string line; std::getline(out, line);) {
        if (line.compare(0, 2, "# ") == 0) {
            cur = &all[line.substr(2)];
        } else if (cur != nullptr && line.compare(0, 2, "P ") == 0) {
            std::istringstream f(line.substr(2));
            Theirs t;
            std::string kind;
            f >> t.level >> t.index >> kind >> t.type;
            t.container = kind == "c";
            cur->push_back(t);
        } else if (cur != nullptr && !cur->empty() && line.compare(0, 2, "H ") == 0) {
            cur->back().header.insert(header_form(line.substr(2)));
        } else if (cur != nullptr && !cur->empty() && line.compare(0, 2, "D ") == 0) {
            std::istringstream f(line.substr(2));
            f >> cur->back().raw >> cur->back().text;
        } else if (cur != nullptr && line.compare(0, 6, "error ") == 0) {
            cur->clear();
            cur->push_back(Theirs{-1, -1, false, line, {}, "", ""});
        }
    }
    return all;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The dotted index of every part of ours ("1", "1.2", ...).
inline std::vector<std::string> paths_of(const Session &s) {
    std::vector<std::string> at(1), out;
    for (const auto &p : s.parts) {
        at.resize(static_cast<size_t>(p.level) + 1);
        at[p.level] = p.level == 1 ? "1" : at[p.level - 1] + "." + std::to_string(p.index);
        out.push_back(at[p.level]);
    }
    return out;
}

inline bool secured(const std::string &type) { return type == "multipart/signed" || type == "multipart/encrypted"; }

inline std::string encoding_of(const vorl::test::DecodedPart &p) {
    for (const auto &h : p.header) {
        const std::string f = header_form(h);
        if (f.compare(0, 27, "content-transfer-encoding: ") == 0) return lower(f.substr(27));
    }
    return "";
}

// An encoding whose data is the text itself.
inline bool plain_encoding(const std::string &e) {
    return e.empty() || e == "7bit" || e == "8bit" || e == "binary";
}

inline std::string with_final_lf(std::string text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

inline std::string describe(const vorl::test::DecodedPart &p, const std::string &path) {
    return path + " kind " + std::to_string(p.kind) + " level " + std::to_string(p.level) + " index " +
           std::to_string(p.index);
}

// The first difference from Python's parts, or empty.
inline std::string against_python(const Session &s, const std::vector<Theirs> &theirs) {
    const std::vector<std::string> paths = paths_of(s);
    size_t k = 0;
    for (size_t t = 0; t < theirs.size(); ++t, ++k) {
        const Theirs &th = theirs[t];
        if (k >= s.parts.size()) return "ours end before python's part at level " + std::to_string(th.level);
        const auto &p = s.parts[k];
        const std::string where = describe(p, paths[k]);
        if (p.level != th.level || p.index != th.index) return where + ": python's is level " +
                                                              std::to_string(th.level) + " index " +
                                                              std::to_string(th.index);
        std::multiset<std::string> ours;
        for (const auto &h : p.header) ours.insert(header_form(h));
        if (ours != th.header) {
            std::string d = where + ": header differs; ours:";
            for (const auto &h : ours) d += "\n    " + h;
            d += "\n  python's:";
            for (const auto &h : th.header) d += "\n    " + h;
            return d;
        }
        if (secured(th.type)) {
            if (p.kind == VORL_DECODE_CONTAINER) return where + ": a secured part is a container";
            while (t + 1 < theirs.size() && theirs[t + 1].level > th.level) ++t;
            continue;
        }
        if ((p.kind == VORL_DECODE_CONTAINER) != th.container) return where + ": python's container " +
                                                                      std::to_string(th.container);
        if (p.kind == VORL_DECODE_CONTAINER || th.raw == "?") continue;
        const bool bytes = p.kind == VORL_DECODE_BINARY && !plain_encoding(encoding_of(p));
        const std::string mine = bytes ? mo::sha256_hex(p.content) : mo::sha256_hex(with_final_lf(p.content));
        if (mine != (bytes ? th.raw : th.text))
            return where + ": decoded content differs (" + std::to_string(p.content.size()) + " bytes)";
    }
    if (k != s.parts.size()) return describe(s.parts[k], paths[k]) + ": python has no such part";
    return "";
}

// The first difference from GMime's part lines, or empty.
inline std::string against_gmime(const Session &s, const mo::PartLines &lines) {
    const std::vector<std::string> paths = paths_of(s);
    size_t k = 0;
    for (size_t t = 0; t < lines.size(); ++t, ++k) {
        std::istringstream f(lines[t]);
        int depth = 0;
        std::string index, type, params, hash;
        f >> depth >> index >> type >> params >> hash;
        if (k >= s.parts.size()) return "ours end before gmime's " + lines[t];
        const auto &p = s.parts[k];
        const std::string where = describe(p, paths[k]);
        if (p.level != depth + 1 || paths[k] != index) return where + ": gmime's is " + lines[t];
        if (secured(type)) {
            if (p.kind == VORL_DECODE_CONTAINER) return where + ": a secured part is a container";
            while (t + 1 < lines.size() && std::stoi(lines[t + 1]) > depth) ++t;
            continue;
        }
        if ((p.kind == VORL_DECODE_CONTAINER) != (hash == "-")) return where + ": gmime's is " + lines[t];
        if (p.kind != VORL_DECODE_TEXT) continue;
        const std::string e = encoding_of(p);
        if (!plain_encoding(e) && e != "quoted-printable") continue;
        // A quoted-printable text that ends in a soft line break has no
        // final line feed, which the readers' byte rule does not add.
        const bool qp_open_end = e == "quoted-printable" && mo::sha256_hex(p.content) == hash;
        if (mo::sha256_hex(mo::leaf_text(p.content)) != hash && !qp_open_end)
            return where + ": text differs from gmime's";
    }
    if (k != s.parts.size()) return describe(s.parts[k], paths[k]) + ": gmime has no such part";
    return "";
}

// The corpora, fetched and generated as the fixture of the MIME cases
// does (both steps do nothing when all is there), one process at a time.
inline bool corpora_ready() {
    const std::string lock = std::string(VORL_BINARY_DIR) + "/mime-corpora.lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return false;
    int fetched = -1, generated = -1;
    vorl::test::run_command(std::string(VORL_SOURCE_DIR) + "/tests/support/fetch_mime_corpora.sh " +
                                mo::corpora_dir() + " >/dev/null 2>&1",
                            &fetched);
    vorl::test::run_command("/usr/bin/python3 " + std::string(VORL_SOURCE_DIR) +
                                "/tests/peers/make_mime_messages.py " + mo::generated_dir() + " >/dev/null 2>&1",
                            &generated);
    close(fd);
    return fetched == 0 && generated == 0;
}

}  // namespace vorl::test::decode

#endif
