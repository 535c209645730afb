// The pass-phrase prompt, run in a probe program: plain path on pipes, terminal path on a pty and /dev/null.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/terminal.hpp"

namespace {

using namespace vqtest;

// Runs the probe program with a prompt, a call count and an stty path, then compares its exit
// status, standard output and standard error with exact text. Each call of the prompt shows up on
// stdout as a line and an error joined by a bar, while the prompt itself and the closing line feed
// go to stderr. Piped input takes the plain path; /dev/null and a pseudo-terminal lead through
// stty.
const std::string kPrompt = "Enter key.pem pass phrase: ";

std::vector<std::string> probe(std::string prompt, int calls = 1, std::string stty = "/bin/stty") {
    return {VQ_PROMPT_PROBE, std::move(prompt), std::to_string(calls), std::move(stty)};
}

TEST(Passphrase, PlainPathReadsOneTrimmedLinePerCall) {
    struct Case {
        const char* name;
        std::string prompt;
        std::string input;
        int calls;
        std::string out;  // one "<line>|<error or ->" per call
        std::string err;
    };
    const std::string longLine(10000, 'x');
    const Case cases[] = {
        {"two lines in one write: the rest goes with the call's buffer", kPrompt, " \tfirst one \r\nsecond\n", 2,
         "first one|-\n|EOF\n", kPrompt + "\n" + kPrompt + "\n"},
        {"a line longer than the buffer", kPrompt, longLine + "\n", 1, longLine + "|-\n", kPrompt + "\n"},
        {"input at its end", kPrompt, "", 1, "|EOF\n", kPrompt + "\n"},
        {"end of input inside a line", kPrompt, "partial", 1, "partial|EOF\n", kPrompt + "\n"},
        {"an empty prompt writes only the line feed", "", "abc\n", 1, "abc|-\n", "\n"},
        {"the prompt is not a format", "100%s %d: ", "a\n", 1, "a|-\n", "100%s %d: \n"},
    };
    for (const Case& c : cases) {
        RunResult r = run({.argv = probe(c.prompt, c.calls), .input = c.input});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(Passphrase, NullDeviceTakesTheTerminalPathAndMeetsTheEnd) {
    RunResult r = run({.argv = probe(kPrompt)});  // stdin is /dev/null
    EXPECT_EQ(r.out, "|EOF\n");
    // Fatal, because the substr below throws std::out_of_range when the text is shorter than the
    // prompt.
    ASSERT_TRUE(r.err.starts_with(kPrompt)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    // Both stty runs complain about a device that is not a terminal, on the inherited stderr.
    std::string complaints = r.err.substr(kPrompt.size(), r.err.size() - kPrompt.size() - 1);
    // Between the prompt in front and the one line feed at the end lies what stty wrote. Its
    // wording varies by system, so just the program's name is looked for.
    EXPECT_NE(complaints.find("stty"), std::string::npos) << r.err;
}

TEST(Passphrase, MissingSttyFailsBeforeReading) {
    RunResult r = run({.argv = probe(kPrompt, 1, "/nonexistent/stty")});
    // stderr still holds the prompt and the line feed, so the prompt goes out before stty is
    // started and the line is closed even on failure.
    EXPECT_EQ(r.out, "|start /nonexistent/stty: No such file or directory\n");
    EXPECT_EQ(r.err, kPrompt + "\n");
}

TEST(Passphrase, TerminalEchoIsOffWhileTypingAndBackOnAfter) {
    struct Case {
        const char* name;
        std::string keys;
        std::string out;
    };
    const Case cases[] = {
        {"an answer", "  s3cret-answer \n", "s3cret-answer|-\n"},
        {"end of input (^D)", "\x04", "|EOF\n"},
    };
    for (const Case& c : cases) {
        PseudoTerminal tty;
        // Without this starting point, finding the echo on at the end would prove nothing.
        ASSERT_TRUE(tty.echo());
        // Someone left the terminal non-blocking; the prompt must still wait for the person.
        ::fcntl(tty.slave(), F_SETFL, ::fcntl(tty.slave(), F_GETFL) | O_NONBLOCK);
        Background p({.argv = probe(kPrompt), .stdinFd = tty.slave()});
        ASSERT_TRUE(p.waitErr(kPrompt)) << c.name;
        // Typing has to wait for this: the terminal itself echoes keys that arrive while echo is
        // on, and they would then appear in the screen check below.
        ASSERT_TRUE(tty.waitEcho(false)) << c.name;
        tty.type(c.keys);
        ASSERT_EQ(p.wait(10s), 0) << c.name << p.err();
        EXPECT_TRUE(tty.echo()) << c.name;
        // Status flags belong to the open file description, which the probe's stdin shares with
        // this descriptor, so the parent can see that the probe cleared the flag.
        EXPECT_EQ(::fcntl(tty.slave(), F_GETFL) & O_NONBLOCK, 0) << c.name;
        EXPECT_EQ(p.out(), c.out) << c.name;
        EXPECT_EQ(p.err(), kPrompt + "\n") << c.name;
        EXPECT_EQ(tty.screen().find("s3cret"), std::string::npos) << c.name;
    }
}

}  // namespace
