// The preprocessor's line kinds, the delimiter check and the reader, on small files.
#include "config/preprocess.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "support/process.hpp"
#include "unit/model/print.hpp"

namespace vq::config {
namespace {

using vqtest::TempDir;

// The output, or the error's text after "error: ".
std::string preprocessed(std::string_view text, const std::string& fileName) {
    // The prefix keeps a failure apart from output in one comparable string, so a table can hold
    // either.
    Result<std::string> r = PreprocessJson(text, fileName);
    return r ? *r : "error: " + r.error().text();
}

// The first character of the current line that is not blank is judged against the end of the text
// before it. After `{"a": 1,` a closing brace is refused because of the comma, while after `{"a":
// 1` it is accepted. Blanks at the joint do not count.
TEST(CheckJsonError, FirstDelimiterAgainstThePreviousText) {
    const std::string left = "Invalid left delimiter ({[) in line 7 of file f.json";
    const std::string right = "Invalid right delimiter (}]) in line 7 of file f.json";
    const std::string quote = "Invalid quotatine mark (\") in line 7 of file f.json";
    const std::string comma = "Invalid comma (,) in line 7 of file f.json";
    const std::string colon = "Invalid colon (:) in line 7 of file f.json";
    // An empty previous text accepts each kind of delimiter but the colon, which needs a quoted
    // key before it. The file name and the line number are the same for all rows, as they appear
    // in the message and have no part in the decision.
    struct Case {
        std::string_view previous, current;
        std::string want;  // empty: accepted
    } cases[] = {
        {"", "   ", ""},
        {"{\"a\": 1", "\t\r\n", ""},
        {"", "{", ""},
        {"{\"a\":", "  {", ""},
        {"[", "[", ""},
        {"{\"a\": 1,", "{", ""},
        {"{", "{", left},
        {"{\"a\": \"x\"", "[", left},
        {"", "}", ""},
        {"{\"a\": 1", "}", ""},
        {"{\"a\": \"x\"  \t", " }", ""},
        {"[[]", "]", ""},
        {"{\"a\": {}", "}", ""},
        {"{\"a\": TRUE", "}", ""},
        {"{\"a\": false", "]", ""},
        {"{\"a\": null", "}", ""},  // null is a literal too: a configuration without tunnels ends this way
        {"{\"a\": NULL", ",", ""},
        {"true", "}", right},  // a literal counts only in a text of five bytes or more
        {"{\"a\": 1,", "}", right},
        {"{\"a\": x", "]", right},
        {"", "\"a\"", ""},
        {"{\"a\": 1,", "\"b\": 2", ""},
        {"{\"a\":", "\"b\"", ""},
        {"[", "\"b\"", ""},
        {"{", "\"b\"", ""},
        {"{\"a\": 1", "\"b\": 2", quote},
        {"{\"a\": \"x\"", "\"b\"", quote},
        {"", ",", ""},
        {"[1", ",", ""},
        {"[\"x\"", ",", ""},
        {"[[]", ",", ""},
        {"[{}", ",", ""},
        {"[true", ",2", ""},
        {"[1,", ",", comma},
        {"{", ",", comma},
        {"{\"a\"", ":1", ""},
        {"", ":", colon},
        {"{\"a\": 1", ":", colon},
        {"{", "x", ""},
        {"{", "\xc3\xa9", ""},
    };
    for (const auto& c : cases) {
        // A Status that holds something is a failure, so an accepted line compares as the empty
        // text.
        Status err = checkJsonError(c.previous, c.current, "f.json", 7);
        EXPECT_EQ(err ? err->text() : "", c.want) << "previous " << c.previous << " current " << c.current;
    }
}

// Lines are joined with nothing between them: blanks and line ends behind a line go, the indent in
// front stays. That is how "[tr" and "ue]" become [true]. A comment must be the first thing on its
// line after white space, so one behind a value stays in the output.
TEST(PreprocessJson, LineKinds) {
    // In the worked example the opening quote of the value is at offset 11, counted from 0, so its
    // text begins at 12 and twelve characters are cut from the next line. One blank before the
    // backslash goes with it: "abc \" gives "abc", and two blanks leave one, as in "a b".
    struct Case {
        std::string_view text, want;
    } cases[] = {
        {"", ""},
        {"{\n  \"a\": 1\n}\n", "{  \"a\": 1}"},
        {"{\r\n  \"a\": 1 \t\r\n}\r\n", "{  \"a\": 1}"},
        {"{\n\"a\": 1}", "{\"a\": 1}"},  // no final line feed
        {"# one\n  // two\n\t#three\n\xc2\xa0# four\n{}", "{}"},
        {"{\"a\": 1} // stays\n", "{\"a\": 1} // stays"},
        {"# only\n// comments\n", ""},
        {"[tr\nue]", "[true]"},
        // The worked example: a quoted key and value, the column where the value's text begins.
        {"{\"x\": 1,\n    \"key\": \"abc \\\n            def\",\n\"y\": 2}",
         "{\"x\": 1,    \"key\": \"abcdef\",\"y\": 2}"},
        // An array element: the column is just after the opening quote.
        {"[\n        \"abc \\\n         def\"]", "[        \"abcdef\"]"},
        {"{\"k\": \"a \\\n       b \\\n       c\"}", "{\"k\": \"abc\"}"},
        {"{\"k\": \"a  \\\n       b\"}", "{\"k\": \"a b\"}"},
        {"{\"k\": \"a \\\r\n       b\"}\r\n", "{\"k\": \"ab\"}"},
        // Inside a block, # and % open no comment or include.
        {"{\"k\": \"a \\\n       #b \\\n       %c\"}", "{\"k\": \"a#b%c\"}"},
        // A file that ends on a continued line ends with its text.
        {"{\"k\": \"abc \\", "{\"k\": \"abc"},
        // No double quote: the column is one past the end of the text.
        {"[1, \\\n    2]", "[1,2]"},
    };
    for (const auto& c : cases) EXPECT_EQ(preprocessed(c.text, "/etc/a/base.json"), c.want) << c.text;
}

TEST(PreprocessJson, ErrorsNameTheLineAndTheFile) {
    // In `{"k": "a` the value's text begins at offset 7. A continued line must reach that far, so
    // an empty one and one with "x" after three blanks are both refused, under their own line
    // number.
    struct Case {
        std::string_view text, want;
    } cases[] = {
        {"{\n  \"a\": 1\n  \"b\": 2\n}", "Invalid quotatine mark (\") in line 3 of file conf/x.json"},
        {"{\n  \"a\": 1,\n}", "Invalid right delimiter (}]) in line 3 of file conf/x.json"},
        {"{\n  {", "Invalid left delimiter ({[) in line 2 of file conf/x.json"},
        {":", "Invalid colon (:) in line 1 of file conf/x.json"},
        {"{\n,", "Invalid comma (,) in line 2 of file conf/x.json"},
        // The delimiter check also sees the first piece of a block and each continued piece.
        {"{\"a\": 1\n\"k\": \"a \\\n        b\"}", "Invalid quotatine mark (\") in line 2 of file conf/x.json"},
        {"{\"k\": \"a \\\n       ,b \\\n       c\"}", "Invalid comma (,) in line 2 of file conf/x.json"},
        {"{\"k\": \"a \\\n\n       b\"}", "Continuation line shorter than column 7 in line 2 of file conf/x.json"},
        {"{\"k\": \"a \\\n   x \\\n       b\"}",
         "Continuation line shorter than column 7 in line 2 of file conf/x.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(preprocessed(c.text, "conf/x.json"), "error: " + std::string(c.want));
}

// The text under test is handed over as a string and base() is the name it goes by. Includes are
// looked up from that name's directory, a/, whether or not a base.json has been written there.
// Each test gets a new fixture object and so an empty directory.
class Includes : public ::testing::Test {
protected:
    std::string base() const { return dir.path() + "/a/base.json"; }
    std::string run(std::string_view text) const { return preprocessed(text, base()); }
    TempDir dir;
};

TEST_F(Includes, PathsRelativeAbsoluteAndTrimmed) {
    dir.write("a/common.json", "\"c\": 1,\n");
    // Without a final comma, to show what is joined when nothing checks the seam.
    dir.write("a/nocomma.json", "\"c\": 1");
    dir.write("a/sub/x.json", "\"x\": 2,");
    // The file name begins with a blank. Blanks before the % are dropped, but one after it belongs
    // to the path.
    dir.write("a/ x.json", "\"space\": 3,");
    dir.write("b/y.json", "# comment\n\"y\": 4,");
    const std::string d = dir.path();
    // Slashes at the end of a path are cut and "//" and "./" inside it are resolved, so three
    // spellings below reach files in a/sub or b. An absolute path is taken as it is, and a
    // carriage return behind it is not part of it.
    struct Case {
        std::string text, want;
    } cases[] = {
        {"{\n%common.json\n\"z\": 0}", "{\"c\": 1,\"z\": 0}"},
        {"{\n  %sub/x.json/\n\"z\": 0}", "{\"x\": 2,\"z\": 0}"},
        {"{\n%sub//./x.json//\n\"z\": 0}", "{\"x\": 2,\"z\": 0}"},
        {"{\n% x.json\n\"z\": 0}", "{\"space\": 3,\"z\": 0}"},
        {"{\n%../b/y.json\n\"z\": 0}", "{\"y\": 4,\"z\": 0}"},
        {"{\n%" + d + "/b/y.json\r\n\"z\": 0}", "{\"y\": 4,\"z\": 0}"},
        // The joint after an include is not checked; the included file's first line met an empty text.
        {"{\"q\": 1\n%nocomma.json\n}", "{\"q\": 1\"c\": 1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.text), c.want) << c.text;
}

TEST_F(Includes, FailuresOfTheIncludedFile) {
    dir.write("a/sub/bad.json", "\"x\": 1\n\"y\": 2");
    // Its second line includes the bad file, so the error has to come up through two levels and
    // still name the innermost file and that file's own line.
    dir.write("a/outer.json", "\"o\": 1,\n%sub/bad.json");
    ::mkdir((dir.path() + "/a/d").c_str(), 0700);
    const std::string d = dir.path() + "/a";

    Result<std::string> missing = PreprocessJson("{\n%nothing.json\n}", base());
    // The checks below call error(), which needs a failed result, so a success must end the test
    // here.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "stat " + d + "/nothing.json: No such file or directory");
    // The system's error number travels with the text, for callers that tell a missing file from
    // other failures.
    EXPECT_EQ(missing.error().sysError(), ENOENT);

    // The slash is cut before the lookup, so the message names the directory without it.
    EXPECT_EQ(run("%d/"), "error: " + d + "/d isn't a file");
    // An empty path stands for the including file's directory itself.
    EXPECT_EQ(run("%"), "error: " + d + " isn't a file");
    EXPECT_EQ(run("{\n%outer.json\n}"), "error: Invalid quotatine mark (\") in line 2 of file " + d + "/sub/bad.json");
}

TEST_F(Includes, NestingLoopsAndDepth) {
    // Each path is resolved from the file that holds it: "three.json" in a/sub/two.json means
    // a/sub/three.json. The contents appear where the include stood, so the deepest file comes
    // first in the output.
    dir.write("a/one.json", "%sub/two.json\n\"one\": 1,");
    dir.write("a/sub/two.json", "%three.json\n\"two\": 2,");
    dir.write("a/sub/three.json", "\"three\": 3,");
    EXPECT_EQ(run("{\n%one.json\n\"z\": 0}"), "{\"three\": 3,\"two\": 2,\"one\": 1,\"z\": 0}");

    const std::string d = dir.path() + "/a";
    dir.write("a/base.json", "{\n%self.json\n}");
    dir.write("a/self.json", "\n%./self.json");
    EXPECT_EQ(run("{\n%self.json\n}"), "error: Invalid include in line 2 of file " + d + "/self.json: " + d +
                                           "/self.json is already being read");
    dir.write("a/ping.json", "%pong.json");
    // The loop closes on the outermost text: base() counts as being read although that text came
    // as a string and not from the file.
    dir.write("a/pong.json", "%../a/base.json");
    EXPECT_EQ(run("%ping.json"), "error: Invalid include in line 1 of file " + d + "/pong.json: " + d +
                                     "/base.json is already being read");

    // Seventy files, more than the limit allows; the last one names a chain70.json that is not
    // written, which the reader does not get to.
    for (int i = 0; i < 70; ++i)
        dir.write("a/chain" + std::to_string(i) + ".json", "%chain" + std::to_string(i + 1) + ".json");
    std::string deep = run("%chain0.json");
    // chain0 is the first nested include and chain63 the sixty-fourth. The include of chain64 in
    // chain63 would be one too many, so chain63 is the file named.
    EXPECT_EQ(deep, "error: Invalid include in line 1 of file " + d + "/chain63.json: more than 64 nested includes");
}

// The paths under /mem exist in the map alone, so the include can succeed just through the reader
// passed in.
TEST(PreprocessJson, ReadsIncludesThroughTheGivenReader) {
    std::map<std::string, std::string> files{{"/mem/inc.json", "\"u\": 1"}};
    std::vector<std::string> asked;
    FileReader reader = [&](const std::string& path) -> Result<std::string> {
        // Recorded before the lookup, so a request that fails would show up too.
        asked.push_back(path);
        auto it = files.find(path);
        if (it == files.end()) return Error("absent", ENOENT);
        return it->second;
    };
    Result<std::string> r = PreprocessJson("{\n%inc.json\n}", "/mem/main.json", reader);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "{\"u\": 1}");
    // The main file is not asked for, since its text is already an argument.
    EXPECT_EQ(asked, std::vector<std::string>{"/mem/inc.json"});
}

TEST(ReadConfigFile, CommentsIncludeContinuationAndMixedCaseKeys) {
    TempDir dir;
    // The included file has its own comment, continuation and CRLF ending. Two blanks stand before
    // the backslash and one is dropped, which leaves the single blank between the two settings in
    // `Custom`.
    dir.write("conf/tunnels.json",
              "// the web tunnel\n"
              "{\n"
              "  \"Listen\": {\"ADDRESS\": \"0.0.0.0\", \"Port\": 443,\n"
              "             \"custom\": \"min=tls1.2  \\\n"
              "                        max=tls1.3\"},\n"
              "  \"connect\": {\"address\": \"10.0.0.5\", \"port\": 80, \"TLS\": false}\n"
              "}\r\n");
    std::string path = dir.write("conf/main.json",
                                 "# velquarto\n"
                                 "{\n"
                                 "    \"User\": \"nobody\",\n"
                                 "    \"group\": null,\n"
                                 "    \"tunnels\": [\n"
                                 "        %tunnels.json\n"
                                 "    ]\n"
                                 "}\n");
    // `Group` is set beforehand because the file gives "group" as null: the old value must
    // survive, where a text would replace it.
    model::Config c{.Group = "kept"};
    Status err = ReadConfigFile(c, path);
    ASSERT_FALSE(err) << err->text();
    // Keys match in any mix of cases. Fields left out here keep their defaults, and "TLS": false
    // must compare equal to such a default.
    model::Tunnel want{.Listen = {.Addr = "0.0.0.0", .Port = 443, .Custom = "min=tls1.2 max=tls1.3"},
                       .Connect = {.Addr = "10.0.0.5", .Port = 80}};
    EXPECT_EQ(c, (model::Config{.User = "nobody", .Group = "kept", .Tunnels = std::vector<model::Tunnel>{want}}));
    EXPECT_EQ(c.Tunnels->at(0).Name(), "<0.0.0.0:443 -> 10.0.0.5:80>");
}

TEST(ReadConfigFile, FailuresLeaveTheRecordAlone) {
    TempDir dir;
    const model::Config start{.User = "u"};
    // `sysError` stays 0 where the failure did not come from a system call. The inc.json row
    // expects ENOENT although inc.json itself exists: the number comes from the file it includes.
    struct Case {
        std::string path, want;
        int sysError = 0;
    } cases[] = {
        {dir.file("none.json"), "stat " + dir.file("none.json") + ": No such file or directory", ENOENT},
        {dir.path(), dir.path() + " isn't a file"},
        {dir.write("inc.json", "%gone.json"), "stat " + dir.file("gone.json") + ": No such file or directory", ENOENT},
        {dir.write("delim.json", "{\n\"a\": 1\n\"b\": 2}"),
         "Invalid quotatine mark (\") in line 3 of file " + dir.file("delim.json")},
        {dir.write("empty.json", "# nothing\n"),
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
         "'[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so that one failure cannot affect the next.
        model::Config cfg = start;
        Status err = ReadConfigFile(cfg, c.path);
        ASSERT_TRUE(err) << c.path;
        EXPECT_EQ(err->text(), c.want);
        EXPECT_EQ(err->sysError(), c.sysError) << c.want;
        // A failed read must leave no partial result, whether it failed while finding the file,
        // preprocessing it or parsing the JSON.
        EXPECT_EQ(cfg, start);
    }
}

}  // namespace
}  // namespace vq::config
