// mime_oracles.h - the two outside readers of MIME structure that the MIME
// tests compare against (GMime: tests/peers/gmime_parts.c; Python's email
// package: tests/peers/python_parts.py), the messages they are run on, and
// the table of messages on which the two disagree.
//
// The part lines.  Each reader prints, for a message, one line per MIME
// part in depth-first order (a part before its children):
//
//     DEPTH INDEX TYPE PARAMS HASH
//
// DEPTH   0 for the message's own body entity; a part of a container at
//         depth d, and the body entity of a message enclosed by a part at
//         depth d, are at d + 1.
// INDEX   "1" for the message's body entity; the k-th part (from 1) of the
//         container P is "P.k"; the body entity of a message enclosed by P
//         is "P.1".
// TYPE    type "/" subtype in lower case, as the reader holds it (its
//         defaults for a missing or unreadable Content-Type included).
// PARAMS  "-" when none, else the Content-Type parameters as name=value
//         joined by ";", sorted bytewise; the name in lower case, the value
//         as the reader decoded it (quotes removed, RFC 2231 continuations
//         joined and their charset applied) in UTF-8; a parameter without a
//         name is left out.  In TYPE and PARAMS every byte outside "!" to
//         "~", and "%", ";" and "=" inside names and values, is written %XX
//         with upper-case hex digits.
// HASH    "-" for a container: a multipart/* part (parts found or not; a
//         multipart whose boundary never occurs is a container without
//         parts) and a part whose body the reader reads as an enclosed
//         message.  "?" where the reader keeps no text of the part
//         (Python's message/delivery-status, read as header blocks; GMime
//         has no such case); it matches any HASH.  For any other part, a
//         leaf, the lower-case hex SHA-256 of its text T:
//           C  the content: the bytes after the empty line that ends the
//              part's header, up to but not including the line end (CR LF
//              or LF) before the next boundary line, or up to the end of
//              the input;
//           T  C with every CR LF replaced by LF, and an LF added when it is
//              not empty and does not end with one; for a part whose
//              Content-Transfer-Encoding is quoted-printable, T is then
//              replaced by its quoted-printable decoding (done by the
//              reader's own decoder).
//         Base64 and every other encoding are left as they stand: T is the
//         encoded text.  So an empty leaf hashes the empty text, and a
//         one-line leaf "abc" before a boundary hashes "abc\n", which is
//         the text of its lines each followed by LF.
//
// Each reader prints "# FILE" before a file's lines and "error TEXT" in
// place of a tree it could not read.
//
// The messages: the email package's test messages (47, Debian's
// libpython3.11-testsuite) and enmime's test messages (79, the folders mail,
// low-quality and parts of golang-github-jhillyerd-enmime-dev), both fetched
// into the build tree by tests/support/fetch_mime_corpora.sh (the ctest
// fixture "mime_corpora"), and the generated messages of
// tests/peers/make_mime_messages.py, each with a NAME.parts file holding the
// tree it was built from.  A message is named by its path below the corpus
// folder ("python/msg_02.txt", "enmime/parts/multimixed.raw") or
// "generated/NAME.eml".
//
// The table tests/fixtures/mime/oracle_disagreements.txt lists the messages
// on which the readers give different trees, one a line: the name, blanks,
// and why.
#ifndef VORL_TESTS_PEERS_MIME_ORACLES_H
#define VORL_TESTS_PEERS_MIME_ORACLES_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "support/testkit.h"

namespace vorl::test::mime {

// The SHA-256 of text in lower-case hex, as the readers print a leaf's.
inline std::string sha256_hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// The part lines of one message, or the reader's "error" line alone.
using PartLines = std::vector<std::string>;

inline std::string corpora_dir() { return VORL_MIME_CORPORA; }
inline std::string generated_dir() { return VORL_MIME_GENERATED; }

// The path of a message named as above.
inline std::string message_path(const std::string &name) {
    const std::string gen = "generated/";
    if (name.compare(0, gen.size(), gen) == 0) return generated_dir() + "/" + name.substr(gen.size());
    return corpora_dir() + "/" + name;
}

// The names of the messages in folder dir (below root, named from prefix)
// whose file name ends in suffix, sorted.
inline std::vector<std::string> messages_in(const std::string &root, const std::string &dir, const std::string &prefix,
                                            const std::string &suffix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root + "/" + dir, ec)) {
        const std::string file = e.path().filename().string();
        if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(prefix + file);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> python_messages() { return messages_in(corpora_dir(), "python", "python/", ".txt"); }

inline std::vector<std::string> enmime_messages() {
    std::vector<std::string> all;
    for (const char *folder : {"mail", "low-quality", "parts"}) {
        auto some =
            messages_in(corpora_dir(), std::string("enmime/") + folder, std::string("enmime/") + folder + "/", ".raw");
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

inline std::vector<std::string> generated_messages() { return messages_in(generated_dir(), ".", "generated/", ".eml"); }

// Runs a reader ("gmime" or "python") over the files; the lines of each, by
// path.  A file the reader printed nothing for is absent.
inline std::map<std::string, PartLines> read_files(const std::string &reader, const std::vector<std::string> &paths) {
    std::string command = reader == "gmime"
                              ? std::string(VORL_GMIME_PARTS)
                              : std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR + "/tests/peers/python_parts.py";
    for (const auto &p : paths) command += " '" + p + "'";
    std::map<std::string, PartLines> trees;
    std::istringstream out(run_command(command + " 2>&1"));
    PartLines *cur = nullptr;
    for (std::string line; std::getline(out, line);) {
        if (line.compare(0, 2, "# ") == 0 && std::find(paths.begin(), paths.end(), line.substr(2)) != paths.end())
            cur = &trees[line.substr(2)];
        else if (cur)
            cur->push_back(line);
    }
    return trees;
}

// The same for messages by name.
inline std::map<std::string, PartLines> read_trees(const std::string &reader, const std::vector<std::string> &names) {
    std::vector<std::string> paths;
    for (const auto &n : names) paths.push_back(message_path(n));
    auto by_path = read_files(reader, paths);
    std::map<std::string, PartLines> trees;
    for (const auto &n : names) {
        auto it = by_path.find(message_path(n));
        if (it != by_path.end()) trees[n] = it->second;
    }
    return trees;
}

// The text T of a leaf whose content is C and whose transfer encoding is not
// quoted-printable: CR LF as LF, and a final LF unless empty.
inline std::string leaf_text(const std::string &content) {
    std::string text;
    text.reserve(content.size() + 1);
    for (size_t i = 0; i < content.size(); ++i)
        if (!(content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')) text += content[i];
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// The undecoded content C of leaf index of the file as Python's email
// package holds it (its payload bytes, line ends untouched); ok false when
// there is no such leaf.
inline std::string python_payload(const std::string &path, const std::string &index, bool *ok = nullptr) {
    int status = -1;
    std::string bytes = run_command(std::string("/usr/bin/python3 ") + VORL_SOURCE_DIR +
                                        "/tests/peers/python_parts.py --payload '" + index + "' '" + path + "'",
                                    &status);
    if (ok) *ok = status == 0;
    return bytes;
}

// The lines of a generated message's NAME.parts file.
inline PartLines built_tree(const std::string &name) {
    std::string path = message_path(name);
    path = path.substr(0, path.size() - 4) + ".parts";
    std::ifstream in(path);
    PartLines lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Two part lines alike, a "?" HASH matching any.
inline bool same_line(const std::string &a, const std::string &b) {
    if (a == b) return true;
    const auto cut_a = a.rfind(' '), cut_b = b.rfind(' ');
    if (cut_a == std::string::npos || cut_b == std::string::npos) return false;
    const std::string ha = a.substr(cut_a + 1), hb = b.substr(cut_b + 1);
    return (ha == "?" || hb == "?") && a.substr(0, cut_a) == b.substr(0, cut_b);
}

inline bool same_tree(const PartLines &a, const PartLines &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_line);
}

// The disagreement table: name to reason.
inline std::map<std::string, std::string> disagreements() {
    std::ifstream in(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/mime/oracle_disagreements.txt");
    std::map<std::string, std::string> table;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto cut = line.find_first_of(" \t");
        const auto reason = cut == std::string::npos ? cut : line.find_first_not_of(" \t", cut);
        table[line.substr(0, cut)] = reason == std::string::npos ? "" : line.substr(reason);
    }
    return table;
}

}  // namespace vorl::test::mime

#endif
