// Regular expressions: the match layer and the substitution layer.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pcre2.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "regexp.h"

namespace {

// A Filebuf with null data has never been allocated and reads as empty text; otherwise exactly
// size bytes are copied, so the embedded NUL bytes in later table cases survive the comparison.
std::string contents(const Filebuf &buffer) {
    return buffer.data ? std::string(buffer.data, (size_t)buffer.size) : std::string();
}

// A second argument of 1 compiles the pattern case-insensitively, and reg_exec reports a match as
// 0; the table covers anchors, a dot, alternation, counted repeats, an empty pattern and an empty
// text under that flag.
TEST(RegMatch, CaseInsensitiveConditions) {
    struct Case {
        const char *pattern, *text;
        bool match;
    };
    const std::vector<Case> cases = {
        {"^abc", "ABCdef", true},  {"^abc", "xabc", false}, {"def$", "abcDEF", true},
        {"a.c", "A-C", true},      {"", "anything", true},  {"image/(gif|png)", "Image/PNG", true},
        {"^text/html", "", false}, {"x{2,3}", "xx", true},
    };
    for (const Case &c : cases) {
        regex_posix_t *regex = reg_compile(c.pattern, 1);
        ASSERT_NE(regex, nullptr) << c.pattern;
        EXPECT_EQ(reg_exec(regex, c.text) == 0, c.match) << c.pattern << " on " << c.text;
        reg_free(regex);
    }
    // Without the flag the same anchored pattern must miss "ABC", and a null text or a null regex
    // must come back as no match.
    regex_posix_t *plain = reg_compile("^abc", 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(reg_exec(plain, "ABC"), 0);
    EXPECT_NE(reg_exec(plain, nullptr), 0);
    reg_free(plain);
    EXPECT_NE(reg_exec(nullptr, "abc"), 0);
}

// Each pattern is malformed differently: an open group, an unfinished class, a reversed repeat
// range, a quantifier with nothing before it, an unfinished group name and a trailing backslash;
// each, like a null pattern, must give nullptr.
TEST(RegMatch, BadPatternsGiveNull) {
    for (const char *pattern : {"(", "[a-", "a{2,1}", "*x", "(?<n", "\\"})
        EXPECT_EQ(reg_compile(pattern, 1), nullptr) << pattern;
    EXPECT_EQ(reg_compile(nullptr, 1), nullptr);
}

// One compiled rule is matched by every worker at once: no match may see
// another's work.
TEST(RegMatch, SharedPatternAcrossThreads) {
    // Any chain of labels before ads or tracker matches, while a .org ending or a label after the
    // anchored end must fail.
    regex_posix_t *rule = reg_compile("^([a-z0-9-]+\\.)*(ads|tracker)\\.example\\.(com|net)$", 1);
    ASSERT_NE(nullptr, rule);
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"ads.example.com", true},     {"a.b.c.d.e.f.tracker.example.net", true},
        {"www.example.com", false},    {std::string(200, 'a') + ".ads.example.org", false},
        {"x-y.ads.example.com", true}, {"ads.example.com.evil", false},
    };
    // All eight workers add to this counter, so it is atomic.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; i++) {
                // Adding t to i starts each thread on a different host, so at any moment the
                // workers run different texts against the one compiled rule.
                const auto &host = hosts[(size_t)(i + t) % hosts.size()];
                if ((reg_exec(rule, host.first.c_str()) == 0) != host.second) wrong++;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    reg_free(rule);
}

// Body patterns are compiled to machine code and matched over a length: the
// answers must be the interpreter's, on short texts and whole bodies alike.
TEST(RegMatch, JitGivesTheInterpretersAnswers) {
    // Each line is 34 bytes, so body is 136000 bytes.
    std::string body;
    for (int i = 0; i < 4000; i++) body += "<p>lorem ipsum dolor sit amet</p>\n";
    // long_tail puts the only "casino" and "night" at the last bytes, so a length-bounded search
    // must read to the end; runaway gives "(a+)+b" a long text with no b, forcing heavy
    // backtracking.
    const std::string long_tail = body + "Casino night";
    const std::string runaway(100000, 'a');
    const std::vector<std::string> patterns = {
        "casino", "^<p>lorem", "night$", "c.s.n.", "(a|b)*c", "(a+)+b", "absent[0-9]+", "\\bsit\\b", "",
    };
    const std::vector<std::string> texts = {"", "CASINO", "x casino y", "<p>LOREM", "aaab", body, long_tail, runaway};
    // The interpreted result is the reference: the JIT-requested regex must give the same code
    // through reg_exec_length with the text's size and through plain reg_exec.
    for (const std::string &pattern : patterns) {
        regex_posix_t *plain = reg_compile(pattern.c_str(), 1);
        regex_posix_t *jit = reg_compile_jit(pattern.c_str(), 1);
        ASSERT_NE(plain, nullptr) << pattern;
        ASSERT_NE(jit, nullptr) << pattern;
        for (const std::string &text : texts) {
            int want = reg_exec(plain, text.c_str());
            EXPECT_EQ(want, reg_exec_length(jit, text.c_str(), text.size())) << pattern << " on " << text.size();
            EXPECT_EQ(want, reg_exec(jit, text.c_str())) << pattern << " on " << text.size();
        }
        reg_free(plain);
        reg_free(jit);
    }
    // Compile errors still surface as nullptr on the JIT path.
    EXPECT_EQ(reg_compile_jit("(", 1), nullptr);
}

// Memory that is both writable and executable refused, as systemd's
// MemoryDenyWriteExecute does: mmap with both, mprotect adding execution.
bool deny_write_execute() {
    // A masked value equal to both is refused, so PROT_WRITE alone or PROT_EXEC alone still passes
    // mmap.
    const unsigned both = PROT_WRITE | PROT_EXEC;
    // prot is an offset into seccomp_data, not a protection value: each argument takes 8 bytes, so
    // this reads the low 32 bits of the third argument, the protection for mmap, mprotect and
    // pkey_mprotect on little-endian x86-64.
    const unsigned prot = offsetof(struct seccomp_data, args) + 2 * sizeof(__u64);
    // Counting jumps from the next instruction: another arch skips 10 to the allow; mmap masks
    // prot and goes to EPERM when both bits are set; other numbers fall to the mprotect test, and
    // mprotect or pkey_mprotect with PROT_EXEC set goes to EPERM whether or not write is asked;
    // everything else reaches the allow.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 10),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, prot),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, both),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, both, 6, 5),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pkey_mprotect, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, prot),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, PROT_EXEC),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PROT_EXEC, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    // The length is the instruction count, 14 here.
    struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    // PR_SET_NO_NEW_PRIVS comes first because an unprivileged process may not install a filter
    // without it; if it fails, the filter is not attempted and false is returned.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Under MemoryDenyWriteExecute no pattern can be compiled to machine code:
// the patterns meant for it are interpreted, with the same answers.
TEST(RegMatchDeathTest, WithoutMachineCodeJitPatternsAreInterpreted) {
    // This style runs the child by re-executing the test binary, and the filter it installs lives
    // only in that child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string body;
    for (int i = 0; i < 2000; i++) body += "<p>lorem ipsum dolor sit amet</p>\n";
    body += "Casino night";
    const std::vector<std::string> patterns = {"casino", "^<p>lorem", "night$", "(a+)+b", "absent[0-9]+", ""};
    const std::vector<std::string> texts = {"", "CASINO", "x casino y", "aaab", body, std::string(50000, 'a')};
    auto run = [&]() {
        // Each exit code names the failed step: 2 filter not installed, 3 the library could still
        // produce machine code so nothing would be proved, 4 a compile failed, 5 answers differ, 6
        // a pattern compiled for machine code missed in the long body.
        if (!deny_write_execute()) _exit(2);
        // The library's own compilation to machine code now fails.
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code *probe = pcre2_compile((PCRE2_SPTR) "casino", PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
        // pcre2_jit_compile returns 0 on success, so success here means executable memory was not
        // blocked.
        if (!probe || pcre2_jit_compile(probe, PCRE2_JIT_COMPLETE) == 0) _exit(3);
        pcre2_code_free(probe);
        for (const std::string &pattern : patterns) {
            regex_posix_t *plain = reg_compile(pattern.c_str(), 1);
            regex_posix_t *jit = reg_compile_jit(pattern.c_str(), 1);
            if (!plain || !jit) _exit(4);
            for (const std::string &text : texts)
                if (reg_exec(plain, text.c_str()) != reg_exec_length(jit, text.c_str(), text.size())) _exit(5);
            reg_free(plain);
            reg_free(jit);
        }
        if (reg_exec_length(reg_compile_jit("casino", 1), body.c_str(), body.size()) != 0) _exit(6);
        _exit(0);
    };
    // The empty regex accepts any stderr output, so only the exit code decides.
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

TEST(RegMatch, LengthBoundsTheText) {
    regex_posix_t *regex = reg_compile_jit("secret", 1);
    ASSERT_NE(regex, nullptr);
    const char text[] = "public secret";
    // With length 10 the text ends inside "secret", so there is no match; the full 13 bytes do
    // match.
    EXPECT_NE(reg_exec_length(regex, text, 10), 0);  // "public sec"
    EXPECT_EQ(reg_exec_length(regex, text, sizeof text - 1), 0);
    const char zero[] = "a\0secret";  // within the length, a zero byte is a byte
    // reg_exec_length searches all eight bytes and finds "secret" past the zero byte, while
    // reg_exec stops at it and sees only "a".
    EXPECT_EQ(reg_exec_length(regex, zero, sizeof zero - 1), 0);
    EXPECT_NE(reg_exec(regex, zero), 0);
    EXPECT_NE(reg_exec_length(regex, nullptr, 0), 0);
    reg_free(regex);
}

// The test expects reg_free(nullptr) to end the process with code 1, while reg_sub_free(nullptr)
// below returns normally.
TEST(RegMatchDeathTest, FreeingNullIsFatal) { EXPECT_EXIT(reg_free(nullptr), testing::ExitedWithCode(1), ""); }

// Option bits seen in the cases: 1 ignores case, 2 lets ^ match after each newline, 4 lets the dot
// match a newline, and the remaining bit of 15 ignores spaces and # comments; 0x200 makes
// quantifiers lazy.
TEST(RegSub, CompileOptionsAndLetters) {
    struct Case {
        const char *pattern;
        int options;
        const char *text;
        bool match;
    };
    const std::vector<Case> cases = {
        {"a b c  # spaces and comments are ignored", 15, "xABCx", true},
        {"a b c", 0, "abc", false},
        {"^second", 2, "first\nsecond", true},
        {"^second", 0, "first\nsecond", false},
        {"a.b", 4, "a\nb", true},
        {"a.b", 0, "a\nb", false},
        {"ABC", 1, "abc", true},
    };
    for (const Case &c : cases) {
        regex_sub_t *sub = reg_sub_compile(c.pattern, c.options);
        ASSERT_NE(sub, nullptr) << c.pattern;
        regmatch_sub_t *match = reg_sub_exec(sub, c.text);
        EXPECT_EQ(match != nullptr, c.match) << c.pattern << " options " << c.options;
        reg_sub_match_free(match);
        reg_sub_free(sub);
    }
    // Ungreedy swaps the meaning of "*" and "*?".
    regex_sub_t *lazy = reg_sub_compile("<.*>", 0x200);
    regmatch_sub_t *match = reg_sub_exec(lazy, "<a><b>");
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->strings[0], "<a>");
    reg_sub_match_free(match);
    reg_sub_free(lazy);

    EXPECT_EQ(reg_sub_compile("(unclosed", 15), nullptr);
    EXPECT_EQ(reg_sub_compile(nullptr, 15), nullptr);
    reg_sub_free(nullptr);
    reg_sub_match_free(nullptr);

    struct Letters {
        const char *letters;
        int options;
    };
    // pcre_options maps i, m, s and x in either case to those bits and u to 0x200; unknown letters
    // are ignored, a repeated letter sets its bit once, and empty or null gives 0.
    for (const Letters &l :
         std::vector<Letters>{{"imsx", 15}, {"IMSX", 15}, {"u", 0x200}, {"iqz", 1}, {"", 0}, {nullptr, 0}, {"ii", 1}})
        EXPECT_EQ(pcre_options(l.letters), l.options) << (l.letters ? l.letters : "null");
}

TEST(RegSub, ExecCapturesAndOffsets) {
    // On "..x--y.." the match starts at 2 and ends at 6, one past its last byte; count is the
    // groups plus one, and the optional group that took no part gives an empty string.
    regex_sub_t *sub = reg_sub_compile("(x)-(q)?-(y)", 0);
    ASSERT_NE(sub, nullptr);
    regmatch_sub_t *match = reg_sub_exec(sub, "..x--y..");
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->start, 2);
    EXPECT_EQ(match->end, 6);
    EXPECT_EQ(match->count, 4);
    EXPECT_EQ(match->strings, (std::vector<std::string>{"x--y", "x", "", "y"}));
    reg_sub_match_free(match);
    // No match, a null text and a null regex each return nullptr.
    EXPECT_EQ(reg_sub_exec(sub, "nothing"), nullptr);
    EXPECT_EQ(reg_sub_exec(sub, nullptr), nullptr);
    EXPECT_EQ(reg_sub_exec(nullptr, "x--y"), nullptr);
    reg_sub_free(sub);
}

// Room is sixteen strings, the whole match plus fifteen groups: fifteen "(.)" on twenty k's give
// count 16, while sixteen groups that all match give no result at all.
TEST(RegSub, AtMostSixteenStrings) {
    std::string fifteen, sixteen, text;
    for (int i = 0; i < 15; i++) fifteen += "(.)";
    sixteen = fifteen + "(.)";
    text = std::string(20, 'k');

    regex_sub_t *sub = reg_sub_compile(fifteen.c_str(), 0);
    regmatch_sub_t *match = reg_sub_exec(sub, text.c_str());
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->count, 16);
    reg_sub_match_free(match);
    reg_sub_free(sub);

    sub = reg_sub_compile(sixteen.c_str(), 0);
    EXPECT_EQ(reg_sub_exec(sub, text.c_str()), nullptr);
    // Sixteen groups of which only the first few are set still match.
    reg_sub_free(sub);
    // The first alternative matches "a", so only group 1 is set: count is 2, and the unset groups
    // 2 to 17 do not count against the limit.
    sub = reg_sub_compile(("(a)|" + sixteen).c_str(), 0);
    match = reg_sub_exec(sub, "a");
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->count, 2);
    reg_sub_match_free(match);
    reg_sub_free(sub);
}

TEST(RegSub, RunawayPatternEndsAsNoMatch) {
    // Forty a's then a b make "(a+)+$" try a vast number of splits; the search must still end and
    // report nullptr, like an ordinary miss.
    regex_sub_t *sub = reg_sub_compile("(a+)+$", 0);
    std::string text = std::string(40, 'a') + "b";
    EXPECT_EQ(reg_sub_exec(sub, text.c_str()), nullptr);
    reg_sub_free(sub);
}

TEST(RegSub, ParseReplacement) {
    // On "axyb" the optional last group takes no part, so count is 3: the whole match, x and y.
    regex_sub_t *sub = reg_sub_compile("(x)(y)(z)?", 0);
    regmatch_sub_t *match = reg_sub_exec(sub, "axyb");
    ASSERT_NE(match, nullptr);
    ASSERT_EQ(match->count, 3);
    struct Case {
        const char *replacement;
        std::string expected;
    };
    // "$$1" gives "$" then a plain 1, and a final lone "$" is kept; "$7" and "$3" are at or past
    // count and add nothing; known escapes become control characters, "\e" is ESC, an unknown "\q"
    // is the letter, a trailing backslash is dropped; "@@" gives one "@" and a lone "@" stays.
    const std::vector<Case> cases = {
        {"$1-$2", "x-y"},
        {"$0!", "xy!"},
        {"$$1", "$1"},
        {"cost $", "cost $"},
        {"$7 and $3", " and "},  // captures that do not exist give nothing
        {"$a$ $!b", "b"},        // "$" with a letter or a character below "0" is dropped with it
        {"\\t|\\n|\\r|\\a|\\e|\\f|\\\\|\\q", std::string("\t|\n|\r|\a|\x1b|\f|\\|q")},
        {"end\\", "end"},
        {"@IP@:$1", "10.0.0.1:x"},
        {"a@@b", "a@b"},
        {"@UNKNOWN@.", "."},
        // Values are inserted as they stand: no escapes, captures or names inside them.
        {"<@TRICK@>", "<$1\\t@IP@>"},
        // A value never carries a line break into the result.
        {"[@CRLF@]", "[ab: c]"},
        {"lone @ sign", "lone @ sign"},
        {"", ""},
    };
    // Names between @ signs are looked up here; TRICK's value is copied raw, so its "$1", "\t" and
    // "@IP@" are not expanded, and CRLF loses its "\r" and "\n", becoming "ab: c".
    VARIABLES variables = {{"IP", "10.0.0.1"}, {"TRICK", "$1\\t@IP@"}, {"CRLF", "a\r\nb: c\n"}};
    for (const Case &c : cases) {
        char *out = reg_sub_parse(match, c.replacement, &variables);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.expected) << c.replacement;
        free(out);
    }
    // reg_sub_parse writes an empty entry for an unknown name, so parsing changes the map.
    EXPECT_EQ(variables.count("UNKNOWN"), 1u);  // remembered with an empty value
    // With no map every name expands to nothing.
    char *out = reg_sub_parse(match, "@IP@", nullptr);
    EXPECT_STREQ(out, "");
    free(out);
    reg_sub_match_free(match);
    reg_sub_free(sub);
}

TEST(RegSub, ParseDropsLineBreaksFromCaptures) {
    // The expanded text becomes a URL or a header value.
    regex_sub_t *sub = reg_sub_compile("^http://h/(.*)$", 4);
    regmatch_sub_t *match = reg_sub_exec(sub, "http://h/a\r\nSet-Cookie: x=1");
    ASSERT_NE(match, nullptr);
    char *out = reg_sub_parse(match, "http://other/$1", nullptr);
    EXPECT_STREQ(out, "http://other/aSet-Cookie: x=1");
    free(out);
    reg_sub_match_free(match);
    reg_sub_free(sub);
}

TEST(RegSub, ParseGroupsPastNine) {
    regex_sub_t *sub = reg_sub_compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", 0);
    regmatch_sub_t *match = reg_sub_exec(sub, "abcdefghijk");
    ASSERT_NE(match, nullptr);
    // The character after "$" counts from "0": ":" is group 10, ";" group 11.
    char *out = reg_sub_parse(match, "$9$:$;$<", nullptr);
    EXPECT_STREQ(out, "ijk");
    free(out);
    reg_sub_match_free(match);
    reg_sub_free(sub);
}

TEST(RegReplace, Table) {
    struct Case {
        const char *pattern;
        int options;
        std::string text;
        const char *replacement;
        std::string expected;
        int count;
    };
    // count is what reg_replace returns. "^a" on "aaa" gives 3 because each search treats the rest
    // as a new subject; "x*" on "ab" matches empty at 0, 1 and 2, stepping one byte each time; a
    // null replacement deletes.
    const std::vector<Case> cases = {
        {"^a", 0, "aaa", "b", "bbb", 3},  // every search is a new subject
        {"o", 0, "foo boo", "0", "f00 b00", 4},
        {"(\\w+)@(\\w+)", 0, "me@host you@there", "$2 at $1", "host at me there at you", 2},
        {"remove", 0, "keep remove keep", nullptr, "keep  keep", 1},
        {"absent", 0, "unchanged", "x", "unchanged", 0},
        {"x*", 0, "ab", "-", "-a-b-", 3},  // empty matches still move on
        {"$", 2, "l1\nl2", "!", "l1!\nl2!", 2},
        {"b", 0, std::string("a\0b\0c", 5), "B", std::string("a\0B\0c", 5), 1},  // past NUL bytes
        {"<!DOCTYPE[^\\]]*\\]>", 1, "<!doctype x [ <!ENTITY e 'v'> ]><r/>", nullptr, "<r/>", 1},
        {"^", 0, "", "start", "start", 1},
    };
    for (const Case &c : cases) {
        regex_sub_t *sub = reg_sub_compile(c.pattern, c.options);
        ASSERT_NE(sub, nullptr) << c.pattern;
        // Each case gets a fresh buffer, rewritten in place, and an empty map.
        Filebuf buffer;
        buffer.Add(c.text.data(), (long long)c.text.size());
        VARIABLES variables;
        EXPECT_EQ(reg_replace(&buffer, sub, c.replacement, &variables), c.count) << c.pattern;
        EXPECT_EQ(contents(buffer), c.expected) << c.pattern;
        reg_sub_free(sub);
    }
}

TEST(RegReplace, HeaderRewriteCannotGainLines) {
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: old\r\n\r\n";
    VARIABLES variables = {{"USER", "bob\r\nX-Admin: yes"}};
    // Option 15 lets ^ see each line, and the class stops before the CRLF, which stays in the
    // text.
    regex_sub_t *sub = reg_sub_compile("^User-Agent:[^\\r\\n]*", 15);
    Filebuf buffer;
    buffer.Add(head.data(), (long long)head.size());
    // "\$" is an escape for a plain "$", so "1" stays literal and no capture is expanded; @USER@
    // loses its CRLF, so the header cannot split into two lines.
    EXPECT_EQ(reg_replace(&buffer, sub, "User-Agent: @USER@ \\$1", &variables), 1);
    EXPECT_EQ(contents(buffer), "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: bobX-Admin: yes $1\r\n\r\n");
    reg_sub_free(sub);

    // Captures are the head's own text and go back unchanged, line breaks too;
    // the replacement's own escapes still add lines on purpose.
    sub = reg_sub_compile("(Host:.*?)(\\r\\n\\r\\n)", 15);
    // The expected text below needs Resize(0) to leave the buffer empty before the head is added
    // again.
    buffer.Resize(0);
    buffer.Add(head.data(), (long long)head.size());
    EXPECT_EQ(reg_replace(&buffer, sub, "$1\\r\\nVia: p$2", &variables), 1);
    EXPECT_EQ(contents(buffer), "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: old\r\nVia: p\r\n\r\n");
    reg_sub_free(sub);
}

TEST(RegReplace, NullArgumentsAndEmptyBuffers) {
    regex_sub_t *sub = reg_sub_compile("a", 0);
    Filebuf never_allocated;
    // A never-allocated buffer gives 0 and stays unallocated; a null buffer or null regex also
    // gives 0.
    EXPECT_EQ(reg_replace(&never_allocated, sub, "b", nullptr), 0);
    EXPECT_EQ(never_allocated.data, nullptr);
    EXPECT_EQ(reg_replace(nullptr, sub, "b", nullptr), 0);
    Filebuf buffer;
    buffer.Add("aa", 2);
    EXPECT_EQ(reg_replace(&buffer, nullptr, "b", nullptr), 0);
    // With no map "@V@" expands to nothing, so both a's become empty text: count 2, size 0.
    EXPECT_EQ(reg_replace(&buffer, sub, "@V@", nullptr), 2);
    EXPECT_EQ(buffer.size, 0);
    reg_sub_free(sub);
}

TEST(StringReplace, Table) {
    struct Case {
        std::string text;
        const char *find;
        const char *replacement;
        std::string expected;
    };
    // string_replace returns 0 in each case and matches bytes exactly, including case; a null
    // replacement deletes, an empty search string changes nothing, and "aa" in "aaaa" matches
    // twice without overlap.
    const std::vector<Case> cases = {
        {"ab ab ab", "ab", "x", "x x x"}, {"ab ab", "ab", nullptr, " "},
        {"aaa", "a", "aa", "aaaaaa"},  // the inserted text is not searched again
        {"aaaa", "aa", nullptr, ""},      {"abc", "", "x", "abc"},
        {"ABC", "abc", "x", "ABC"},       {std::string("\0x\0", 3), "x", "y", std::string("\0y\0", 3)},
    };
    for (const Case &c : cases) {
        Filebuf buffer;
        buffer.Add(c.text.data(), (long long)c.text.size());
        EXPECT_EQ(string_replace(&buffer, c.find, c.replacement), 0);
        EXPECT_EQ(contents(buffer), c.expected) << c.text << " / " << c.find;
    }
    // A buffer with nothing added and a null buffer both return 0.
    Filebuf empty;
    EXPECT_EQ(string_replace(&empty, "a", "b"), 0);
    EXPECT_EQ(string_replace(nullptr, "a", "b"), 0);
}

}  // namespace
