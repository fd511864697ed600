/*
 * Checks that PRAXIVaultProperties loads key=value files and reports bad lines, and that
 * PRAXIVaultError carries a message, a code and an optional cause. The load tests write a
 * temporary file, load it, then look at the return code, the error text and the stored pairs. A
 * failed load returns -1 and, for a malformed line, leaves the set empty.
 */
#include "tests/support/TestSupport.h"

TEST(PRAXIVaultProperties, LoadsKeyValueLinesWithComments) {
    vctest::TempDir dir;
    // Blanks around key and value are trimmed, as is the carriage return, so a yields 1. Only the
    // first equals sign splits the line, which gives b the value x=y, and an empty value is still
    // a stored property.
    vctest::writeFile(dir.file("p.properties"),
                      "# comment\n\n  a = 1 \r\nb=x=y\n! other\nempty=\n");
    PRAXIVaultProperties props;
    QORUnicodeString error;
    ASSERT_EQ(props.load(dir.file("p.properties"), &error), 0) << error.ConvertToChar();
    QORUnicodeString v;
    EXPECT_EQ(props.getProperty("a", v), 0);
    EXPECT_EQ(v.str(), "1");
    EXPECT_EQ(props.getProperty("b", v), 0);
    EXPECT_EQ(v.str(), "x=y");
    EXPECT_EQ(props.getProperty("empty", v), 0);
    EXPECT_EQ(v.str(), "");
    // A failed lookup must leave the caller's string as it was, so a default can be put there
    // beforehand.
    v = "kept";
    EXPECT_NE(props.getProperty("missing", v), 0);
    EXPECT_EQ(v.str(), "kept");
}

TEST(PRAXIVaultProperties, MalformedLineIsReportedWithItsNumberAndNothingIsAdded) {
    struct Case {
        std::string text;
        const char* expect;
    } cases[] = {
        {"a=1\nno equals sign\n", "line 2: expected key=value"},
        {"a=1\nb=2\n=3\n", "line 3: empty or invalid key"},
        {std::string("a=1\nb\0c=1\n", 10), "line 2"},
    };
    vctest::TempDir dir;
    for (const auto& c : cases) {
        vctest::writeFile(dir.file("bad"), c.text);
        PRAXIVaultProperties props;
        QORUnicodeString error;
        EXPECT_EQ(props.load(dir.file("bad"), &error), -1);
        EXPECT_NE(error.str().find(c.expect), std::string::npos) << error.ConvertToChar();
        // The valid a=1 before the bad line must not remain either.
        EXPECT_EQ(props.size(), 0u);
    }
    PRAXIVaultProperties props;
    QORUnicodeString error;
    EXPECT_EQ(props.load(dir.file("does-not-exist"), &error), -1);
    EXPECT_NE(error.str().find("cannot read"), std::string::npos);
}

TEST(PRAXIVaultError, InitReplacesEverythingAndResetEmpties) {
    PRAXIVaultError cause;
    cause.init("inner", 5, nullptr);
    PRAXIVaultError e;
    e.init("outer", 7, &cause);
    ASSERT_NE(e.getCause(), nullptr);
    EXPECT_EQ(e.getCause()->message.str(), "inner");
    PRAXIVaultError copy(e);
    // Copying an error carries its cause along.
    EXPECT_EQ(copy.getCause()->code, 5);
    e.reset();
    e.init("new", 9, nullptr);
    EXPECT_EQ(e.code, 9);
    EXPECT_EQ(e.message.str(), "new");
    EXPECT_EQ(e.getCause(), nullptr);
    QORUnicodeString m;
    e.getMessage(m);
    EXPECT_EQ(m.str(), "new");
}

// Comment lines, blank lines, lines of blanks and CRLF line ends all count: a malformed line is
// reported with its own line number in the file.
TEST(PRAXIVaultProperties, MalformedLineAfterCommentsAndBlankLinesHasItsLineNumber) {
    struct Case {
        std::string text;
        std::string expect;
    } cases[] = {
        {"# header\n\nbad line\n", "line 3: expected key=value"},
        {"# one\n! two\n\n   \n\t\na=1\n# three\nnot a pair\nb=2\n", "line 8: expected key=value"},
        {"#\r\n\r\nk=v\r\n\r\n= no key\r\n", "line 5: empty or invalid key"},
        {"\n\n\n\n\n\n\n\n\n\n\n# eleven blank lines above\nx\n", "line 13: expected key=value"},
    };
    vctest::TempDir dir;
    for (const auto& c : cases) {
        vctest::writeFile(dir.file("p.properties"), c.text);
        PRAXIVaultProperties props;
        QORUnicodeString error;
        EXPECT_EQ(props.load(dir.file("p.properties"), &error), -1);
        EXPECT_EQ(error.str(), "properties file <" + dir.file("p.properties") + ">, " + c.expect);
        EXPECT_EQ(props.size(), 0u);
    }
}
