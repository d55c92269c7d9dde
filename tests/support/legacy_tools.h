// legacy_tools.h - Debian's makers and readers of the attachment formats
// that predate MIME, run as separate programs: the independent side of the
// tests and benchmarks of the MIME walk's older conventions.
//
// uuencode and uudecode (sharutils), base64 (coreutils), tar (GNU tar, in
// its ustar and gnu formats), uudeview (uudeview: every attachment it finds
// in a text), binhex and hexbin (macutils, BinHex 4.0 of a plain data
// file).  Each wrapper writes its input into a scratch directory of its
// own, runs the program there with its standard input, output and error
// in files (so no pipe can fill up), waits for it under a hard time-out
// and returns its output.  A failure (program missing, non-zero exit, time
// out, unreadable output) is a false result with the reason in *error.
//
// No test framework here: benchmark programs link this as well as tests.
#ifndef VORL_TESTS_SUPPORT_LEGACY_TOOLS_H
#define VORL_TESTS_SUPPORT_LEGACY_TOOLS_H

#include <string>
#include <vector>

namespace vorl::test {

// A named run of bytes: a file, an archive member, an attachment.
struct NamedBytes {
    std::string name;
    std::string bytes;
    bool operator==(const NamedBytes &) const = default;
};

// What a program left: its exit status (-1 when it did not exit by itself,
// -2 when it could not be started), its standard output and error.
struct ToolRun {
    int status = -2;
    std::string out;
    std::string err;
};

// The programs of the wrappers below that are not on PATH, joined by
// blanks; empty when all are there.  Callers fail with it (CI installs
// them: sharutils, coreutils, tar, uudeview, macutils).
std::string legacy_tools_missing();

// Runs argv in directory dir with standard input from the file stdin_path
// (/dev/null when empty), killing it after timeout_seconds.
ToolRun run_tool(const std::vector<std::string> &argv, const std::string &dir, const std::string &stdin_path = "",
                 int timeout_seconds = 120);

// uuencode of bytes under name, from a file of mode 600: the block from
// "begin 600 name" to "end".
bool tool_uuencode(const std::string &bytes, const std::string &name, std::string *text, std::string *error);
// uudecode of a text holding one uuencoded block: its name (as on the
// begin line) and bytes.
bool tool_uudecode(const std::string &text, NamedBytes *file, std::string *error);

// base64 of bytes, lines of wrap characters (0: one line).
bool tool_base64_encode(const std::string &bytes, int wrap, std::string *text, std::string *error);
// base64 -d of a text.
bool tool_base64_decode(const std::string &text, std::string *bytes, std::string *error);

enum class TarFormat { ustar, gnu };
// tar -c of the members in the order given (names may hold "/"; the
// folders are made but not archived), owner and group 0, mode 644,
// modification time 0.
bool tool_tar_create(const std::vector<NamedBytes> &members, TarFormat format, std::string *archive,
                     std::string *error);
// tar -x of an archive into dir (made when missing): the regular files
// found below dir afterwards, by path relative to dir, sorted by name.
bool tool_tar_extract(const std::string &archive, const std::string &dir, std::vector<NamedBytes> *files,
                      std::string *error);

// uudeview -i -p DIR on the file at path: every file it wrote into a fresh
// DIR, sorted by name.  A text without attachments gives none and true.
bool tool_uudeview(const std::string &path, std::vector<NamedBytes> *files, std::string *error);
// The same on a text, written to a file named name first.
bool tool_uudeview_text(const std::string &text, const std::string &name, std::vector<NamedBytes> *files,
                        std::string *error);

// binhex -d of a file named name holding bytes as its data fork (type
// TEXT, creator MACA): the BinHex 4.0 text with its notice line.
bool tool_binhex(const std::string &bytes, const std::string &name, std::string *text, std::string *error);
// hexbin -d of a BinHex 4.0 text: the Macintosh name and the data fork.
bool tool_hexbin(const std::string &text, NamedBytes *file, std::string *error);

}  // namespace vorl::test

#endif
