// definitions_test.cc - compiling command definitions, their option files
// and the compiled command image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/cli.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;

// The text is passed with its length, so what counts is the size of the string and not a
// terminating zero; an empty string gives a vstring of length 0, which load uses for "no options"
// and "no image".
vstring vs(const std::string &s) {
    vstring v{};
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// What one cl_init left behind. value is its return value, reply and text come from cl_rrply, and
// the two statuses can differ: a bad definition file gives value RP_FOPN while reply holds the
// status of the particular mistake.
struct Loaded {
    rp_replyval value;
    rp_replyval reply;
    std::string text;
};

// Runs cl_init and fetches its reply at once. The tables are global and a second cl_init keeps the
// definitions already loaded, so a test that wants to read anew after a successful load must call
// cl_end first.
Loaded load(const std::string &file, const std::string &options = "", const std::string &image = "") {
    const vstring f = vs(file), o = vs(options), i = vs(image);
    Loaded l{cl_init(&f, &o, &i, 0), 0, ""};
    rp_bufstruct reply{};
    cl_rrply(&reply);
    l.reply = reply.rp_val;
    // The text is built from rp_line.length and copied out, because reply is local to this
    // function.
    l.text = std::string(reply.rp_line.body, static_cast<size_t>(reply.rp_line.length));
    return l;
}

// Table references count from 1 and 0 means none, so entry n is type_def[n - 1]. A result of 0
// from keyword must not be passed on to here.
const cl_type_info &type(int32_t n) { return cl_master_table->type_def[n - 1]; }

// The keyword names of the type header h in table order.
std::vector<std::string> keywords(int32_t h) {
    // A type header is followed directly by its keywords, and its cl_count says how many there
    // are: a header at entry 10 with a count of 4 owns entries 11 to 14.
    std::vector<std::string> names;
    for (int32_t k = 1; k <= type(h).cl_value.cl_count; ++k) names.emplace_back(type(h + k).cl_name);
    return names;
}

// Gives the entry number in the type table, not the position within the type, so the result can go
// straight to type(); 0 means that the name is not there.
int32_t keyword(int32_t h, const char *name) {
    for (int32_t k = 1; k <= type(h).cl_value.cl_count; ++k)
        if (std::strcmp(type(h + k).cl_name, name) == 0) return h + k;
    return 0;
}

// Verbs are the keywords of the type at verb_base. For such a keyword cl_value.cl_type is an entry
// of the syntax table, where for SHOW_WHAT or MODE it is one of the type table.
const cl_syntax_info &verb(const char *name) {
    const int32_t k = keyword(cl_master_table->head.verb_base, name);
    EXPECT_NE(k, 0) << name;
    return cl_master_table->syntax_def[type(k).cl_value.cl_type - 1];
}

// The disallow program of a syntax: "OP name" or "OP value" per node.
std::vector<std::string> program(const cl_syntax_info &s) {
    // Walks the nodes from the head on, in table order, and writes one string for each. The
    // strings in ops are indexed by cl_op, so their order has to match the numeric values of the
    // cl_disallow operators.
    std::vector<std::string> out;
    static const char *const ops[] = {"AND", "OR", "ANY2", "NOT", "NEG", "NOP", "LEAF", "CONST"};
    const int32_t head = s.cl_disallow;
    if (head == 0) return out;
    // The head is itself a node, a CONST whose value counts the nodes after it. "CONST 4" is
    // therefore followed by four more strings, and the loop below includes both ends.
    const int32_t n = cl_master_table->disallow_def[head - 1].un.cl_value;
    for (int32_t i = head; i <= head + n; ++i) {
        const cl_disallow_node &d = cl_master_table->disallow_def[i - 1];
        // The operand is a union: ANY2 and CONST hold a number, the other operators a name. The
        // name may be empty, which is why some expected strings end in a blank, such as "OR ".
        const bool counted = d.cl_op == cl_disallow_any2 || d.cl_op == cl_disallow_const;
        out.push_back(std::string(ops[d.cl_op]) + " " + (counted ? std::to_string(d.un.cl_value) : d.un.cl_name));
    }
    return out;
}

// Collects the standard output of a shell command. *status receives the wait status from pclose,
// which is 0 for a command that exits with 0; if popen fails, the result is empty and *status
// keeps what the caller put there.
std::string run(const std::string &command, int *status) {
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = ::pclose(p);
    return out;
}

// Has a separate Python program read the image, so that the layout is not judged by the code that
// wrote it. Standard error is joined to the output, which lets a failed assertion show the reason.
std::string checker(const std::string &image, int *status) {
    return run("/usr/bin/python3 " VORL_SOURCE_DIR "/tools/cmdimagecheck.py --dump " + image + " 2>&1", status);
}

// Each test gets its own installation of site A, while the command tables are global to the
// process. cl_end in TearDown drops them, also after a failed ASSERT, so that the next test does
// not find them loaded.
class SiteACommands : public ::testing::Test {
  protected:
    void SetUp() override { site_.lay_site_a(); }
    void TearDown() override { cl_end(); }
    // The path that the logical name VORL_COMMAND_DATA leads to at this site; an image written
    // here is the one load finds under that name.
    std::string image() const { return site_.root() + "/vorl_command.img"; }
    Installation site_;
};

// Loads one definition file that uses the whole language and follows the references through the
// tables: verb to syntax, syntax to qualifiers and parameters, and from those to value types and
// further syntaxes.
TEST_F(SiteACommands, CompilesEveryConstructOfTheDefinitionFile) {
    const Loaded l = load("VORL_COM:vorl");
    ASSERT_EQ(l.value, RP_OK) << l.text;
    // config_read says that the definitions were compiled from text; tables taken from an image
    // would give config_mapped.
    EXPECT_EQ(cl_environment.config_status, config_read);
    const cl_master_head &h = cl_master_table->head;
    // The version is compared as ten bytes padded with blanks, five characters and five blanks,
    // since the field is not treated as a zero-terminated string.
    EXPECT_EQ(std::string(h.version_string, 10), "6.0-1     ");
    EXPECT_EQ(h.syntax_size, 32);  // from vorl.cop
    EXPECT_EQ(h.type_size, 200);
    EXPECT_EQ(h.label_size, 64);
    EXPECT_STREQ(h.cl_ident, "site-a 1.0");
    EXPECT_STREQ(h.cl_module, "VORL_COMMANDS");
    // %ELIFDEF after a taken %IFDEF takes its branch too: BOTH is defined.
    EXPECT_EQ(keywords(h.verb_base), (std::vector<std::string>{"BOTH", "SEND", "SHOW", "STOP"}));

    const cl_syntax_info &show = verb("SHOW");
    EXPECT_STREQ(show.cl_image, "VORL_EXE:SHOW.EXE");
    EXPECT_EQ(keywords(show.cl_qualifiers), (std::vector<std::string>{"ALL", "LIST", "LISTING", "OUTPUT"}));
    // cl_unique is the number of characters that tells a keyword from the others of its type. LIST
    // is the beginning of LISTING and needs all 4, LISTING needs 5 ("LISTI"), and ALL and OUTPUT
    // differ from the rest at their first letter.
    EXPECT_EQ(type(keyword(show.cl_qualifiers, "LIST")).cl_unique, 4);
    EXPECT_EQ(type(keyword(show.cl_qualifiers, "LISTING")).cl_unique, 5);
    EXPECT_EQ(type(keyword(show.cl_qualifiers, "ALL")).cl_unique, 1);
    EXPECT_EQ(type(keyword(show.cl_qualifiers, "OUTPUT")).cl_unique, 1);
    const cl_type_info &listing = type(keyword(show.cl_qualifiers, "LISTING"));
    EXPECT_EQ(listing.cl_flags, uint32_t(CL_QUALIFIER | CL_POSITIONAL));
    const cl_type_info &output = type(keyword(show.cl_qualifiers, "OUTPUT"));
    // A negative cl_type is no entry of the type table and must not be given to type(); positive
    // values, as for the first parameter below, are entries that can be followed.
    EXPECT_EQ(output.cl_value.cl_type, -10);
    EXPECT_STREQ(output.cl_value.cl_default, "SYS$OUTPUT:SHOW.LIS");
    EXPECT_EQ(output.cl_value.cl_flags, uint32_t(CL_QUALIFIER | CL_NEGATABLE | CL_DEFAULT));
    EXPECT_STREQ(type(keyword(show.cl_qualifiers, "LIST")).cl_label, "LISTED");
    // The program is in postfix order. An operator with a name carries its last operand in the
    // same node, so "LEAF ALL", "AND LIST" stands for ALL and LIST; the final "OR " has no name
    // and joins that result with "NEG OUTPUT".
    EXPECT_EQ(program(show), (std::vector<std::string>{"CONST 4", "LEAF ALL", "AND LIST", "NEG OUTPUT", "OR "}));
    // Path tokens keep their punctuation; their letters are upper-cased.
    const int32_t what = show.cl_parameters[0].cl_value.cl_type;
    EXPECT_STREQ(type(what).cl_name, "SHOW_WHAT");
    EXPECT_EQ(keywords(what), (std::vector<std::string>{"CHANNEL", "CHANNELS", "QUEUE", "QUEUES"}));
    EXPECT_EQ(type(keyword(what, "CHANNEL")).cl_unique, 7);
    EXPECT_EQ(type(keyword(what, "CHANNELS")).cl_unique, 8);
    EXPECT_EQ(type(keyword(what, "QUEUE")).cl_flags, uint32_t(CL_HIDDEN | CL_WORLD));
    EXPECT_EQ(show.cl_parameters[0].cl_value.cl_flags, uint32_t(CL_PARAMETER | CL_REQUIRED));
    EXPECT_STREQ(show.cl_parameters[0].cl_prompt, "What");
    EXPECT_EQ(show.cl_parameters[1].cl_value.cl_type, 0);

    const cl_syntax_info &stop = verb("STOP");
    EXPECT_STREQ(stop.cl_routine, "STOP_ROUTINE");  // after a "!+!" marker
    EXPECT_EQ(stop.cl_flags, uint32_t(CL_NODISALLOWS | CL_NOPARAMETERS));
    const cl_type_info &wait = type(keyword(stop.cl_qualifiers, "WAIT"));
    EXPECT_STREQ(wait.cl_value.cl_default, "00:01");
    EXPECT_EQ(wait.cl_value.cl_type, -9);

    const cl_syntax_info &send = verb("SEND");
    EXPECT_STREQ(send.cl_parameters[1].cl_value.cl_default, "\"quoted\" text");
    EXPECT_EQ(send.cl_parameters[1].cl_flags, uint32_t(CL_PARAMETER | CL_DEFAULT));
    EXPECT_EQ(send.cl_parameters[1].cl_value.cl_type, -1);
    // Here SUBJECT and "NOT FILE" are joined by a nameless AND before the OR adds MODE.BINARY: the
    // nameless operators work on the results before them.
    EXPECT_EQ(program(send), (std::vector<std::string>{"CONST 5", "LEAF MODE.BINARY", "LEAF SUBJECT",
                                                       "NOT FILE", "AND ", "OR "}));
    const cl_type_info &file = type(keyword(send.cl_qualifiers, "FILE"));
    // FILE refers to a syntax of its own, so ASCII and COPIES are found under that syntax and not
    // among the qualifiers of SEND.
    const cl_syntax_info &send_file = cl_master_table->syntax_def[file.cl_syntax - 1];
    EXPECT_EQ(keywords(send_file.cl_qualifiers), (std::vector<std::string>{"ASCII", "COPIES"}));
    const cl_type_info &ascii = type(keyword(send_file.cl_qualifiers, "ASCII"));
    EXPECT_STREQ(ascii.cl_description, "plain copies");
    EXPECT_EQ(ascii.cl_flags, uint32_t(CL_QUALIFIER | CL_NEGATABLE | CL_HIDDEN));
    // "ANY2 3" applies to the three leaves just before it. The count keeps it from reaching
    // further back to the result of "NOT ", which the last OR still needs.
    EXPECT_EQ(program(send_file), (std::vector<std::string>{"CONST 8", "LEAF COPIES", "AND FILE", "NOT ",
                                                            "LEAF COPIES", "LEAF FILE", "LEAF MODE.BINARY",
                                                            "ANY2 3", "OR "}));
    // a keyword referring to a syntax defined after it, resolved
    EXPECT_EQ(type(keyword(what, "QUEUES")).cl_syntax, file.cl_syntax);
    // The value of MODE is a keyword type, so the same header and keyword layout applies as for
    // qualifiers. BASE64 and BINARY share their first letter, which gives BASE64 a cl_unique of 2.
    const int32_t mode = type(keyword(send.cl_qualifiers, "MODE")).cl_value.cl_type;
    EXPECT_EQ(keywords(mode), (std::vector<std::string>{"BASE64", "BINARY", "TEXT"}));
    EXPECT_STREQ(type(keyword(mode, "TEXT")).cl_description, "VORL_COM:TEXT.TXT");
    EXPECT_EQ(type(keyword(mode, "BASE64")).cl_unique, 2);
}

// One small bad file per message: status and the exact text with its
// position.
TEST(CommandDefinitionErrors, EachMessageCarriesItsStatusAndPosition) {
    vorl::test::TempDir dir;
    struct Case {
        const char *text;
        rp_replyval status;
        const char *message;
        int line;
    } const cases[] = {
        {"define verb\n", RP_EOF, "verb name not supplied", 1},
        {"define verb \"x\"\n", RP_NO, "verb name x must be a valid symbol", 1},
        {"define thing X\n", RP_NO, "illegal DEFINE argument THING", 1},
        {"\n\nshow\n", RP_NO, "unrecognized command SHOW", 3},
        {"ident a\nident b\n", RP_CONFLICT, "Multiple IDENT commands not allowed", 2},
        {"module\n", RP_EOF, "Missing MODULE command argument", 1},
        {"ident A2345678901234567890123456789012345678901\n", RP_NO,
         "IDENT parameter A2345678901234567890123456789012345678901 too long", 1},
        {"define verb V\n parameter P9\n", RP_NO, "invalid parameter name \"P9\" in V verb definition", 2},
        {"define syntax S\n parameter P01\n", RP_NO, "invalid parameter name \"P01\" in S syntax definition", 2},
        {"define verb V\n parameter P1\n parameter P1\n", RP_CONFLICT, "multiple P1 parameters in V verb definition", 3},
        {"define verb V\n parameter P1, label=A, label=B\n", RP_CONFLICT,
         "More than one label clause in V verb parameter definition", 2},
        {"define syntax S\n parameter P1, label B\n", RP_NO,
         "Missing \"=\" in label clause of S syntax parameter definition", 2},
        {"define verb V\n parameter P1, prompt=(\n", RP_NO, "prompt must be a valid string in V verb parameter definition", 2},
        {"define verb V\n qualifier Q, value(required, default=x)\n", RP_CONFLICT,
         "default/required conflict in Q qualifier definition", 2},
        {"define verb V\n qualifier Q, value(concatenate, noconcatenate)\n", RP_CONFLICT,
         "concatenate/noconcatenate conflict in Q qualifier definition", 2},
        {"define verb V\n qualifier Q, value(type=T, type=T)\n", RP_CONFLICT,
         "more than one type clause in Q qualifier definition", 2},
        {"define verb V\n qualifier Q, value(list open x)\n", RP_NO,
         "value clause must end with \")\" in Q qualifier definition", 2},
        {"define verb V\n qualifier Q, value, value\n", RP_CONFLICT, "more than one value clause in Q qualifier definition", 2},
        {"define verb V\n qualifier Q, placement=SIDEWAYS\n", RP_NO,
         "unknown placement value SIDEWAYS in Q qualifier definition", 2},
        {"define verb V\n qualifier Q, placement=local, placement=global\n", RP_CONFLICT,
         "placement already specified for Q qualifier", 2},
        {"define verb V\n qualifier \"q\"\n", RP_NO, "qualifier name qmust be a valid symbol in V verb definition", 2},
        {"define verb V\n qualifier LIST\n qualifier LIST\n", RP_CONFLICT,
         "keywords/qualifiers with identical name LIST not allowed.", 3},
        {"define verb V\n qualifier Q\n noqualifiers\n", RP_CONFLICT, "noqualifiers/qualifier incompatibility in V verb definition", 3},
        {"define verb V\n nodisallows\n disallow A\n", RP_CONFLICT, "disallow/nodisallows incompatibility in V verb definition", 3},
        {"define verb V\n routine A\n routine B\n", RP_NO, "more than one routine clause in V verb definition", 3},
        {"define syntax S\n routine A\n routine B\n", RP_CONFLICT, "more than one routine clause in S syntax definition", 3},
        {"define verb V\n image (\n", RP_NO, "invalid image name \"(\" in V verb definition", 2},
        {"define verb V\n qualifier Q, description=x\n", RP_NO, "unrecognized command DESCRIPTION", 2},
        {"define type T\n keyword K, label=A, label=B\n", RP_NO, "More than one label clause in K keyword definition", 2},
        {"define type\n", RP_EOF, "type name not supplied", 1},
        {"define verb V\n disallow (A and B\n", RP_NO, "Missing right parenthesis in disallow clause in V verb definition", 2},
        {"define verb V\n disallow any2 A\n", RP_NO, "Missing left parenthesis in disallow any2 clause in V verb definition", 2},
        {"define verb V\n disallow A.\n", RP_EOF, "disallow clause for is incomplete in V verb definition", 2},
        {"define verb V\n disallow\n", RP_EOF, "disallow clause not supplied in V verb definition", 2},
        {"define verb V\n qualifier Q, syntax=NOWHERE\n", RP_HOST, "syntax NOWHERE was referenced but never defined", 2},
        {"define verb V\n qualifier Q, value(type=NOTYPE)\n", RP_HOST, "type NOTYPE was referenced but never defined", 2},
        {"define verb V\ndefine syntax S\n qualifier Q, syntax=V\n", RP_CONFLICT,
         "improper definition/use of type/syntax/verb V", 3},
        {"define syntax S\n qualifier Q, syntax=V\ndefine verb V\n", RP_CONFLICT,
         "improper definition/use of type/syntax/verb V", 3},
        {"define type T\ndefine type T\n", RP_CONFLICT, "duplicate definition of type/syntax/verb T", 2},
        {"define verb V\n qualifier Q2345678901234567890123456789012345678901\n", RP_NO,
         "qualifier name Q2345678901234567890123456789012345678901 is too long -- shorten", 2},
        {"define verb V-\x01\n", RP_PARSE, "illegal character \"\\x01\" found", 1},
        {"define verb \xe9\n", RP_PARSE, "illegal character \"\\xE9\" found", 1},
        {"define verb -V\n", RP_PARSE, "illegal character \"-\" found", 1},
        {"define verb \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
         RP_NO, "token is too long", 1},
        {"%ENDIF\n", RP_NO, "unmatched %ENDIF encountered", 1},
        {"%ELIFDEF X\n", RP_NO, "unmatched %ELIFDEF encountered", 1},
        {"%ifdef\n", RP_NO, "required argument to %IFDEF is missing", 1},
        {"%DEFINE X\n%define x\n", RP_NO, "x is already defined", 2},
        {"%UNDEFINE X\n", RP_NO, "X must be defined to be undefined", 1},
        {"%\n", RP_NO, "blank preprocessor directive illegal", 1},
        {"%FROB\n", RP_NO, "unknown preprocessor directive FROB", 1},
        {"<VORL_COM:no_such_file.cld\n", RP_FOPN, "cannot open command include file", 1},
    };
    // The cases share one file name, and each is written, loaded and ended in turn. cl_end belongs
    // at the end of the pass, before the next file is loaded.
    for (const Case &c : cases) {
        const std::string file = dir.write("bad.cld", c.text);
        const Loaded l = load(file);
        // cl_init answers RP_FOPN for every mistake in the table; the status that tells them apart
        // is in the reply, checked on the next line.
        EXPECT_EQ(l.value, RP_FOPN) << c.text;
        EXPECT_EQ(l.reply, c.status) << c.text;
        EXPECT_EQ(l.text, std::string(c.message) + " -- line #" + std::to_string(c.line) + " in file " + file) << c.text;
        // A failed compilation leaves no partly filled tables behind, even when the mistake comes
        // after complete definitions.
        EXPECT_EQ(cl_master_table, nullptr);
        cl_end();
    }
    // Directives: inactive lines ignore unknown directives and DEFINE.
    const std::string quiet = dir.write("quiet.cld", "%IFDEF NOPE\n%FROB\n%DEFINE __UNIX\n%ENDIF\n");
    // The %ENDIF is still obeyed among the skipped lines, and a file whose definitions are all
    // skipped loads successfully with none.
    EXPECT_EQ(load(quiet).value, RP_OK);
    cl_end();
}

// Nesting grows in two ways, through parentheses and through repeated NOT, and both have to end in
// an ordinary message and not in an exhausted stack.
TEST(CommandDefinitionErrors, DeepNestingIsRefusedWithoutRecursion) {
    vorl::test::TempDir dir;
    const std::string file = dir.write("deep.cld", "define verb V\n disallow " + std::string(5000, '(') + "A\n");
    const Loaded l = load(file);
    EXPECT_EQ(l.reply, RP_NO);
    EXPECT_EQ(l.text, "disallow clause nested too deeply in V verb definition -- line #2 in file " + file);
    std::string nots = "define verb V\n disallow";
    for (int i = 0; i < 3000; ++i) nots += " not";
    const Loaded n = load(dir.write("nots.cld", nots + " A\n"));
    // The first 33 characters are the message up to "deeply", without the verb and the position,
    // which the parenthesis case has already compared in full.
    EXPECT_EQ(n.text.substr(0, 33), "disallow clause nested too deeply");

}

TEST(CommandDefinitionErrors, AFileNameInThePositionIsShownPrintable) {
    vorl::test::TempDir dir;
    // The name on disk contains the byte 1 itself. The message has to show it as the four
    // characters \x01, and the position names the included file, not top.cld.
    const std::string odd = dir.write("odd\x01.cld", "define verb \"x\"\n");
    const std::string top = dir.write("top.cld", "<" + odd + "\n");
    EXPECT_EQ(load(top).text, "verb name x must be a valid symbol -- line #1 in file " + dir.file("odd\\x01.cld"));
}

TEST(CommandDefinitionErrors, ASixthIncludeLevelAndAMissingMainFile) {
    vorl::test::TempDir dir;
    std::string previous = "define verb V\n";
    // Builds the chain from the innermost file outwards: l6.cld holds the verb, l5.cld includes
    // l6.cld, and so on to l2.cld, which top.cld includes. With top.cld as the first level,
    // opening l6.cld would be the sixth, so the error is reported in l5.cld.
    for (int level = 6; level >= 2; --level) {
        previous = "<" + dir.write("l" + std::to_string(level) + ".cld", previous) + "\n";
    }
    const std::string top = dir.write("top.cld", previous);
    const Loaded l = load(top);
    EXPECT_EQ(l.reply, RP_FOPN);
    EXPECT_EQ(l.text, "cannot open command include file -- line #1 in file " + dir.file("l5.cld"));
    const Loaded missing = load(dir.file("absent"));
    EXPECT_EQ(missing.reply, RP_FOPN);
    // No file was open yet, so this message has no line and file after it. The system's error
    // number is kept in the global reply.
    EXPECT_EQ(missing.text, "cannot open command definition file");
    EXPECT_NE(cl_global_reply.os_val1, 0);
}

// Option files: the table sizes they give.
TEST(CommandOptionFiles, SizesDefaultsMaximaAndFailures) {
    Installation site;
    site.lay_site_a();
    const std::string defs = site.write_table("tiny.cld", "define verb V\n");
    // Sizes that are zero, negative or not numeric fall back to the defaults, 128 labels and 512
    // types. 512 and 16384 are still accepted, 513 labels are refused. When several sizes are too
    // large one is named: with 20000 types and 5000 disallow nodes it is DISALLOW_SIZE. A maximum
    // file lowers a size without an error, so 400 types become 300 while 100 labels stay.
    struct Case {
        // Three states: null leaves the maximum file switched off, an empty string switches it on
        // without writing one, which gives the "missing" message, and other text becomes its
        // contents.
        const char *maximum;  // null: no maximum file read
        const char *options;  // null: no option file
        rp_replyval reply;    // 0: loaded
        const char *text;
        // Compared when the load succeeds; the refused cases carry 0 here because they have no
        // tables to look at.
        int32_t label, type;
    } const cases[] = {
        {nullptr, nullptr, 0, "", 128, 512},
        {nullptr, "LABEL_SIZE=0\n", 0, "", 128, 512},
        {nullptr, "LABEL_SIZE=-5\n", 0, "", 128, 512},
        {nullptr, "LABEL_SIZE=many\n", 0, "", 128, 512},
        {nullptr, "LABEL_SIZE=512\nTYPE_SIZE=16384\n", 0, "", 512, 16384},
        {nullptr, "LABEL_SIZE=513\n", RP_NO, "LABEL_SIZE value exceeds maximum", 0, 0},
        {nullptr, "SYNTAX_SIZE=9000\nTYPE_SIZE=20000\nDISALLOW_SIZE=5000\n", RP_NO, "DISALLOW_SIZE value exceeds maximum", 0, 0},
        {nullptr, "no equals sign\n", RP_NO, "incorrect command option file", 0, 0},
        {"TYPE_SIZE=300\n", "TYPE_SIZE=400\nLABEL_SIZE=100\n", 0, "", 100, 300},
        {"not an option\n", "", RP_NO, "incorrect MAXIMUM command option file", 0, 0},
        {"", nullptr, RP_FOPN, "missing MAXIMUM command option file", 0, 0},
    };
    for (const Case &c : cases) {
        // The cases share one installation, so the files of the previous case have to go first; a
        // leftover tiny.cop would give its sizes to a case that is meant to have no option file.
        std::remove((site.table() + "/maximum_command.dat").c_str());
        std::remove((site.table() + "/tiny.cop").c_str());
        if (c.options != nullptr) site.write_table("tiny.cop", c.options);
        cl_environment.maximum_options = c.maximum != nullptr;
        if (c.maximum != nullptr && *c.maximum != '\0') site.write_table("maximum_command.dat", c.maximum);
        // No option file is named in the call. tiny.cop is found from the name of the definition
        // file, with its extension replaced.
        const Loaded l = load("VORL_TABLE:tiny.cld");
        const std::string what = std::string(c.maximum ? c.maximum : "-") + "|" + (c.options ? c.options : "-");
        if (c.reply == 0) {
            ASSERT_EQ(l.value, RP_OK) << what << l.text;
            EXPECT_EQ(cl_master_table->head.label_size, c.label) << what;
            EXPECT_EQ(cl_master_table->head.type_size, c.type) << what;
        } else {
            EXPECT_EQ(l.value, RP_FOPN) << what;
            EXPECT_EQ(l.reply, c.reply) << what;
            EXPECT_EQ(l.text, c.text) << what;
        }
        cl_end();
    }
    // The switch is a global setting and the last case left it on; without this the loads below
    // would ask for a maximum file as well.
    cl_environment.maximum_options = false;
    // "VORL_TABLE:cmd.d/tiny" looks for its option file in cmd.d.
    site.write_table("cmd.d/tiny.cld", "define verb V\n");
    // 77 is neither the default nor a size used above, so finding it in the head proves that this
    // file was read.
    site.write_table("cmd.d/tiny.cop", "LABEL_SIZE=77\n");
    ASSERT_EQ(load("VORL_TABLE:cmd.d/tiny").value, RP_OK);
    EXPECT_EQ(cl_master_table->head.label_size, 77);
    cl_end();
    // LABEL_SIZE 128 (the default) holds 127 labels: the last entry is the
    // label symbol table's header.
    ASSERT_EQ(load("VORL_TABLE:tiny.cld").value, RP_OK);
    // The calls below use 128 both as the table size and as the header's entry, so the size is
    // asserted before the table is touched.
    ASSERT_EQ(cl_master_table->head.label_size, 128);
    int32_t added = 0;
    // Runs well past the size, so that the loop ends because sy_find refuses a label and not
    // because the names run out. entry is set to the header again for each label, as sy_find is
    // given its address.
    for (int i = 0; i < 200; ++i) {
        const vstring label = vs("LABEL" + std::to_string(i));
        int32_t entry = 128;
        if (sy_find(&label, cl_master_table->label_name_def, 128, sy_newsym, &entry, 128) != sy_success) break;
        ++added;
    }
    EXPECT_EQ(added, 127);
    cl_end();
}

// Takes the tables through a full circle: compile, write, check from outside, map, write again.
// Along the way it shows which source cl_init used by naming a definition file that does not
// exist.
TEST_F(SiteACommands, TheImageMapsAndEqualsTheCompiledTables) {
    ASSERT_EQ(load("VORL_COM:vorl.cld", "", "VORL_COMMAND_DATA").value, RP_OK);  // no image yet: compiled
    EXPECT_EQ(cl_environment.config_status, config_read);
    ASSERT_EQ(cl_write_image(image().c_str()), RP_OK);
    cl_end();
    int status = -1;
    // This dump is the reference for the rest of the test: the model is compared with it, and so
    // is the image written from the mapped tables.
    const std::string text_dump = checker(image(), &status);
    ASSERT_EQ(status, 0) << text_dump;
    // The model, written from the language's description, compiles the same
    // file into the same tables.
    const std::string dump = site_.root() + "/dump.json";
    std::ofstream(dump) << text_dump;
    const std::string model = run("/usr/bin/python3 " VORL_SOURCE_DIR "/tests/cli/definitions_model.py " VORL_SOURCE_DIR
                                  "/tests/fixtures/site-a/VORL_COM vorl.cld " + dump + " 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << model;
    // There is no none.cld, so success means that the tables came from the image. The logical name
    // is given in lower case here, and it is found all the same.
    ASSERT_EQ(load("VORL_COM:none.cld", "", "vorl_command_data").value, RP_OK);
    EXPECT_EQ(cl_environment.config_status, config_mapped);
    EXPECT_EQ(keywords(cl_master_table->head.verb_base), (std::vector<std::string>{"BOTH", "SEND", "SHOW", "STOP"}));
    // A second cl_init keeps the first definitions.
    EXPECT_EQ(load("VORL_COM:none.cld").value, RP_OK);
    EXPECT_EQ(cl_environment.config_status, config_mapped);
    // Writing from mapped tables must lose nothing, which a second image with an identical dump
    // shows.
    const std::string again = site_.root() + "/again.img";
    ASSERT_EQ(cl_write_image(again.c_str()), RP_OK);
    EXPECT_EQ(checker(again, &status), text_dump);
    cl_end();
    // The environment names the image before the tailor file does (the
    // test does not run set-id; then it would be ignored).
    const std::string moved = site_.root() + "/moved.img";
    // With the file moved, the path from the tailor file leads nowhere, so a mapped result below
    // can come from the environment variable alone.
    ASSERT_EQ(std::rename(image().c_str(), moved.c_str()), 0);
    ::setenv("VORL_COMMAND_DATA", moved.c_str(), 1);
    ASSERT_EQ(load("VORL_COM:none.cld", "", "VORL_COMMAND_DATA").value, RP_OK);
    EXPECT_EQ(cl_environment.config_status, config_mapped);
    ::unsetenv("VORL_COMMAND_DATA");
    cl_end();
    // After cl_end the next cl_init reads anew: another name compiles.
    EXPECT_EQ(load("VORL_COM:none.cld", "", "OTHER").value, RP_FOPN);
}

// The tool runs in its own process and needs the tailor file to resolve VORL_COM. Its image must
// equal, byte for byte, the one this process writes from the same definitions.
TEST_F(SiteACommands, TheCompilerToolWritesTheSameImage) {
    const std::string tool = site_.root() + "/tool.img";
    int status = -1;
    const std::string out =
        run(std::string(VORL_CMDIMAGE) + " -t " + site_.tailor_file() + " VORL_COM:vorl.cld " + tool + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(load("VORL_COM:vorl.cld").value, RP_OK);
    ASSERT_EQ(cl_write_image(image().c_str()), RP_OK);
    EXPECT_EQ(vorl::test::read_file(tool), vorl::test::read_file(image()));
    // A failure is printed as the reply's number and text on one line, and the exit status is
    // checked to be other than 0.
    EXPECT_EQ(run(std::string(VORL_CMDIMAGE) + " -t " + site_.tailor_file() + " VORL_COM:absent " + tool + " 2>&1",
                  &status),
              "170 cannot open command definition file\n");
    EXPECT_NE(status, 0);
}

// The definition file stays good throughout, so each refusal also shows that cl_init does not
// quietly compile when an image exists but is damaged.
TEST_F(SiteACommands, ADamagedImageIsRefusedAndAMissingOneCompiled) {
    ASSERT_EQ(load("VORL_COM:vorl.cld").value, RP_OK);
    ASSERT_EQ(cl_write_image(image().c_str()), RP_OK);
    cl_end();
    const std::string good = vorl::test::read_file(image());
    // Writes the bytes as the image, tries to load it and returns the message. No cl_end is needed
    // between calls, because a refusal leaves the state at config_unread and the next cl_init
    // starts afresh.
    auto refused = [&](const std::string &bytes, const char *why) {
        // The stream is a temporary, closed at the end of this statement, so the whole image is on
        // disk before load opens it.
        std::ofstream(image(), std::ios::binary | std::ios::trunc) << bytes;
        const Loaded l = load("VORL_COM:vorl.cld", "", "VORL_COMMAND_DATA");
        EXPECT_EQ(l.value, RP_NO) << why;
        EXPECT_EQ(l.reply, RP_NO) << why;
        EXPECT_EQ(cl_master_table, nullptr) << why;
        EXPECT_EQ(cl_environment.config_status, config_unread) << why;
        // Starts at 0 so that the check below passes only if the checker really ran and rejected
        // the image too.
        int status = 0;
        checker(image(), &status);
        EXPECT_NE(status, 0) << why;
        return l.text;
    };
    // Changes one bit in each of the ten version bytes in turn: '6' (0x36) becomes 0x16, and a
    // padding blank (0x20) becomes a zero byte. The padding counts as much as the text.
    for (int i = 0; i < 10; ++i) {
        std::string bad = good;
        bad[static_cast<size_t>(i)] ^= 0x20;
        EXPECT_EQ(refused(bad, "version"), "compiled command definition version mismatch") << i;
    }
    EXPECT_EQ(refused(good.substr(0, 10531), "short"), "compiled command image is shorter than its master record");
    // The disallow table lies last in the image, so a single missing byte at the end is charged to
    // it.
    EXPECT_EQ(refused(good.substr(0, good.size() - 1), "cut"), "compiled command image has a bad disallow table");
    std::string far = good;
    far[33] = 0x7f;  // the type table's offset far beyond the file
    EXPECT_EQ(refused(far, "offset"), "compiled command image has a bad type table");
    std::string base = good;
    base[196] = 0x55;  // verb_base out of range
    EXPECT_EQ(refused(base, "verb base"), "compiled command image has a bad verb type");
    std::string name = good;
    // CL_MASTER_BYTES skips the master record, which puts the change in the first syntax entry.
    // The 41 bytes fill the label to its end and leave no terminating zero.
    std::memset(&name[CL_MASTER_BYTES + 4 + 4], 'X', 41);  // the first parameter's label unended
    EXPECT_EQ(refused(name, "text"), "compiled command image has an unended text in its syntax table");
    // A missing image compiles instead.
    std::remove(image().c_str());
    // The same call that was refused above now succeeds, since a missing image, unlike a damaged
    // one, is no error.
    EXPECT_EQ(load("VORL_COM:vorl.cld", "", "VORL_COMMAND_DATA").value, RP_OK);
    EXPECT_EQ(cl_environment.config_status, config_read);
}

}  // namespace
