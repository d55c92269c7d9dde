// Status codes: the table of codes with names and severities, their texts,
// and the conversion of codes back to reply values.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/status_text.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace {

constexpr const char *kUnknown = "Unknown error message";

// A code built from its bit fields: facility in bits 16-27, message number
// 4096 + index in bits 3-15, severity in bits 0-2.
int32_t code_of(int index, char severity) {
    const std::string letters = "WSEIF";
    const uint32_t sev = static_cast<uint32_t>(letters.find(severity));
    return static_cast<int32_t>((0x0A9Cu << 16) | ((4096u + index) << 3) | sev);
}

struct Listed {
    int index;
    const char *name;
    char severity;
};

// The table of codes: index, short name, severity letter.
constexpr Listed kListed[] = {
    {1, "AOK", 'I'}, {2, "MOK", 'I'}, {3, "OK", 'I'}, {4, "BADSTKELE", 'I'}, {5, "TEXT", 'I'},
    {6, "FILIMPTER", 'W'}, {7, "ERAOPNERR", 'W'}, {8, "UNKERAACT", 'W'}, {9, "HEANOTKNW", 'W'},
    {10, "HEANOTFND", 'W'}, {11, "DUPENTRY", 'W'}, {12, "CANOPNDAT", 'W'},
    {13, "DATACCERR", 'W'}, {14, "ENTWONFIT", 'W'}, {15, "STRTRU", 'W'}, {16, "HOST", 'E'},
    {17, "NDEL", 'E'}, {18, "NO", 'E'}, {19, "AGN", 'E'}, {20, "NOOP", 'E'}, {21, "PUNT", 'E'},
    {22, "MSGWRTERR", 'E'}, {23, "UNKFUNC", 'E'}, {24, "ERAFORMERR", 'E'},
    {25, "ERARESPERR", 'E'}, {26, "ERASHRERR", 'E'}, {27, "UNSFORMERR", 'E'},
    {28, "HEADERNOTNEEDED", 'E'}, {29, "MESFILERR", 'E'}, {30, "FCRT", 'E'}, {31, "FOPN", 'E'},
    {32, "EOF", 'E'}, {33, "NOADDRESSES", 'E'}, {34, "ALLADDRBAD", 'E'}, {35, "TIME", 'E'},
    {36, "STRTRUERR", 'E'}, {37, "INVSTRDES", 'E'}, {38, "INSVIRMEM", 'E'},
    {39, "BADITEMADDR", 'E'}, {40, "BADITEMCODE", 'E'}, {41, "MISGNSTART", 'E'},
    {42, "INCOMPITMS", 'E'}, {43, "INTSTKOVR", 'F'}, {44, "STKEMPTY", 'F'},
    {45, "GETFILERR", 'F'}, {46, "FATERRLIB", 'F'}, {47, "ERROPENINP", 'W'},
    {48, "ERRPROCINP", 'W'}, {49, "ILLADDRESS", 'W'}, {50, "ERRFDLPROC", 'W'},
    {51, "FORMNOTALLOWED", 'E'}, {52, "BADITEMSIZE", 'E'}, {53, "NOFILESFND", 'F'},
    {54, "FILOPNERRS", 'F'}, {55, "ADDRERRS", 'F'}, {56, "READRECORDS", 'I'},
    {57, "READBLOCKS", 'I'}, {58, "MESSAGESENT", 'I'}, {59, "MESSAGEID", 'I'},
    {60, "DONE", 'I'}, {61, "DOK", 'I'}, {62, "HOK", 'I'}, {63, "NET", 'E'}, {64, "BHST", 'E'},
    {65, "DHST", 'E'}, {66, "NIO", 'E'}, {67, "NS", 'E'}, {68, "FIO", 'E'}, {69, "LIO", 'E'},
    {70, "LOCK", 'E'}, {71, "HUH", 'E'}, {72, "NCMD", 'E'}, {73, "PARM", 'E'},
    {74, "UCMD", 'E'}, {75, "PARSE", 'E'}, {76, "MECH", 'E'}, {77, "BAD", 'E'},
    {78, "PROT", 'E'}, {79, "RPLY", 'E'}, {80, "NAUTH", 'E'}, {81, "USER", 'E'},
    {82, "AMBPARAM", 'E'}, {83, "UNKPARAM", 'E'}, {84, "CANSETPARAM", 'E'},
    {85, "ENTLONGFORW", 'E'}, {86, "CANOPNFORW", 'E'}, {87, "ERRACCFORW", 'E'},
    {88, "PHAERRFORW", 'E'}, {89, "NOFORWSET", 'E'}, {90, "ENTLONGPROF", 'E'},
    {91, "CANOPNPROF", 'E'}, {92, "ERRACCPROF", 'E'}, {93, "PHAERRPROF", 'E'},
    {94, "NOCHANNEL", 'E'}, {95, "FORWDELETED", 'S'}, {96, "FORWADDED", 'S'},
    {97, "NOFORWADDR", 'S'}, {98, "FORWSETTO", 'S'}, {99, "VERSION", 'I'},
    {100, "SUCCESS", 'I'}, {101, "CANTUPDAT", 'W'}, {102, "READSTRSEEN", 'W'},
    {103, "FILALROPE", 'E'}, {104, "ERRDUROPE", 'E'}, {105, "FILNOTFOU", 'E'},
    {106, "INVFILSYN", 'E'}, {107, "ACCMETINC", 'E'}, {108, "RECLENINC", 'E'},
    {109, "RECTYPINC", 'E'}, {110, "ORGSPEINC", 'E'}, {111, "INVKEYDEF", 'E'},
    {112, "KEYDEFINC", 'E'}, {113, "KEYNOTDEF", 'E'}, {114, "INVRECLEN", 'E'},
    {115, "TEXREQSEQ", 'E'}, {116, "FILNAMREQ", 'E'}, {117, "FILALRCLO", 'E'},
    {118, "ERRDURCLO", 'E'}, {119, "AMBVALENU", 'E'}, {120, "INVSYNENU", 'E'},
    {121, "INVSYNINT", 'E'}, {122, "INVSYNREA", 'E'}, {123, "INVSYNUNS", 'E'},
    {124, "NOTVALTYP", 'E'}, {125, "ERRDURPRO", 'E'}, {126, "INVSYNBIN", 'E'},
    {127, "INVSYNHEX", 'E'}, {128, "INVSYNOCT", 'E'}, {129, "ERRDURWRI", 'E'},
    {130, "INVFIESPE", 'E'}, {131, "LINTOOLON", 'E'}, {132, "NEGWIDDIG", 'E'},
    {133, "WRIINVENU", 'E'}, {134, "KEYVALINC", 'E'}, {135, "KEYDUPNOT", 'E'},
    {136, "KEYCHANOT", 'E'}, {137, "CURCOMUND", 'E'}, {138, "FAIGETLOC", 'E'},
    {139, "DELNOTALL", 'E'}, {140, "ERRDURDEL", 'E'}, {141, "ERRDURFIN", 'E'},
    {142, "ERRDURGET", 'E'}, {143, "ERRDURPUT", 'E'}, {144, "ERRDURRES", 'E'},
    {145, "ERRDURREW", 'E'}, {146, "ERRDURTRU", 'E'}, {147, "ERRDURUNL", 'E'},
    {148, "ERRDURUPD", 'E'}, {149, "FILNOTDIR", 'E'}, {150, "FILNOTGEN", 'E'},
    {151, "FILNOTINS", 'E'}, {152, "FILNOTKEY", 'E'}, {153, "FILNOTOPE", 'E'},
    {154, "FILNOTSEQ", 'E'}, {155, "FILNOTTEX", 'E'}, {156, "GENNOTALL", 'E'},
    {157, "GETAFTEOF", 'E'}, {158, "INSNOTALL", 'E'}, {159, "INVARGPAS", 'E'},
    {160, "LINVALEXC", 'E'}, {161, "REWNOTALL", 'E'}, {162, "RESNOTALL", 'E'},
    {163, "TRUNOTALL", 'E'}, {164, "UPDNOTALL", 'E'}, {165, "ERRDUREXT", 'E'},
    {166, "EXTNOTALL", 'E'}, {167, "PASUNKNOWN", 'E'}, {168, "RPUNKNOWN", 'E'},
    {169, "INCFILNEST", 'F'}, {170, "MMINITERR", 'F'}, {171, "INSUFPRIV", 'F'},
    {173, "NOWORLD", 'F'}, {174, "NOMAPPING", 'W'}, {175, "FORCERETURN", 'E'},
    {176, "MAILCRIB", 'E'}, {177, "CONFLICT", 'E'}, {178, "IVQUAL", 'E'}, {179, "IVKEYW", 'E'},
    {180, "IVQLOC", 'E'}, {181, "IVVALU", 'E'}, {182, "MAXPARM", 'E'},
    {183, "CANDELPARAM", 'E'}, {184, "ABSENT", 'W'}, {185, "NEGATED", 'W'},
    {186, "LOCNEG", 'W'}, {187, "ENTLONGPASS", 'E'}, {188, "CANOPNPASS", 'E'},
    {189, "ERRACCPASS", 'E'}, {190, "PHAERRPASS", 'E'}, {191, "NOPASSSET", 'E'},
    {192, "PASSDELETED", 'S'}, {193, "PASSADDED", 'S'}, {194, "FORCEPOST", 'E'},
    {195, "INCOMPLETE", 'E'}, {196, "CANTDELETE", 'E'}, {197, "NOFILES", 'E'},
    {198, "FORCEASIS", 'E'}, {199, "FILEDELETED", 'S'}, {200, "DEFAULT", 'S'},
    {201, "CONCAT", 'S'}, {202, "SIZE", 'E'}, {203, "LOCAL", 'E'}, {204, "FORCEDELETE", 'E'},
    {205, "ERRDURWRITE", 'E'}, {206, "INVMODE", 'F'}, {207, "REQSTREAMMIS", 'F'},
    {208, "ERRREAATT", 'F'}, {209, "ERRMODE", 'F'}, {210, "ERRREAINP", 'F'},
    {211, "ERROPENOUT", 'W'}, {212, "BADCONTEXT", 'E'}, {213, "FORCEHOLD", 'E'},
    {214, "FORCEDISCARD", 'I'}, {215, "FILOPNERR", 'W'}, {216, "ENCERROR", 'W'},
    {217, "ADDRERR", 'W'}, {218, "ENCERRORS", 'F'}, {219, "FORCEACCEPT", 'S'},
    {220, "FORCEBITBUCKET", 'I'}, {221, "NOCHANGE", 'I'},
};

// Every constant of the header, as the header's own table produces it.
struct Generated {
    int index;
    const char *name;
    int32_t code;
};

constexpr Generated kGenerated[] = {
#define VORL_STATUS(idx, name, sev, text) {idx, #name, VORL__##name},
#include "vorl/status_codes.def"
};

TEST(StatusTable, CountAndOrderOfCodes) {
    EXPECT_EQ(std::size(kListed), 220u);
    ASSERT_EQ(std::size(kGenerated), std::size(kListed));
    std::set<int> indexes;
    for (const Listed &l : kListed) indexes.insert(l.index);
    EXPECT_EQ(indexes.size(), 220u);
    EXPECT_EQ(*indexes.begin(), 1);
    EXPECT_EQ(*indexes.rbegin(), 221);
    EXPECT_EQ(indexes.count(172), 0u);
    EXPECT_EQ(vorl::error_messages.size(), 222u);
}

TEST(StatusTable, EveryConstantHasItsIndexNameAndSeverity) {
    for (size_t i = 0; i < std::size(kListed); ++i) {
        const Listed &l = kListed[i];
        SCOPED_TRACE(l.name);
        EXPECT_EQ(kGenerated[i].index, l.index);
        EXPECT_STREQ(kGenerated[i].name, l.name);
        EXPECT_EQ(kGenerated[i].code, code_of(l.index, l.severity));
    }
}

TEST(StatusTable, NamedExamples) {
    struct {
        int32_t constant;
        int64_t expected;
    } const cases[] = {
        {VORL__AOK, 178028555},        {VORL__OK, 178028571},     {VORL__EOF, 178028802},
        {VORL__STRTRU, 178028664},     {VORL__BADCONTEXT, 178030242},
        {VORL__NOCHANGE, 178030315},   {VORL__PASUNKNOWN, 178029882},
        {VORL__RPUNKNOWN, 0x0A9C8542}, {VORL__STRTRUERR, code_of(36, 'E')},
    };
    for (const auto &c : cases) EXPECT_EQ(c.constant, c.expected);
}

TEST(StatusTable, SuccessIsTheLowBit) {
    for (const Listed &l : kListed) {
        const bool success = l.severity == 'S' || l.severity == 'I';
        EXPECT_EQ(VORL_STATUS_IS_SUCCESS(code_of(l.index, l.severity)), success) << l.name;
    }
    EXPECT_TRUE(VORL_STATUS_IS_SUCCESS(VORL__OK));
    EXPECT_FALSE(VORL_STATUS_IS_SUCCESS(VORL__STRTRU));
    EXPECT_FALSE(VORL_STATUS_IS_SUCCESS(VORL__STRTRUERR));
}

TEST(StatusText, EveryCodeReadsAsItsNameAndText) {
    for (const Listed &l : kListed) {
        const std::string prefix = std::string("VORL__") + l.name + ", ";
        const std::string text = VORLerrorToText(code_of(l.index, l.severity));
        SCOPED_TRACE(text);
        ASSERT_GT(text.size(), prefix.size());
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0);
        EXPECT_EQ(vorl::error_to_text(code_of(l.index, l.severity)), l.index);
        EXPECT_EQ(text, vorl::error_messages[l.index]);
    }
    EXPECT_STREQ(vorl::error_messages[0], kUnknown);
    EXPECT_STREQ(vorl::error_messages[172], kUnknown);
}

TEST(StatusText, TextsKeptExactly) {
    struct {
        int32_t code;
        const char *text;
    } const cases[] = {
        {VORL__OK, "VORL__OK, successful, normal completion"},
        {VORL__EOF, "VORL__EOF, end of file"},
        {VORL__TEXT, "VORL__TEXT, !AD"},
        {VORL__ERAOPNERR,
         "VORL__ERAOPNERR, ERA temp file \"!AD\" open error, ERA components not processed"},
        {VORL__KEYVALINC, "VORL__KEYVALINC, key value incompatible with this file''s key"},
        {VORL__NOFILES, "VORL__NOFILES, no files match mattern !AD"},
        {VORL__ENCERROR, "VORL__ENCERROR, encoding errors occured; message sent anyway"},
        {VORL__INVMODE, "VORL__INVMODE, invalid or nonexistant conversion mode selected"},
        {VORL__MAILCRIB, "VORL__MAILCRIB, error !UL returned from the mailcrib routines!/!_!AZ"},
        {VORL__VERSION, "VORL__VERSION, VORL version is VORL !AD!/!_!AD running OpenVMS !AD "
                        "!AD!/!_VORL_SHARE_LIBRARY ver"},
        {VORL__MESSAGESENT, "VORL__MESSAGESENT, message sent: !UL file!%S, !UL line!%S, "
                            "!UL recipient!%S"},
        {VORL__RPUNKNOWN, "VORL__RPUNKNOWN, unknown RP error code !UL"},
        {VORL__NOCHANGE, "VORL__NOCHANGE, no changes made"},
    };
    for (const auto &c : cases) EXPECT_STREQ(VORLerrorToText(c.code), c.text);
    // The two texts of our own wording say what they are about.
    EXPECT_NE(std::strstr(VORLerrorToText(VORL__INVARGPAS), "invalid argument"), nullptr);
    EXPECT_NE(std::strstr(VORLerrorToText(VORL__PASUNKNOWN), "!UL"), nullptr);
}

TEST(StatusText, AnythingButAnExactCodeIsUnknown) {
    const int32_t cases[] = {
        0,
        -1,
        INT32_MIN,
        INT32_MAX,
        VORL__OK - 2,                  // VORL__OK with severity 1
        VORL__OK + 1,                  // severity 4
        VORL__OK + 0x00010000,         // another facility
        VORL__OK | 0x10000000,         // a high bit set
        VORL__OK & ~0x8000,            // bit 15 cleared
        VORL__RPUNKNOWN + 1,           // the informational unknown-reply code
        0x0A9C8000,                    // index 0
        code_of(172, 'W'), code_of(172, 'S'), code_of(172, 'E'), code_of(172, 'I'),
        code_of(172, 'F'),
        code_of(222, 'E'),
    };
    for (int32_t code : cases) {
        EXPECT_STREQ(VORLerrorToText(code), kUnknown) << code;
        EXPECT_EQ(vorl::error_to_text(code), 0) << code;
    }
    // Every listed index with a severity other than its own.
    for (const Listed &l : kListed) {
        for (char sev : std::string("WSEIF")) {
            if (sev == l.severity) continue;
            EXPECT_STREQ(VORLerrorToText(code_of(l.index, sev)), kUnknown) << l.name << sev;
        }
    }
}

// The codes that have a reply value, with the value.
struct Pair {
    int32_t code;
    int32_t reply;
};

const Pair kPairs[] = {
    {VORL__AOK, 96},         {VORL__MOK, 32},        {VORL__OK, 9},          {VORL__HOST, 216},
    {VORL__NDEL, 224},       {VORL__NO, 201},        {VORL__AGN, 136},       {VORL__NOOP, 138},
    {VORL__FCRT, 169},       {VORL__FOPN, 170},      {VORL__EOF, 139},       {VORL__TIME, 137},
    {VORL__BADITEMSIZE, 156}, {VORL__IVVALU, 156},   {VORL__DONE, 8},        {VORL__DOK, 11},
    {VORL__HOK, 97},         {VORL__NET, 144},       {VORL__BHST, 145},      {VORL__DHST, 146},
    {VORL__NIO, 148},        {VORL__NS, 149},        {VORL__FIO, 168},       {VORL__LIO, 176},
    {VORL__LOCK, 177},       {VORL__HUH, 192},       {VORL__NOCHANNEL, 192}, {VORL__NCMD, 193},
    {VORL__PARM, 194},       {VORL__UCMD, 195},      {VORL__PARSE, 197},     {VORL__MECH, 200},
    {VORL__BAD, 202},        {VORL__PROT, 210},      {VORL__RPLY, 211},      {VORL__NAUTH, 217},
    {VORL__INSUFPRIV, 217},  {VORL__USER, 218},      {VORL__CONFLICT, 152},  {VORL__IVQUAL, 153},
    {VORL__IVKEYW, 154},     {VORL__IVQLOC, 155},    {VORL__MAXPARM, 157},   {VORL__ABSENT, 178},
    {VORL__NEGATED, 179},    {VORL__LOCNEG, 180},    {VORL__INCOMPLETE, 140}, {VORL__SIZE, 220},
    {VORL__LOCAL, 221},
};

TEST(StatusReply, CodesWithAReplyValue) {
    for (const Pair &p : kPairs) {
        int defined = -1;
        EXPECT_EQ(VORL_error_to_rp_replyval(p.code, &defined), p.reply) << VORLerrorToText(p.code);
        EXPECT_EQ(defined, 1);
        EXPECT_EQ(VORL_error_to_rp_replyval(p.code, nullptr), p.reply);
    }
}

TEST(StatusReply, EveryOtherValueHasNone) {
    std::set<int32_t> paired;
    for (const Pair &p : kPairs) paired.insert(p.code);
    std::set<int32_t> others = {0, -1, VORL__RPUNKNOWN + 1, VORL__OK - 2, INT32_MIN};
    for (const Listed &l : kListed)
        if (!paired.count(code_of(l.index, l.severity))) others.insert(code_of(l.index, l.severity));
    EXPECT_EQ(others.size(), 220u - paired.size() + 5);
    for (int32_t code : others) {
        int defined = -1;
        EXPECT_EQ(VORL_error_to_rp_replyval(code, &defined), 0) << VORLerrorToText(code);
        EXPECT_EQ(defined, 0);
        EXPECT_EQ(VORL_error_to_rp_replyval(code, nullptr), 0);
    }
}

TEST(StatusReply, ConversionsAreNotInverse) {
    // reply value -> code -> reply value
    struct {
        int32_t reply;
        int32_t back;
        int defined;
    } const cases[] = {
        {9, 9, 1},     {11, 9, 1},    {32, 9, 1},    {96, 9, 1},   {97, 9, 1},
        {8, 8, 1},     {139, 139, 1}, {192, 192, 1}, {201, 201, 1}, {202, 202, 1},
        {112, 0, 0},   {113, 0, 0},   {5, 0, 0},     {300, 0, 0},
    };
    for (const auto &c : cases) {
        int defined = -1;
        EXPECT_EQ(VORL_error_to_rp_replyval(rpvaluetoerror(c.reply), &defined), c.back) << c.reply;
        EXPECT_EQ(defined, c.defined) << c.reply;
    }
}

}  // namespace
